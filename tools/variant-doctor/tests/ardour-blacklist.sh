#!/usr/bin/env bash
# What Ardour itself writes into its blacklist, read by variant-doctor: Ardour's
# own discovery (ardour-discover, built for the DAW tests) scans
#   alone   a variant without its main plug-in, which is installed afterwards;
#   linked  a variant linked in from a folder without the main plug-in,
#           beside which the main plug-in is;
# and the doctor must name Ardour's entry in both (Ardour lists the linked one
# by its resolved path), and in the second also the resolved path.
#
#   ardour-blacklist.sh <variant-doctor> <ardour-discover> <stage folder>
#
# Exit status: 0 pass, 1 fail, 77 Ardour or ardour-discover missing (skipped).
set -uo pipefail

[ $# -eq 3 ] || {
    cat >&2 <<'EOF'
Usage: ardour-blacklist.sh <variant-doctor> <ardour-discover> <stage folder>

Ardour's own discovery scans a variant without its main plug-in (installed
afterwards) and a variant linked in from a folder without the main plug-in;
variant-doctor must name Ardour's blacklist entry for both.
Environment: ORBIX_EXECUTABLE_FOLDER and ORBIX_EXECUTABLE_SUFFIX (where a bundle
keeps its executable), ORBIX_ARDOUR_DIR, ORBIX_ARDOUR_DATA, ORBIX_ARDOUR_CONFIG (Ardour's
folders, as for the DAW tests).
Exit status: 0 pass, 1 fail, 2 usage, 77 Ardour or ardour-discover missing (skipped).
EOF
    exit 2
}
doctor="$1" discover="$2" stage="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../../../tests/daw/ardour-env.sh
. "$here/../../../tests/daw/ardour-env.sh"
[ -x "$discover" ] || { echo "SKIP: $discover is not built (needs Debian's ardour)"; exit 77; }
command -v timeout >/dev/null || { echo "FAIL: timeout (coreutils) is needed"; exit 1; }

# Where a bundle keeps its executable, from the build (its test sets them).
exe_folder="${ORBIX_EXECUTABLE_FOLDER:?is not set}"
exe_suffix="${ORBIX_EXECUTABLE_SUFFIX-}"

work="$(mktemp -d "${TMPDIR:-/tmp}/orbix-doctor-ardour.XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# scan <case folder> <plug-in folder>: Ardour's discovery in a home of its own.
scan() {
    # Ardour blacklists a file modified within the second of its scan.
    find "$1" -exec touch -h -d '2001-01-01 00:00:00' {} +
    in_ardour_home "$1" "$2" 60 "$1/discover.out" "$discover"
    [ $? -ne 124 ] || fail "Ardour's discovery timed out: $(cat "$1/discover.out")"
}

# check <case folder> <bundle> <line>...: the doctor's report of <bundle>
# holds each line's start; it exits 1.
check() {
    local home="$1" bundle="$2"; shift 2
    local report status
    report="$(XDG_CACHE_HOME="$home/cache" XDG_DATA_HOME="$home/data" timeout 60 "$doctor" --verbose "$bundle" 2>&1)"
    status=$?
    [ "$status" -eq 1 ] || fail "variant-doctor exited with $status"
    for line in "$@"; do
        printf '%s\n' "$report" | grep -qF -- "$line" || fail "no line \"$line\""
    done
    [ "$failures" -eq 0 ] || printf '%s\n---- Ardour'"'"'s blacklist:\n%s\n' "$report" \
        "$(cat "$home/cache/$ardour_name/vst2_x64_blacklist.txt" 2>/dev/null)"
}

alone="$work/alone"
mkdir -p "$alone/VST"
cp -R "$stage/Orbix (SC).vst" "$alone/VST/"
scan "$alone" "$alone/VST"
cp -R "$stage/Orbix.vst" "$alone/VST/"
check "$alone" "$alone/VST/Orbix (SC).vst" \
    "  ✓ main plug-in: $alone/VST/Orbix.vst exports VERerezaVuze" \
    "  ✗ Ardour blacklist: $alone/cache/$ardour_name/vst2_x64_blacklist.txt lists \"$alone/VST/Orbix (SC).vst/$exe_folder/Orbix (SC)$exe_suffix\""

linked="$work/linked"
mkdir -p "$linked/VST" "$linked/elsewhere"
cp -R "$stage/Orbix.vst" "$linked/VST/"
cp -R "$stage/Orbix (SC).vst" "$linked/elsewhere/"
ln -s "$linked/elsewhere/Orbix (SC).vst" "$linked/VST/Orbix (SC).vst"
scan "$linked" "$linked/VST"
check "$linked" "$linked/VST/Orbix (SC).vst" \
    "  ✗ resolved path: resolves to $linked/elsewhere/Orbix (SC).vst;" \
    "  ✗ Ardour blacklist: $linked/cache/$ardour_name/vst2_x64_blacklist.txt lists \"$linked/elsewhere/Orbix (SC).vst/$exe_folder/Orbix (SC)$exe_suffix\""

[ "$failures" -eq 0 ] || exit 1
echo "PASS: variant-doctor names what Ardour blacklisted"
