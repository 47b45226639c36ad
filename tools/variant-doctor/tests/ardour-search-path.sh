#!/usr/bin/env bash
# Which folders Ardour scans, as Ardour's own discovery (ardour-discover, built
# for the DAW tests) does it and as variant-doctor says it, in a home of each
# case's own holding the main plug-in and Orbix (SC).vst in ~/.vst:
#   home-vst         nothing set: Ardour's own folders leave out ~/.vst
#   lxvst-path       LXVST_PATH=~/.vst
#   config-wins      LXVST_PATH=~/.vst, but Ardour's config names another folder
#   config-tilde     Ardour's config names "~/.vst"
#   main-blacklisted LXVST_PATH=~/.vst and the main plug-in in Ardour's blacklist
# Ardour scanned the variant when its cache holds a record of the variant's
# executable; the doctor's Ardour verdict must be "loads" exactly then, and
# "not scanned" otherwise.
#
#   ardour-search-path.sh <variant-doctor> <ardour-discover> <stage folder>
#
# Exit status: 0 pass, 1 fail, 77 Ardour or ardour-discover missing (skipped).
set -uo pipefail

# Usage: the comment above, however long it grows.
[ $# -eq 3 ] || { awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$0" >&2; exit 2; }
doctor="$1" discover="$2" stage="$3"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../../../tests/daw/ardour-env.sh
. "$here/../../../tests/daw/ardour-env.sh"
[ -x "$discover" ] || { echo "SKIP: $discover is not built (needs Debian's ardour)"; exit 77; }
command -v timeout >/dev/null || { echo "FAIL: timeout (coreutils) is needed"; exit 1; }
exe_folder="${ORBIX_EXECUTABLE_FOLDER:?is not set}"
exe_suffix="${ORBIX_EXECUTABLE_SUFFIX-}"

work="$(mktemp -d "${TMPDIR:-/tmp}/orbix-doctor-search.XXXXXX")" || exit 1
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

config() {
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<Ardour version="7003">\n  <Config>\n'
    printf '    <Option name="plugin-path-lxvst" value="%s"/>\n' "$1"
    printf '  </Config>\n</Ardour>\n'
}

# run <case> <expected verdict> [NAME=value...]: sets up the case's home, runs
# Ardour's discovery and the doctor there with the settings given.
run() {
    local name="$1" expected="$2"; shift 2
    local home="$work/$name"
    local vst="$home/home/.vst"
    mkdir -p "$vst" "$home/home" "$home/cache" "$home/config/$ardour_name" "$home/data" "$home/other"
    cp -R "$stage/Orbix.vst" "$stage/Orbix (SC).vst" "$vst/"
    # Ardour blacklists a file modified within the second of its scan.
    find "$vst" -exec touch -h -d '2001-01-01 00:00:00' {} +
    case "$name" in
        config-wins) config "$home/other" >"$home/config/$ardour_name/config" ;;
        config-tilde) config "~/.vst" >"$home/config/$ardour_name/config" ;;
        main-blacklisted)
            mkdir -p "$home/cache/$ardour_name"
            printf '%s\n' "$vst/Orbix.vst/$exe_folder/Orbix$exe_suffix" >"$home/cache/$ardour_name/vst2_x64_blacklist.txt" ;;
    esac
    local settings=(HOME="$home/home" XDG_CACHE_HOME="$home/cache" XDG_CONFIG_HOME="$home/config"
                    XDG_DATA_HOME="$home/data" "$@")
    set_ardour_env "${LD_LIBRARY_PATH-}"
    env -u LXVST_PATH -u LXVST_PLUGINS "${settings[@]}" "${ardour_env[@]}" \
        timeout 60 "$discover" >"$home/discover.out" 2>&1 </dev/null
    [ $? -ne 124 ] || fail "$name: Ardour's discovery timed out"
    local variant="$vst/Orbix (SC).vst/$exe_folder/Orbix (SC)$exe_suffix" scanned=no
    grep -qsF "binary=\"$variant\"" "$home/cache/$ardour_name/vst/"*.v2i && scanned=yes
    local report
    report="$(env -u LXVST_PATH -u LXVST_PLUGINS -u VST2_PATH -u VST_PATH "${settings[@]}" \
        timeout 60 "$doctor" "$vst/Orbix (SC).vst" 2>&1)"
    local verdict
    verdict="$(printf '%s\n' "$report" | grep -F '  → Ardour: ')"
    case "$expected" in
        loads) [ "$scanned" = yes ] || fail "$name: Ardour did not scan the variant"
               [ "$verdict" = "  → Ardour: loads" ] || fail "$name: the doctor says \"$verdict\", Ardour loads it" ;;
        not-scanned) [ "$scanned" = no ] || fail "$name: Ardour scanned the variant"
               case "$verdict" in "  → Ardour: not scanned: "*) ;;
                   *) fail "$name: the doctor says \"$verdict\", Ardour does not scan it" ;; esac ;;
    esac
    if [ "$name" = main-blacklisted ]; then
        printf '%s\n' "$report" | grep -qF "  ⚠ Ardour blacklist: " || fail "$name: no warning for the main plug-in"
    fi
    [ "$failures" -eq 0 ] || printf '%s\n' "$report"
}

run home-vst not-scanned
run lxvst-path loads LXVST_PATH="$work/lxvst-path/home/.vst"
run config-wins not-scanned LXVST_PATH="$work/config-wins/home/.vst"
run config-tilde loads
run main-blacklisted loads LXVST_PATH="$work/main-blacklisted/home/.vst"

[ "$failures" -eq 0 ] || exit 1
echo "PASS: variant-doctor says which folders Ardour scans"
