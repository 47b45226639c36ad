#!/usr/bin/env bash
# Checks the macOS bundles of a cross-build without running them (nothing
# here can); usage below.
set -uo pipefail

usage() {
    cat <<'EOF'
Usage: tests/macos/check-bundles.sh [--archs "x86_64 arm64"] --identifiers <file>
                                    [--identifier-section __TEXT,__orbix_id]
                                    [--doctor <variant-doctor>] <stage folder>

<file> gives each bundle's identifier as the build made it, one
"<name><tab><identifier>" a line.

Without --doctor, with LLVM's Mach-O tools, for the three variants and the
demo main plug-in in <stage folder> (a build's stage/VST), in every
architecture slice:
  - file type MH_BUNDLE, the slice's cpu, minimum macOS 10.13 (11.0 for
    arm64, the first macOS on it);
  - exactly the expected exported names, in the symbol table and in the
    export trie;
  - the dylibs it loads: CoreFoundation (variants only), libSystem and libc++,
    nothing else, and every undefined symbol bound to one of them;
  - the symbols a variant takes from CoreFoundation: exactly the ten
    functions and kCFAllocatorDefault;
  - operator new and delete in the weak-bind table, and the header flag
    BINDS_TO_WEAK, so dyld binds them to the process's one definition;
  - an arm64 slice's LC_CODE_SIGNATURE: every page matches the
    CodeDirectory's hash, codeLimit is the signature's offset
    (check-signature.py);
  - the identifier section (llvm-objcopy) holds the declared identifier and
    its zero byte, nothing else;
and per bundle: Info.plist reads in plistutil and holds exactly the nine
keys, CFBundleExecutable the bundle's name, CFBundleIdentifier the one the
build gave it; PkgInfo is "BNDL????". A missing tool is a failure, never a
skipped check.

With --doctor, variant-doctor (a build for this machine) checks the folder
as a user would instead: all ✓; and with the declared identifier of a
variant edited to texts its executable holds elsewhere, or one slice's
compiled identifier changed, its identifier line is ✗; its verdicts are
macOS's (a main plug-in whose Info.plist is a binary list loads, a second
copy of a variant fails). When that variant-doctor is not built, the check
skips (exit 77), saying so.

Environment (the build's test sets them):
  ORBIX_EXECUTABLE_FOLDER  where a bundle keeps its executable: <bundle>/<folder>/<name><suffix>
  ORBIX_EXECUTABLE_SUFFIX  the executable's suffix (empty on macOS)

Prints one line per check and ends with "N passed, N failed"; exits 0 when
all passed, 1 when any failed, 2 on wrong usage, 77 when skipped.
EOF
}

archs="x86_64"
identifiers=""
section="__TEXT,__orbix_id"
doctor=""
while [ $# -gt 1 ]; do
    case "$1" in
        --archs) archs="$2"; shift 2 ;;
        --identifiers) identifiers="$2"; shift 2 ;;
        --identifier-section) section="$2"; shift 2 ;;
        --doctor) doctor="$2"; shift 2 ;;
        *) break ;;
    esac
