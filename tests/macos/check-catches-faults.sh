#!/usr/bin/env bash
# The bundle check fails where a bundle is wrong, and only there. On a copy of
# a cross-built stage folder with these faults:
#   - "Orbix (SC)" gets a PkgInfo of another type and the executable of
#     "Orbix (SC Mono)" (the same in all but the identifier compiled in);
#   - "Orbix (Mono)" gets the demo main plug-in's executable (its exports, no
#     CoreFoundation, no identifier);
#   - "Orbix (SC Mono)" loses a key of its Info.plist and, in a build with
#     arm64, a byte of its arm64 code after signing;
# the check must exit 1 with exactly the failures these faults make.
#
#   tests/macos/check-catches-faults.sh <check-bundles.sh> "<archs>" <stage folder> <identifier options>...
# The identifier options are passed on to the check as they are.
set -euo pipefail

check="$1"
archs="$2"
stage="$3"
shift 3
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cp -R "$stage" "$work/VST"

printf 'APPL????' >"$work/VST/Orbix (SC).vst/Contents/PkgInfo"
# Where a bundle keeps its executable, from the build (its test sets them).
exe_folder="${ORBIX_EXECUTABLE_FOLDER:?is not set}"
exe_suffix="${ORBIX_EXECUTABLE_SUFFIX-}"
cp "$work/VST/Orbix (SC Mono).vst/$exe_folder/Orbix (SC Mono)$exe_suffix" "$work/VST/Orbix (SC).vst/$exe_folder/Orbix (SC)$exe_suffix"
cp "$work/VST/Orbix.vst/$exe_folder/Orbix$exe_suffix" "$work/VST/Orbix (Mono).vst/$exe_folder/Orbix (Mono)$exe_suffix"
sed -i '/<key>CFBundleSignature<\/key>/{N;d}' "$work/VST/Orbix (SC Mono).vst/Contents/Info.plist"

expected="FAIL  Orbix (SC): PkgInfo
FAIL  Orbix (SC Mono): Info.plist keys"
# A byte of the arm64 slice's code of "Orbix (SC Mono)" flipped after
# signing, as a later step that edits a signed file would.
case " $archs " in *" arm64 "*)
    python3 - "$work/VST/Orbix (SC Mono).vst/$exe_folder/Orbix (SC Mono)$exe_suffix" <<'PY'
import struct, sys
path = sys.argv[1]
data = bytearray(open(path, "rb").read())
base = 0
if struct.unpack_from(">I", data, 0)[0] == 0xCAFEBABE:
    for i in range(struct.unpack_from(">I", data, 4)[0]):
        cpu, _, offset, _ = struct.unpack_from(">iiII", data, 8 + i * 20)
        if cpu == 0x0100000C:
            base = offset
at = base + 32
for _ in range(struct.unpack_from("<I", data, base + 16)[0]):
    cmd, size = struct.unpack_from("<II", data, at)
    if cmd == 0x19 and data[at + 8:at + 14] == b"__TEXT":
        for s in range(struct.unpack_from("<I", data, at + 64)[0]):
            section = at + 72 + s * 80
            if data[section:section + 6] == b"__text":
                data[base + struct.unpack_from("<I", data, section + 48)[0] + 4] ^= 0xFF
    at += size
open(path, "wb").write(data)
PY
    expected+=$'\n'"FAIL  Orbix (SC Mono) [arm64]: code signature" ;;
esac
for arch in $archs; do
    expected+=$'\n'"FAIL  Orbix (SC) [$arch]: compiled identifier"
    for what in "exports in the symbol table" "exports in the export trie" "dylibs loaded" \
                "llvm-otool -L agrees" "imports from CoreFoundation" "compiled identifier"; do
        expected+=$'\n'"FAIL  Orbix (Mono) [$arch]: $what"
    done
done

status=0
output="$("$check" --archs "$archs" "$@" "$work/VST")" || status=$?
found="$(printf '%s\n' "$output" | grep '^FAIL' | sort)"
if [ "$status" -ne 1 ] || [ "$found" != "$(printf '%s\n' "$expected" | sort)" ]; then
    echo "the check exited $status; expected failures:"
    printf '%s\n' "$expected" | sort
    echo "its output:"
    printf '%s\n' "$output"
    exit 1
fi
echo "the check found exactly the $(printf '%s\n' "$expected" | wc -l) failures of the three faults"
