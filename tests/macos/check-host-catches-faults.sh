#!/usr/bin/env bash
# The Mach-O host catches faults that only the macOS build has. Each fault is
# planted in a copy of the sources (the shim's under __APPLE__ alone), where no Linux test
# can see it; the copy is cross-built in a scratch folder of its own and the
# host run over its staged bundles must fail exactly the tests the fault
# breaks:
#   flags          the flags word is changed after parsing
#   entry-encoding the entry name goes to CoreFoundation as UTF-8
#   gate-closed    a first call that ran out of memory closes the gate
#   cancellable    the first call leaves the thread's cancellation on
#   strong-new     operator new and delete are bound by ordinal, not weak
#                  (the sysroot's libc++ stub, not the shim)
#   no-fallback    a bundle the lookup by identifier does not find never
#                  opens its own folder
#   flags-arm64    the flags word is changed on arm64 alone (__APPLE__ &&
#                  __aarch64__): the arm64 host fails, the x86_64 one passes
#
#   tests/macos/check-host-catches-faults.sh <source dir> <arch> <prefix> <toolchain file> "<archs>" \
#       <host command>...
# The host command runs the host tests of <arch> (for arm64, under qemu).
set -euo pipefail

source_dir="$1"
arch="$2"
prefix="$3"
toolchain="$4"
archs="$5"
shift 5
host=("$@")
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

variants=(Orbix__SC_Mono_ Orbix__SC_ Orbix__Mono_)
each() {  # each <test>: the test of every variant
    local v
    for v in "${variants[@]}"; do echo "EachVariant.$1/$v"; done
}
host_kinds=(CFBundleCreate_one_at_a_time CFBundleCreate_all_at_once dlopen_one_at_a_time dlopen_all_at_once)
each_host() {  # each_host <test> [<kind prefix>]: the test in every kind of host (of that kind)
    local k
    for k in "${host_kinds[@]}"; do [[ "$k" == "${2:-}"* ]] && echo "HostKinds.$1/$k"; done
}

faulted_source() {  # faulted_source <name> <sed script> [<file>]: a copy of the sources with the fault in <file>
    local dir="$work/$1/src" file="${3:-shim/Shim.cpp}"
    mkdir -p "$dir"
    tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$dir" -xf -
    cp "$dir/$file" "$work/$1/original"
    sed -i "$2" "$dir/$file"
    if cmp -s "$dir/$file" "$work/$1/original"; then
        echo "the fault $1 could not be planted: $file has changed" >&2
        return 1
    fi
}

