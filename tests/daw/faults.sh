#!/usr/bin/env bash
# Runs a DAW case (daw.sh) with Ardour's own failures put in at random: every
# Ardour step (the Lua tool's session run, the export tool's render, each with
# and without the plug-in) may fail on its first run in a home, as Ardour
# 7.3 fails by itself: it aborts on its way out after its work with glibc's
# "double free or corruption (out)", is killed by SIGSEGV before its work, or
# (a render) writes wrong levels. Whatever fails so once, the case must pass:
# each failure is Ardour's and is repeated (a render with wrong levels is
# made once more).
#
#   faults.sh <case>     (daw.sh's cases; its environment as daw.sh's)
#
# ORBIX_DAW_FAULT_SEED replays a run (default: a random seed, printed).
# Exit status: daw.sh's (0 pass, 1 fail, 77 skipped).
set -uo pipefail

[ $# -eq 1 ] || { awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$0" >&2; exit 2; }
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
seed="${ORBIX_DAW_FAULT_SEED:-$(( (RANDOM << 15) | RANDOM ))}"
[[ "$seed" =~ ^[0-9]+$ ]] || { echo "FAIL: ORBIX_DAW_FAULT_SEED takes a whole number"; exit 1; }
echo "seed $seed (ORBIX_DAW_FAULT_SEED=$seed replays this run)"

ardour_name="${ORBIX_ARDOUR:?ORBIX_ARDOUR, Ardour's name with its major version (the build's), is not set}"
lua_tool="$(command -v "$ardour_name-lua")" || { echo "SKIP: $ardour_name-lua is not installed"; exit 77; }
export_tool="$(command -v "$ardour_name-export")" || { echo "SKIP: $ardour_name-export is not installed"; exit 77; }
fake="$(mktemp -d "${TMPDIR:-/tmp}/orbix-daw-faults.XXXXXX")" || exit 1
trap 'rm -rf "$fake"' EXIT

# The wrappers daw.sh finds first in PATH. A step is the program and the
# session it works on; its fault, drawn from the seed and the step's name and
# home (reference or plug-in run), is made on the step's first run in that
# home only: none (half of the steps), an abort after the work, SIGSEGV
# before it, or wrong levels (renders).
for tool in lua export; do
    real="$lua_tool"; [ "$tool" = export ] && real="$export_tool"
    cat >"$fake/$ardour_name-$tool" <<WRAPPER
#!/usr/bin/env bash
tool=$tool real='$real' seed=$seed
WRAPPER
    cat >>"$fake/$ardour_name-$tool" <<'WRAPPER'
home="$(dirname "$HOME")"
if [ "$tool" = lua ]; then session="${ORBIX_DAW_SESSION_NAME:-}"; else session="${6:-}"; fi
step="$tool-$session"
[ -e "$home/fault-$step" ] && exec "$real" "$@"
: >"$home/fault-$step"
kinds=3; [ "$tool" = export ] && kinds=4
fault=$(( $(printf '%s' "$seed $step $(basename "$home")" | cksum | cut -d' ' -f1) % (2 * kinds - 2) ))
[ "$fault" -ge "$kinds" ] && fault=0
case "$fault" in
    0) exec "$real" "$@" ;;
    1) echo "fault put in: $step aborts after its work" >&2
       "$real" "$@"; echo "double free or corruption (out)" >&2; kill -ABRT $$ ;;
    2) echo "fault put in: $step is killed by SIGSEGV" >&2; kill -SEGV $$ ;;
    3) echo "fault put in: $step writes wrong levels" >&2
       "$real" "$@" || exit
       sox -n -b 32 -e floating-point -r 48000 -c 2 "$4" synth 0.5 sine 300 vol 0.9 ;;
esac
WRAPPER
    chmod +x "$fake/$ardour_name-$tool"
done

PATH="$fake:$PATH" bash "$here/daw.sh" "$1"