done
if [ $# -ne 1 ] || [ ! -d "$1" ] || [ ! -f "$identifiers" ]; then
    usage >&2
    exit 2
fi
stage="$1"
# Where a bundle keeps its executable, from the build (its test sets them):
# <bundle>/<folder>/<name><suffix>.
exe_folder="${ORBIX_EXECUTABLE_FOLDER:-}"
exe_suffix="${ORBIX_EXECUTABLE_SUFFIX-}"
if [ -z "$exe_folder" ]; then
    echo "ORBIX_EXECUTABLE_FOLDER is not set" >&2
    exit 2
fi

passed=0
failed=0
pass() { passed=$((passed + 1)); echo "ok    $1"; }
fail() { failed=$((failed + 1)); echo "FAIL  $1"; [ $# -lt 2 ] || printf '%s\n' "$2" | sed 's/^/        | /'; }
check() {  # check <label> <expected> <actual>
    if [ "$2" = "$3" ]; then pass "$1"; else
        fail "$1" "expected: $(echo "$2" | tr '\n' ' ')"$'\n'"found:    $(echo "$3" | tr '\n' ' ')"
    fi
}

# LLVM's tools under their plain or versioned names.
tool() {
    local name="$1" candidate
    for candidate in "$name" "$name-19" "$name-18" "$name-17" "$name-16" "$name-15" "$name-14" \
                     /usr/lib/llvm-19/bin/"$name" /usr/lib/llvm-14/bin/"$name"; do
        if command -v "$candidate" >/dev/null 2>&1; then command -v "$candidate"; return 0; fi
    done
    return 1
}
if [ -n "$doctor" ] && [ ! -x "$doctor" ]; then
    echo "SKIP: variant-doctor is not built at $doctor; build the configuration for this machine first" \
         "(cmake --workflow --preset gcc), then run this test again"
    exit 77
fi
missing=0
[ -n "$doctor" ] || for name in llvm-objdump llvm-nm llvm-otool llvm-lipo llvm-objcopy; do
    path="$(tool "$name")" || { fail "tool $name is installed" "install Debian's llvm package"; missing=1; continue; }
    declare "${name//-/_}=$path"
done
command -v plistutil >/dev/null 2>&1 || { fail "tool plistutil is installed" "install libplist-utils"; missing=1; }
command -v python3 >/dev/null 2>&1 || { fail "tool python3 is installed" "install python3"; missing=1; }
signature_check="$(dirname "$0")/check-signature.py"
if [ "$missing" -ne 0 ]; then
    echo "$passed passed, $failed failed"
    exit 1
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

variant_exports="_GetPluginFactory _VERerezaVuze _VSTPluginMain _bundleEntry _bundleExit _main_macho"
main_exports="_VERerezaVuze _VSTPluginMain _main_macho"
cf_imports="_CFBundleCopyBundleURL _CFBundleCreate _CFBundleGetBundleWithIdentifier
_CFBundleGetFunctionPointerForName _CFBundleGetIdentifier _CFEqual _CFRelease _CFStringCreateWithCString
_CFURLCreateWithFileSystemPath _CFURLGetFileSystemRepresentation _kCFAllocatorDefault"
cf_path="/System/Library/Frameworks/CoreFoundation.framework/Versions/A/CoreFoundation"
system_dylibs="/usr/lib/libSystem.B.dylib
/usr/lib/libc++.1.dylib"
plist_keys="CFBundleDevelopmentRegion CFBundleExecutable CFBundleIdentifier CFBundleInfoDictionaryVersion
CFBundleName CFBundlePackageType CFBundleShortVersionString CFBundleSignature CFBundleVersion"

words() { tr ' \n' '\n\n' | sed '/^$/d' | sort -u; }

# The value of <key> in a property list printed as XML by plistutil.
plist_string() {
    awk -v key="<key>$2</key>" 'found { sub(/^[ \t]*<string>/, ""); sub(/<\/string>[ \t]*$/, ""); print; exit }
                                index($0, key) { found = 1 }' "$1"
}

# The identifier the build gave bundle <name>.
identifier_of() {
    awk -F '\t' -v name="$1" '$1 == name { print $2; exit }' "$identifiers"
}

# The bytes of the identifier section of a thin Mach-O file, the zero byte
# included; nothing when it has none.
compiled_section() {
    rm -f "$work/section"
    "$llvm_objcopy" --dump-section "$section=$work/section" "$1" "$work/section-copy" >/dev/null 2>&1
    [ -f "$work/section" ] && cat "$work/section"
}

# check_slice <label> <thin Mach-O file> <arch> <variant: 1 or 0> <declared identifier>
check_slice() {
    local label="$1" file="$2" arch="$3" variant="$4" identifier="$5"
    local headers
    headers="$("$llvm_objdump" --macho --private-headers "$file" 2>&1)"

    local header filetype cpu
    header="$(printf '%s\n' "$headers" | awk '/^ *magic/ { getline; print; exit }')"
    filetype="$(echo "$header" | awk '{ print $5 }')"
    cpu="$(echo "$header" | awk '{ print $2 }')"
    check "$label: file type" "BUNDLE" "$filetype"
    case "$arch" in x86_64) check "$label: cpu" "X86_64" "$cpu" ;; arm64) check "$label: cpu" "ARM64" "$cpu" ;; esac

    # LC_VERSION_MIN_MACOSX carries "version", LC_BUILD_VERSION "minos".
    local minos want=10.13
    [ "$arch" = arm64 ] && want=11.0
    minos="$(printf '%s\n' "$headers" | awk '
        /cmd LC_VERSION_MIN_MACOSX/ { mode = "version" } /cmd LC_BUILD_VERSION/ { mode = "minos" }
        mode != "" && $1 == mode { print $2; exit }')"
    check "$label: minimum macOS" "$want" "$minos"

    local exports expected
    expected="$main_exports"
    [ "$variant" = 1 ] && expected="$variant_exports"
    exports="$("$llvm_nm" --extern-only --defined-only --just-symbol-name "$file" | words)"
    check "$label: exports in the symbol table" "$(echo "$expected" | words)" "$exports"
    exports="$("$llvm_objdump" --macho --exports-trie "$file" | awk '/^0x/ { print $2 }' | words)"
    check "$label: exports in the export trie" "$(echo "$expected" | words)" "$exports"

    local dylibs allowed
    dylibs="$(printf '%s\n' "$headers" | awk '
        /cmd LC_(LOAD|LOAD_WEAK|REEXPORT|LAZY_LOAD|LOAD_UPWARD)_DYLIB/ { want = 1; next }
        want && $1 == "name" { print $2; want = 0 }' | sort)"
    allowed="$system_dylibs"
    [ "$variant" = 1 ] && allowed="$cf_path"$'\n'"$system_dylibs"
    check "$label: dylibs loaded" "$(echo "$allowed" | sort)" "$dylibs"
    check "$label: llvm-otool -L agrees" "$(echo "$allowed" | sort)" \
        "$("$llvm_otool" -L "$file" | awk 'NR > 1 { print $1 }' | sort)"

    # operator new and delete are weak in libc++abi, so a program can
    # replace them: bound weak, they are the process's one definition (a
    # host's own heap, if it has one), the same that libc++'s own code uses.
    check "$label: header flag BINDS_TO_WEAK" "BINDS_TO_WEAK" \
        "$(echo "$header" | grep -o -w BINDS_TO_WEAK)"
    check "$label: operator new and delete bound weak" "__ZdlPv __Znwm" \
        "$("$llvm_objdump" --macho --weak-bind "$file" | awk '$1 ~ /^__/ && $2 ~ /^__/ { print $NF }' | words | tr '\n' ' ' | sed 's/ $//')"

    # Apple silicon kills an arm64 image whose signature does not hold when
    # it maps it: lld signs ad hoc; every page must still match.
    if [ "$arch" = arm64 ]; then
        local signature
        if signature="$(python3 "$signature_check" --require-arch arm64 "$file" 2>&1)"; then
            pass "$label: code signature"
        else
            fail "$label: code signature" "$signature"
        fi
    fi

    local imports
    imports="$("$llvm_nm" -m --undefined-only "$file")"
    if [ -n "$imports" ]; then
        check "$label: every import bound to CoreFoundation, libSystem or libc++" "" \
            "$(printf '%s\n' "$imports" | grep -v -E '\(from (CoreFoundation|libSystem|libc\+\+)\)$')"
    else
        fail "$label: llvm-nm lists the imports"
    fi
    if [ "$variant" = 1 ]; then
        check "$label: imports from CoreFoundation" "$(echo "$cf_imports" | words)" \
            "$("$llvm_nm" -m --undefined-only "$file" | awk '/\(from CoreFoundation\)$/ { print $3 }' | words)"
        check "$label: compiled identifier" "$(printf '%s\0' "$identifier" | od -An -c)" \
            "$(compiled_section "$file" | od -An -c)"
    fi
}

# check_bundle <name> <variant: 1 or 0>
check_bundle() {
    local name="$1" variant="$2"
    local bundle="$stage/$name.vst"
    local executable="$bundle/$exe_folder/$name$exe_suffix"
    local identifier
    identifier="$(identifier_of "$name")"
    if [ ! -f "$executable" ]; then
        fail "$name: $exe_folder/$name$exe_suffix exists"
        return
    fi

    local plist="$bundle/Contents/Info.plist" binary="$work/Info.bin" xml="$work/Info.xml"
    rm -f "$binary" "$xml"
    # plistutil writes nothing for a property list it cannot read.
    plistutil -i "$plist" -o "$binary" -f bin >/dev/null 2>&1
    plistutil -i "$binary" -o "$xml" -f xml >/dev/null 2>&1
    if [ -s "$binary" ] && [ -s "$xml" ]; then
        pass "$name: Info.plist reads in plistutil"
        check "$name: Info.plist keys" "$(echo "$plist_keys" | words)" \
            "$(grep -o '<key>[^<]*</key>' "$xml" | sed 's/<[^>]*>//g' | words)"
        check "$name: CFBundleExecutable" "$name" "$(plist_string "$xml" CFBundleExecutable)"
        check "$name: CFBundleIdentifier" "$identifier" "$(plist_string "$xml" CFBundleIdentifier)"
        check "$name: CFBundlePackageType" "BNDL" "$(plist_string "$xml" CFBundlePackageType)"
    else
        fail "$name: Info.plist reads in plistutil"
    fi
    check "$name: PkgInfo" "BNDL????" "$(cat "$bundle/Contents/PkgInfo" 2>/dev/null)"
    check "$name: PkgInfo is 8 bytes" "8" "$(wc -c <"$bundle/Contents/PkgInfo" 2>/dev/null | tr -d ' ')"

    # "Architectures in the fat file: <file> are: x86_64 arm64" or
    # "Non-fat file: <file> is architecture: x86_64".
    local info fat=0
    info="$("$llvm_lipo" -info "$executable" 2>&1)"
    case "$info" in "Architectures in the fat file: "*) fat=1 ;; esac
    check "$name: architectures (llvm-lipo -info)" "$(echo "$archs" | words)" \
        "$(printf '%s\n' "$info" | sed -n -E 's/^(Architectures in the fat file|Non-fat file): .* (are|is architecture): //p' | words)"
    local arch file
    for arch in $archs; do
        file="$executable"
        if [ "$fat" = 1 ]; then
            file="$work/$arch"
            if ! "$llvm_lipo" -thin "$arch" "$executable" -output "$file" 2>/dev/null; then
                fail "$name [$arch]: slice can be taken out"
                continue
            fi
        fi
        check_slice "$name [$arch]" "$file" "$arch" "$variant" "$identifier"
    done
}

