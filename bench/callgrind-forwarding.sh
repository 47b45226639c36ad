#!/bin/sh
# Instructions a forwarded call adds over a direct one, counted by callgrind.
#
#   bench/callgrind-forwarding.sh <build dir> [N1 N2]
#
# Runs shim-bench --callgrind-direct and --callgrind-forward under callgrind
# with N1 and with N2 call + effClose pairs (10000 and 110000 unless given).
# Everything outside the pairs (start-up, loading, resolution) is the same in
# both runs of a mode, so (Ir(N2) - Ir(N1)) / (N2 - N1) is the exact count of
# one pair; the forwarded pair minus the direct pair is the shim's cost.
set -eu

if [ $# -ne 1 ] && [ $# -ne 3 ]; then
    echo "usage: $0 <build dir> [N1 N2]" >&2
    exit 2
fi
bench="$1/bin/shim-bench"
n1="${2:-10000}"
n2="${3:-110000}"
[ -x "$bench" ] || { echo "$0: no $bench (build the shim-bench target)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/callgrind-forwarding.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Total instructions of one run.
instructions() {
    out="$work/$1.$2.out"
    valgrind --tool=callgrind --callgrind-out-file="$out" "$bench" "--callgrind-$1" "$2" \
        >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
    sed -n 's/^summary: *//p' "$out"
}

d1=$(instructions direct "$n1")
d2=$(instructions direct "$n2")
f1=$(instructions forward "$n1")
f2=$(instructions forward "$n2")

awk -v d1="$d1" -v d2="$d2" -v f1="$f1" -v f2="$f2" -v n1="$n1" -v n2="$n2" 'BEGIN {
    direct = (d2 - d1) / (n2 - n1)
    forward = (f2 - f1) / (n2 - n1)
    printf "direct call + effClose:     %.2f instructions\n", direct
    printf "forwarded call + effClose:  %.2f instructions\n", forward
    printf "added by forwarding:        %.2f instructions per call\n", forward - direct
}'
