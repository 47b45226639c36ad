#!/bin/sh
# Where a first call's instructions go, counted by callgrind.
#
#   bench/callgrind-first-call.sh <build dir>
#
# Runs shim-bench --callgrind-first-call (a fresh copy of a variant and the
# main plug-in, the variant loaded, then its first VSTPluginMain call) and
# --callgrind-bare-load (dlopen + dlsym of a fresh main plug-in copy) under
# callgrind, collecting only the call itself (--toggle-collect), and prints
# the total and the inclusive instructions and call counts of the functions
# the first call goes through. Instruction counts leave out the time spent
# in the kernel (file reads, mapping the executable).
set -eu

if [ $# -ne 1 ]; then
    echo "usage: $0 <build dir>" >&2
    exit 2
fi
bench="$1/bin/shim-bench"
[ -x "$bench" ] || { echo "$0: no $bench (build the shim-bench target)" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "$0: valgrind is not installed" >&2; exit 2; }

work="$(mktemp -d "${TMPDIR:-/tmp}/callgrind-first-call.XXXXXX")"
trap 'rm -rf "$work"' EXIT

# Function-name prefixes to report, in the order of the first call; a name
# ending in "$" is matched whole.
names='ShimBenchFirstCall
VSTPluginMain
ResolveMainEntry
CFStringCreateWithCString
CFBundleGetBundleWithIdentifier
CFBundleCopyBundleURL
CFURLGetFileSystemRepresentation
ParseVariantPath
CFURLCreateWithFileSystemPath
CFBundleCreate
CFBundleGetFunctionPointerForName
infoplist::ReadFile
infoplist::Parse
dladdr1
dlopen@@
dlsym@@
VERerezaVuze
ShimBenchBareMainLoad'

report() {
    out="$work/$1.out"
    valgrind --tool=callgrind --callgrind-out-file="$out" --toggle-collect="$2" "$bench" "--callgrind-$1" \
        >"$work/log" 2>&1 || { cat "$work/log" >&2; exit 1; }
    echo "== $1 ($2)"
    callgrind_annotate --inclusive=yes --tree=calling --threshold=100 "$out" 2>/dev/null |
        awk -v names="$names" '
        function fname(s) {
            sub(/^[^:]*:/, "", s)          # the file part, "???:" or "./dir/file.c:"
            sub(/ \[[^]]*\]$/, "", s)      # the object part
            return s
        }
        BEGIN { n = split(names, wanted, "\n") }
        /%\)  \*  / {
            s = $0; sub(/^[^*]*%\)  \*  /, "", s); f = fname(s)
            # one function may come in parts, one per source file it was built from
            ir = $1; gsub(",", "", ir); inclusive[f] += ir
        }
        /%\)  >   / {
            s = $0; sub(/^[^>]*%\)  >   /, "", s); s = fname(s)
            if (match(s, / \([0-9]+x\)$/)) {
                count = substr(s, RSTART + 2, RLENGTH - 4); f = substr(s, 1, RSTART - 1)
                sub(/'"'"'[0-9]+$/, "", f)     # recursion marker
                calls[f] += count
            }
        }
        END {
            printf "%-40s %12s %7s\n", "function", "inclusive Ir", "calls"
            for (i = 1; i <= n; ++i) {
                total = 0; times = 0; seen = 0
                name = wanted[i]; whole = sub(/\$$/, "", name)
                for (f in inclusive) if (whole ? f == name : index(f, name) == 1) { total += inclusive[f]; seen = 1 }
                for (f in calls) if (whole ? f == name : index(f, name) == 1) times += calls[f]
                if (seen) printf "%-40s %12d %7d\n", name, total, times
            }
        }'
}

report first-call ShimBenchFirstCall
echo
report bare-load ShimBenchBareMainLoad
