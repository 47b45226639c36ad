#!/usr/bin/env bash
# The bundle check fails where a bundle is wrong, and only there. On a copy of
# a cross-built stage folder with three faults:
#   - "Orbix (SC)" gets a PkgInfo of another type;
#   - "Orbix (Mono)" gets the demo main plug-in's executable (its exports, no
#     CoreFoundation, no identifier);
#   - "Orbix (SC Mono)" loses a key of its Info.plist;
# the check must exit 1 with exactly the failures these faults make.
#
#   tests/macos/check-catches-faults.sh <check-bundles.sh> "<archs>" <prefix> <stage folder>
set -euo pipefail

check="$1"
archs="$2"
prefix="$3"
stage="$4"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -R "$stage" "$work/VST"

printf 'APPL????' >"$work/VST/Orbix (SC).vst/Contents/PkgInfo"
# Where a bundle keeps its executable, from the build (its test sets them).
exe_folder="${ORBIX_EXECUTABLE_FOLDER:?is not set}"
exe_suffix="${ORBIX_EXECUTABLE_SUFFIX-}"
cp "$work/VST/Orbix.vst/$exe_folder/Orbix$exe_suffix" "$work/VST/Orbix (Mono).vst/$exe_folder/Orbix (Mono)$exe_suffix"
sed -i '/<key>CFBundleSignature<\/key>/{N;d}' "$work/VST/Orbix (SC Mono).vst/Contents/Info.plist"

expected="FAIL  Orbix (SC): PkgInfo
FAIL  Orbix (SC Mono): Info.plist keys"
for arch in $archs; do
    for what in "exports in the symbol table" "exports in the export trie" "dylibs loaded" \
                "llvm-otool -L agrees" "imports from CoreFoundation" "compiled identifier"; do
        expected+=$'\n'"FAIL  Orbix (Mono) [$arch]: $what"
    done
done

status=0
output="$("$check" --archs "$archs" --prefix "$prefix" "$work/VST")" || status=$?
found="$(printf '%s\n' "$output" | grep '^FAIL' | sort)"
if [ "$status" -ne 1 ] || [ "$found" != "$(printf '%s\n' "$expected" | sort)" ]; then
    echo "the check exited $status; expected failures:"
    printf '%s\n' "$expected" | sort
    echo "its output:"
    printf '%s\n' "$output"
    exit 1
fi
echo "the check found exactly the $(printf '%s\n' "$expected" | wc -l) failures of the three faults"