if [ -z "$doctor" ]; then
    for name in "Orbix (SC Mono)" "Orbix (SC)" "Orbix (Mono)"; do
        check_bundle "$name" 1
    done
    check_bundle "Orbix" 0
fi

if [ -n "$doctor" ]; then
    # With --verbose every check has its line: 12 on each variant, 7 on the
    # main plug-in, which a folder scan reports with them (each host's
    # blacklist or cache among them).
    report="$("$doctor" --verbose "$stage" 2>&1)"
    status=$?
    if [ "$status" -eq 0 ] && ! printf '%s\n' "$report" | grep -q '✗' &&
       [ "$(printf '%s\n' "$report" | grep -c '✓')" -eq 43 ]; then
        pass "variant-doctor: all 43 checks ✓ on the three variants and the main plug-in"
    else
        fail "variant-doctor: all 43 checks ✓ on the three variants and the main plug-in (exit $status)" "$report"
    fi
    short="$("$doctor" "$stage" 2>&1)"
    if [ "$(printf '%s\n' "$short" | grep -c '^  → macOS hosts: loads$')" -eq 4 ] &&
       ! printf '%s\n' "$short" | grep -q '✓'; then
        pass "variant-doctor: without --verbose, one verdict line per bundle"
    else
        fail "variant-doctor: without --verbose, one verdict line per bundle" "$short"
    fi
