#!/bin/sh
# A host's first request to a variant it has not loaded yet, against the same
# request made of the main plug-in directly, counted by callgrind.
#
#   bench/callgrind-load-and-call.sh <build dir>
#
# Runs shim-bench --callgrind-load-first-call (dlopen of a fresh variant copy,
# dlsym of VSTPluginMain, the first call: resolution, the main plug-in's load
# and the forwarded call) and --callgrind-load-direct-call (dlopen + dlsym of
# a fresh main plug-in copy and the call), collecting only the request
# (--toggle-collect), in shim-bench and, when built, in shim-bench-crowded,
# the same program linking 400 libraries, and in shim-bench once more with
# both loaded lazily (RTLD_LAZY, as Ardour's scanner loads plug-ins). Prints
# the instructions of each and their ratio. The kernel's share (reading and mapping files) is not
# counted.
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 <build dir>" >&2
    exit 2
fi
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 2; }
work="$(mktemp -d "${TMPDIR:-/tmp}/callgrind-load-and-call.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# instructions <program> <mode> <function> [--lazy]
instructions() {
    out="$work/$2.out"
    valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="$3" "$1" "--callgrind-$2" ${4:-} \
        >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
    sed -n 's/^summary: *//p' "$out"
}

for program in shim-bench shim-bench-crowded; do
    bench="$1/bin/$program"
    if [ ! -x "$bench" ]; then
        [ "$program" = shim-bench ] && { echo "$0: no $bench (build the shim-bench target)" >&2; exit 2; }
        continue
    fi
    for lazy in "" --lazy; do
        [ -n "$lazy" ] && [ "$program" != shim-bench ] && continue
        variant=$(instructions "$bench" load-first-call ShimBenchLoadAndFirstCall $lazy)
        direct=$(instructions "$bench" load-direct-call ShimBenchLoadAndDirectCall $lazy)
        awk -v p="$program${lazy:+ lazy}" -v v="$variant" -v d="$direct" 'BEGIN {
            printf "%-24s variant: load + first call %10d   main plug-in: load + call %10d   ratio %.2f\n",
                   p, v, d, v / d
        }'
    done
done
