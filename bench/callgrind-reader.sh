#!/bin/sh
# The bundles' Info.plist reader, instructions per byte, counted by callgrind.
#
#   bench/callgrind-reader.sh <build dir>
#
# Runs reader-bench under callgrind, collecting only the read
# (ReaderBenchRead: the file's open and read, the parse, the two entries
# kept), on the staged Orbix (SC) and Orbix Info.plist files (the two reads of
# a first call) and on the main plug-in's padded with keys and strings to
# 100 KiB and to 1 MiB, its symbols bound at load as a bundle's are. Prints each file's size, instructions and
# instructions per byte.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 <build dir>" >&2
    exit 2
fi
bench="$1/bin/reader-bench"
stage="$1/stage/VST"
[ -x "$bench" ] || { echo "$0: no $bench (build the reader-bench target)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/callgrind-reader.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# padded <file> <bytes>: the main Info.plist with entries added before its
# last "</dict>" until it is about that large.
padded() {
    awk -v want="$2" '
        { lines[NR] = $0; size += length($0) + 1 }
        END {
            for (i = 1; i <= NR; ++i) if (lines[i] ~ /<\/dict>/) last = i
            for (i = 1; i < last; ++i) print lines[i]
            entry = "\t<key>OrbixPadding%06d</key>\n\t<string>Some text of the length Info.plist strings have.</string>\n"
            n = 0
            while (size + 90 < want) { s = sprintf(entry, n++); printf "%s", s; size += length(s) }
            for (i = last; i <= NR; ++i) print lines[i]
        }' "$1"
}

padded "$stage/Orbix.vst/Contents/Info.plist" 102400 >"$work/100KiB.plist"
padded "$stage/Orbix.vst/Contents/Info.plist" 1048000 >"$work/1MiB.plist"

total=0
for file in "$stage/Orbix (SC).vst/Contents/Info.plist" "$stage/Orbix.vst/Contents/Info.plist" \
            "$work/100KiB.plist" "$work/1MiB.plist"; do
    out="$work/out"
    LD_BIND_NOW=1 valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect=ReaderBenchRead "$bench" "$file" \
        >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
    ir=$(sed -n 's/^summary: *//p' "$out")
    bytes=$(wc -c <"$file")
    awk -v f="$(basename "$(dirname "$(dirname "$file")")")/$(basename "$file")" -v b="$bytes" -v i="$ir" \
        'BEGIN { printf "%-36s %9d B %11d Ir %6.2f Ir/B\n", f, b, i, i / b }'
done