fi

# The doctor's identifier line on a copy of "Orbix (SC)" whose Info.plist
# declares <declared>, after <edit> ran on the copy's executable: <expected>.
doctor_identifier() {  # doctor_identifier <label> <declared> <edit> <expected>
    local copy="$work/edited/Orbix (SC).vst"
    rm -rf "$work/edited"
    mkdir -p "$work/edited"
    cp -R "$stage/Orbix (SC).vst" "$work/edited/"
    awk -v declared="$2" 'replace { sub(/<string>.*<\/string>/, "<string>" declared "</string>"); replace = 0 }
                          /<key>CFBundleIdentifier<\/key>/ { replace = 1 } { print }' \
        "$stage/Orbix (SC).vst/Contents/Info.plist" >"$copy/Contents/Info.plist"
    "$3" "$copy/$exe_folder/Orbix (SC)$exe_suffix"
    check "variant-doctor, $1" "$4" \
        "$("$doctor" --verbose "$copy" 2>&1 | grep -F -e '✓ compiled identifier:' -e '✗ compiled identifier:')"
}
unchanged() { :; }
# Makes the last slice's compiled identifier end in "2" instead of its last byte.
change_last_slice() {
    local at
    at="$(grep -obUaF "$sc_identifier" "$1" | tail -n 1 | cut -d: -f1)"
    printf '2' | dd of="$1" bs=1 seek="$((at + ${#sc_identifier} - 1))" conv=notrunc status=none
}

