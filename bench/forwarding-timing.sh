#!/bin/sh
# Time a forwarded call adds over a direct one, over many processes.
#
#   bench/forwarding-timing.sh <build dir> [runs]
#
# Each process lays its libraries out at its own addresses, and on some
# processors that layout alone moves a call of this size by a few
# nanoseconds either way; a shared machine adds noise of its own. So this
# runs `shim-bench --paired-calls 200` in `runs` processes (15 unless given):
# each alternates blocks of direct and forwarded calls and reports the median
# difference of its blocks; printed here are the median over the processes,
# the quartiles and the range. Pinned to one processor when taskset exists.
set -eu

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 <build dir> [runs]" >&2
    exit 2
fi
bench="$1/bin/shim-bench"
runs="${2:-15}"
[ -x "$bench" ] || { echo "$0: no $bench (build the shim-bench target)" >&2; exit 2; }
pin=""
if command -v taskset >/dev/null; then pin="taskset -c $(($(nproc) - 1))"; fi

i=0
while [ "$i" -lt "$runs" ]; do
    $pin "$bench" --paired-calls 200 |
        sed -n 's/^paired blocks: forwarded - direct \([-+0-9.]*\) ns per call.*direct call + effClose \([0-9.]*\) ns.*/\1 \2/p'
    i=$((i + 1))
done | sort -g | awk '
    { d[NR] = $1; base += $2 }
    END {
        if (NR == 0) { print "no figures" > "/dev/stderr"; exit 1 }
        printf "forwarded - direct over %d processes: median %+.2f ns, quartiles %+.2f .. %+.2f ns, range %+.2f .. %+.2f ns (direct call + effClose %.1f ns on average)\n",
               NR, d[int((NR + 1) / 2)], d[int((NR + 3) / 4)], d[int((3 * NR + 1) / 4)], d[1], d[NR], base / NR
    }'