build() {  # build <name>: cross-builds the copy's bundles into its own folder
    local name="$1" copy_toolchain="$toolchain"
    # The copy's own toolchain file, which finds the copy's sysroot.
    case "$toolchain" in "$source_dir"/*) copy_toolchain="$work/$name/src/${toolchain#"$source_dir"/}" ;; esac
    cmake -S "$work/$name/src" -B "$work/$name/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$copy_toolchain" \
          -DCMAKE_OSX_ARCHITECTURES="$archs" -DORBIX_BUNDLE_ID_PREFIX="$prefix" \
          -DORBIX_WARNINGS_AS_ERRORS=ON >"$work/$name/build.log" 2>&1 &&
        cmake --build "$work/$name/build" --target orbix_variants orbix_main >>"$work/$name/build.log" 2>&1 ||
        { echo "the faulted copy $name did not build:"; tail -n 30 "$work/$name/build.log"; return 1; }
}

faulted_source flags 's|^\(    ParseVariantPath(bundlePath, mainPath, &gVariantFlags);\)$|\1\n#if defined(__APPLE__)\n    gVariantFlags ^= kVariantMono;\n#endif|'
faulted_source entry-encoding 's|CreateString(kMainEntryName, kCFStringEncodingWindowsLatin1)|CreateString(kMainEntryName,\n#if defined(__APPLE__)\n    kCFStringEncodingUTF8\n#else\n    kCFStringEncodingWindowsLatin1\n#endif\n    )|'
faulted_source cancellable 's|pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, \&previous);|\n#if defined(__APPLE__)\n        pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, \&previous);\n#else\n        pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, \&previous);\n#endif\n    |'
# The sysroot's libc++ stub lists operator new and delete as plain exports,
# as it once did: the bundles bind them by ordinal, not weak.
faulted_source strong-new 's|^    weak-symbols: \[|  - targets: [ x86_64-macos, arm64-macos ]\n    symbols: [|' \
    tests/macos/sysroot/usr/lib/libc++.tbd
# The bundle never opens its own folder when the lookup by identifier
# finds nothing: the bundles loaded as a dlopen host loads them answer null.
faulted_source no-fallback 's|^    Dl_info image{};$|#if defined(__APPLE__)\n    if (identifier != nullptr) return nullptr;\n#endif\n    Dl_info image{};|'
faults=(flags entry-encoding gate-closed cancellable strong-new no-fallback)
if [[ " $archs " == *" arm64 "* || "$archs" == *";arm64"* || "$archs" == "arm64;"* ]]; then
    faults+=(flags-arm64)
    faulted_source flags-arm64 's|^\(    ParseVariantPath(bundlePath, mainPath, \&gVariantFlags);\)$|\1\n#if defined(__APPLE__) \&\& defined(__aarch64__)\n    gVariantFlags ^= kVariantMono;\n#endif|'
fi
# The catch-all of FirstCall, the second of the file's catch-alls.
faulted_source gate-closed '0,/catch (...) {/! {0,/catch (...) {/ s|catch (...) {|catch (...) {\n#if defined(__APPLE__)\n        gShimResolved.store(1);\n#endif|}'

declare -A expected
expected[flags]="$(each BothEntriesReturnTheDemosEffectForTheFlagsOfTheName
                   each AHostThatReplacesOperatorNewGetsNoForeignBlock
                   each CoreFoundationCallsOfTheResolutionKeepTheirInvariants
                   each AnAllocationFailureAtEachAllocationOfTheFirstCallLeavesTheGateOpen
                   echo RenamedBundle.PassesTheFlagsOfItsNewName
                   echo FirstCalls.SixteenThreadsTogetherResolveOnce
                   echo HostKindsLookupPasses.FindAFrameworkLayoutEachByItsRule
                   each_host EveryVariantAnswersTheEffectOfItsFlags)"
expected[entry-encoding]="$(each CoreFoundationCallsOfTheResolutionKeepTheirInvariants
                            each_host EveryVariantAnswersTheEffectOfItsFlags)"
expected[gate-closed]="$(each AnAllocationFailureAtEachAllocationOfTheFirstCallLeavesTheGateOpen)"
expected[cancellable]="$(each CoreFoundationCallsOfTheResolutionKeepTheirInvariants
                         each_host EveryVariantAnswersTheEffectOfItsFlags)"
expected[strong-new]="$(each AHostThatReplacesOperatorNewGetsNoForeignBlock)"
# The host tests load the staged bundles as a dlopen host does: all of them
# that expect an effect fail too.
expected[no-fallback]="$(each BothEntriesReturnTheDemosEffectForTheFlagsOfTheName
                         each AHostThatReplacesOperatorNewGetsNoForeignBlock
                         each CoreFoundationCallsOfTheResolutionKeepTheirInvariants
                         each AnAllocationFailureAtEachAllocationOfTheFirstCallLeavesTheGateOpen
                         echo RenamedBundle.PassesTheFlagsOfItsNewName
                         echo FirstCalls.SixteenThreadsTogetherResolveOnce
                         echo HostKindsLookupPasses.FindAFrameworkLayoutEachByItsRule
                         each_host EveryVariantAnswersTheEffectOfItsFlags dlopen)"
expected[flags-arm64]=""
[ "$arch" = arm64 ] && expected[flags-arm64]="${expected[flags]}"

pids=()
for name in "${faults[@]}"; do
    build "$name" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done

status=0
for name in "${faults[@]}"; do
    # The two kinds of host run in a process of their own, as their test does.
    run=0
    output=""
    for filter in '-HostKinds*' 'HostKinds*'; do
        part="$("${host[@]}" --arch "$arch" --identifiers "$work/$name/build/tests/macos/bundle-identifiers.txt" \
                   --stage "$work/$name/build/stage/VST" --gtest_filter="$filter" 2>&1)" || run=$?
        output+="$part"$'\n'
    done
    found="$(printf '%s\n' "$output" | sed -n 's/^\[  FAILED  \] \([A-Za-z_]*\.[^ ,]*\).*/\1/p' | sort -u)"
    want="$(printf '%s\n' "${expected[$name]}" | sed '/^$/d' | sort -u)"
    if { [ -n "$want" ] && [ "$run" -eq 0 ]; } || { [ -z "$want" ] && [ "$run" -ne 0 ]; } || [ "$found" != "$want" ]; then
        echo "FAIL  $name: the host exited $run; failed tests:"
        printf '%s\n' "$found" | sed 's/^/    /'
        echo "  expected:"
        printf '%s\n' "$want" | sed 's/^/    /'
        status=1
    else
        echo "ok    $name: $(printf '%s' "$want" | grep -c . || true) tests failed, as they must"
    fi
done
exit "$status"