if [ -n "$doctor" ]; then
    sc_identifier="$(identifier_of "Orbix (SC)")"
    for declared in VSTPluginMain libc.so.6 x main_macho; do
        doctor_identifier "declared identifier $declared" "$declared" unchanged \
            "  ✗ compiled identifier: declared \"$declared\", but the executable holds \"$sc_identifier\" (the shim cannot find its own folder)"
    done
    doctor_identifier "declared identifier the compiled one" "$sc_identifier" unchanged \
        "  ✓ compiled identifier: \"$sc_identifier\" is compiled into $exe_folder/Orbix (SC)$exe_suffix"
    if [ "$(echo "$archs" | words | wc -l)" -gt 1 ]; then
        doctor_identifier "one slice's compiled identifier changed" "$sc_identifier" change_last_slice \
            "  ✗ compiled identifier: the slices of $exe_folder/Orbix (SC)$exe_suffix compile in different identifiers, \"$sc_identifier\" and \"${sc_identifier%?}2\" (one of them cannot find its own folder)"
    fi
fi

# The doctor's verdict on a Mach-O variant is macOS's: the main plug-in's
# Info.plist as a binary list (macOS reads it) loads; a second copy of the
# variant (macOS may hand the variant that one) fails.
if [ -n "$doctor" ]; then
    rm -rf "$work/verdicts"
    mkdir -p "$work/verdicts/copy"
    cp -R "$stage/Orbix.vst" "$stage/Orbix (SC).vst" "$work/verdicts/"
    plistutil -i "$stage/Orbix.vst/Contents/Info.plist" -o "$work/verdicts/Orbix.vst/Contents/Info.plist" -f bin
    check "variant-doctor, main plug-in's Info.plist a binary list" "  → macOS hosts: loads" \
        "$("$doctor" "$work/verdicts/Orbix (SC).vst" 2>&1 | grep -F '  → ')"
    cp -R "$stage/Orbix (SC).vst" "$work/verdicts/copy/"
    check "variant-doctor, a second copy of the variant" "  → macOS hosts: will fail: duplicates" \
        "$("$doctor" "$work/verdicts/Orbix (SC).vst" 2>&1 | grep -F '  → ' | cut -d: -f1-3)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
