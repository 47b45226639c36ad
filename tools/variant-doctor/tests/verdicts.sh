#!/usr/bin/env bash
# The doctor's verdicts against what the hosts do, over one table of installs.
#
#   verdicts.sh <variant-doctor> <ardour-discover> <entry-child> <stage folder> <fixture folder>
#   verdicts.sh --macos <variant-doctor> <stage folder of Mach-O bundles>
#
# Each row sets up an install in a home of its own (HOME and the XDG folders in
# a scratch folder) from copies of the staged bundles, then
#   - runs variant-doctor over it, without and with --load, before any host has
#     touched the home;
#   - runs Ardour's own plug-in discovery (ardour-discover, linked against
#     Debian's libardour; it reads Ardour's config as Ardour does and runs
#     ardour-vst-scanner on every file it finds) and reads its scan log: an
#     entry with result 0 is a plug-in Ardour lists (loads), any other result
#     a failure (will fail), no entry a file Ardour's discovery never reached
#     (not scanned);
#   - runs Qtractor's scanner (qtractor_plugin_scan) over the files Qtractor's
#     discovery would hand it: Qtractor walks its VST 2 folders only in its
#     window, so the folders are read here as Qtractor reads them (Vst2Paths in
#     Qtractor.conf, else VST2_PATH, LXVST_PATH and VST_PATH with their
#     defaults), every *.so below them, hidden entries left out, its blacklist's
#     files skipped (will fail: blacklisted); a record is loads, "plugin file
#     error." will fail, a file outside the folders not scanned;
#   - runs MusE's scanner (muse_plugin_scan) on each file MusE's discovery
#     would hand it: the folders are read as MusE reads them at its first start
#     (LXVST_PATH, else VST_PATH, else its own folders, ~/.vst among them),
#     every *.so below them; while MusE keeps to its caches (every file found
#     has an entry with its time, every entry a file), a file in its cache of
#     failed scans (unknown_plugins.scan) is not scanned again (will fail); a
#     record of a VST plug-in (type 16) is loads, any other will fail, a file
#     outside the folders not scanned;
#   - loads each bundle's executable with entry-child, a host of a few lines
#     (dlopen, VSTPluginMain, the version query), in a child process.
# and checks, for every bundle the row names: the doctor reports exactly those
# bundles; its verdict for each host ("→ Ardour: …", "→ Qtractor: …", "→ MusE: …") is the
# host's outcome (loads, will fail, not scanned) in both runs; --load's "load"
# line is ✓ exactly when entry-child got an effect; it exits 0 exactly when
# every host loads every bundle of the row, 1 otherwise; its summary counts,
# per host, what its verdict lines say; a folder given that holds the main
# plug-in reports it too, as a bundle of the row; and where the row says so,
# its report holds a given line (a hint no host can judge), or never a given
# text (nothing of macOS for a Linux bundle). The run without --load is the
# short report, the one with --load also --verbose.
#
# A row "<mistake>_hint_followed" sets up the install of the row <mistake>,
# asks the doctor, checks that its hint is the one given, does what it says
# and leaves the result to the doctor and the hosts as any row.
#
# No macOS host runs here: with --macos, the rows of Mach-O bundles (the macOS
# cross-build's stage) each state the verdict the doctor must give for macOS
# hosts and why, and the exit status that follows from it.
#
# Environment:
#   ORBIX_EXECUTABLE_FOLDER, ORBIX_EXECUTABLE_SUFFIX  a bundle's executable: <bundle>/<folder>/<name><suffix>
#   ORBIX_QTRACTOR_SCANNER  Qtractor's scanner (default: Debian's path)
#   ORBIX_MUSE_SCANNER      MusE's scanner (default: Debian's path)
#   ORBIX_ARDOUR_DIR, …     Ardour's folders (tests/daw/ardour-env.sh)
#   ORBIX_VERDICT_ROWS      the rows to run, blank-separated (default: all)
#   ORBIX_VERDICT_JOBS      rows run at once (default 4)
#   ORBIX_VERDICT_KEEP      set: keep the scratch folder and print where it is
#
# Exit status: 0 every row agrees, 1 a row disagrees, 77 a host is not installed
# and every row agrees for the rest (with --macos: the doctor is not built).
set -uo pipefail

# Usage: the comment above, however long it grows.
usage() { awk 'NR == 1 { next } !/^#/ { exit } { sub(/^# ?/, ""); print }' "$0" >&2; exit 2; }
# Absolute, as the rows run programs from other folders.
if [ "${1:-}" = --macos ]; then
    [ $# -eq 3 ] || usage
    platform=macos doctor="$(realpath -m -- "$2")" stage="$(realpath -m -- "$3")"
    discover="" entry_child="" fixtures=""
else
    [ $# -eq 5 ] || usage
    platform=linux doctor="$(realpath -m -- "$1")" discover="$(realpath -m -- "$2")"
    entry_child="$(realpath -m -- "$3")" stage="$(realpath -m -- "$4")" fixtures="$(realpath -m -- "$5")"
fi
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
# shellcheck source-path=SCRIPTDIR source=../../../tests/daw/ardour-env.sh
. "$here/../../../tests/daw/ardour-env.sh"

exe_folder="${ORBIX_EXECUTABLE_FOLDER:?is not set}"
exe_suffix="${ORBIX_EXECUTABLE_SUFFIX-}"
qtractor_scanner="${ORBIX_QTRACTOR_SCANNER:-/usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan}"
muse_scanner="${ORBIX_MUSE_SCANNER:-/usr/bin/muse_plugin_scan}"
jobs="${ORBIX_VERDICT_JOBS:-4}"
# The macOS rows take the doctor of another configuration, built for this
# machine: until it is built they are skipped, saying so.
if [ "$platform" = macos ] && [ ! -x "$doctor" ]; then
    echo "SKIP: variant-doctor is not built at $doctor; build the configuration for this machine first" \
         "(cmake --workflow --preset gcc), then run this test again"
    exit 77
fi
for tool in "$doctor" ${entry_child:+"$entry_child"}; do
    [ -x "$tool" ] || { echo "FAIL: $tool is not built"; exit 1; }
done
command -v timeout >/dev/null || { echo "FAIL: timeout (coreutils) is needed"; exit 1; }

have_ardour=0 have_qtractor=0 have_muse=0
if [ "$platform" = linux ]; then
    have_ardour=1 have_qtractor=1 have_muse=1
    if [ ! -x "$discover" ] || [ ! -x "$ardour_dir/ardour-vst-scanner" ]; then
        have_ardour=0
        echo "SKIP (Ardour column): $discover or $ardour_dir/ardour-vst-scanner missing (apt-get install ardour)"
    fi
    if [ ! -x "$qtractor_scanner" ]; then
        have_qtractor=0
        echo "SKIP (Qtractor column): $qtractor_scanner missing (apt-get install --no-install-recommends qtractor)"
    fi
    if [ ! -x "$muse_scanner" ]; then
        have_muse=0
        echo "SKIP (MusE column): $muse_scanner missing (apt-get install --no-install-recommends muse)"
    fi
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/orbix-verdicts.XXXXXX")" || exit 1
work="$(cd "$work" && pwd -P)"
if [ -n "${ORBIX_VERDICT_KEEP:-}" ]; then
    echo "scratch folder kept: $work"
else
    trap 'rm -rf "$work"' EXIT
fi

# ---- Set-up helpers (run inside a row, with $r its folder) --------------------

# put <folder> <staged name>[=><directory name>]...: copies of staged bundles.
put() {
    local folder="$1" entry; shift
    mkdir -p "$folder"
    for entry in "$@"; do
        cp -R "$stage/${entry%%=>*}.vst" "$folder/${entry#*=>}.vst" || exit 1
    done
}

# bundle <bundle path> [<executable name>]: a bundle the doctor must report,
# with its executable's name (by default the name of the bundle).
bundle() {
    local name="${2:-$(basename "$1" .vst)}"
    printf '%s\t%s\n' "$1" "$1/$exe_folder/$name$exe_suffix" >>"$r/bundles"
}

# says <bundle path> <text>: the doctor's report of the bundle holds a line
# with this text, in both runs: what it says of a platform no host here runs
# (macOS), and hints the hosts cannot judge.
says() { printf '%s\t%s\n' "$1" "$2" >>"$r/says"; }

# never_says <bundle path> <text>: no line of the doctor's report of the bundle
# holds this text, in either run.
never_says() { printf '%s\t%s\n' "$1" "$2" >>"$r/never_says"; }

# doctor_args <argument>...: what the doctor is given.
doctor_args() { printf '%s\n' "$@" >>"$r/args"; }

# setenv NAME=value: an environment variable of the row's user.
setenv() { printf '%s\n' "$1" >>"$r/env"; }

# ardour_path <folder>...: Ardour's config names these as its VST 2 path, as
# Preferences › Plugins writes it.
ardour_path() {
    local IFS=:
    mkdir -p "$r/config/$ardour_name"
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<Ardour>\n  <Config>\n    <Option name="plugin-path-lxvst" value="%s"/>\n  </Config>\n</Ardour>\n' \
        "$*" >"$r/config/$ardour_name/config"
}

# qtractor_paths <folders>: Qtractor.conf names these as its VST 2 paths.
qtractor_paths() {
    mkdir -p "$r/config/rncbc.org"
    printf '[Plugins]\nVst2Paths=%s\n' "$1" >"$r/config/rncbc.org/Qtractor.conf"
}

# plist_set <bundle> <key> <value>: edits one string of a bundle's Info.plist.
plist_set() {
    local plist="$1/Contents/Info.plist"
    awk -v key="$2" -v value="$3" '
        pending { sub(/<string>[^<]*<\/string>/, "<string>" value "</string>"); pending = 0 }
        index($0, "<key>" key "</key>") { pending = 1 }
        { print }' "$plist" >"$plist.new" && mv "$plist.new" "$plist"
}

# long_folder <start>: a folder below <start> whose path is at least 1100 bytes.
long_folder() {
    local folder="$1"
    while [ "${#folder}" -lt 1100 ]; do folder="$folder/$(printf 'd%.0s' {1..60})"; done
    mkdir -p "$folder" && printf '%s' "$folder"
}

# ---- The table ------------------------------------------------------------------
# One function per row. Every row's user keeps plug-ins in ~/.vst, which Ardour's
# config lists as its VST 2 path unless the row says otherwise (Qtractor
# searches ~/.vst by default).
readonly kAll=("Orbix" "Orbix (SC Mono)" "Orbix (SC)" "Orbix (Mono)")

standard() {  # standard <staged names>...: ~/.vst with these, in Ardour's path
    vst="$r/home/.vst"
    put "$vst" "$@"
    ardour_path "$vst"
}
variants_of() {  # the three variants in ~/.vst, for the doctor
    local name
    for name in "Orbix (Mono)" "Orbix (SC Mono)" "Orbix (SC)"; do bundle "$vst/$name.vst"; done
}

row_good() {
    standard "${kAll[@]}"; doctor_args "$vst"; variants_of
}
row_plist_malformed() {
    standard "${kAll[@]}"
    sed -i 's#</dict>##' "$vst/Orbix (Mono).vst/Contents/Info.plist"
    doctor_args "$vst"; variants_of
}
row_plist_missing() {
    standard "${kAll[@]}"
    rm "$vst/Orbix (Mono).vst/Contents/Info.plist"
    doctor_args "$vst"; variants_of
}
row_identifier_entry_name() {
    standard Orbix "Orbix (SC)"
    plist_set "$vst/Orbix (SC).vst" CFBundleIdentifier VSTPluginMain
    doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"
}
row_identifier_x() {
    standard Orbix "Orbix (SC)"
    plist_set "$vst/Orbix (SC).vst" CFBundleIdentifier x
    doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"
}
# A bundle linked into ~/.vst from a folder that holds the main plug-in too,
# under a resolved path of 1024 bytes or more, or one that is not UTF-8.
row_link_long() {
    local target; target="$(long_folder "$r/long")"
    put "$target" Orbix "Orbix (SC)"
    standard Orbix
    ln -s "$target/Orbix (SC).vst" "$vst/Orbix (SC).vst"
    doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"
}
row_link_not_utf8() {
    local target="$r/caf"$'\xff'
    put "$target" Orbix "Orbix (SC)"
    standard Orbix
    ln -s "$target/Orbix (SC).vst" "$vst/Orbix (SC).vst"
    doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"
}
row_link_elsewhere() {
    put "$r/elsewhere" "Orbix (SC)"
    standard Orbix
    ln -s "$r/elsewhere/Orbix (SC).vst" "$vst/Orbix (SC).vst"
    doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"
}
row_path_long() {
    local folder; folder="$(long_folder "$r/long")"
    put "$folder" Orbix "Orbix (SC)"
    ardour_path "$folder"; setenv "VST_PATH=$folder"
    doctor_args "$folder"; bundle "$folder/Orbix (SC).vst"
}
# A folder in ~/.vst with a name that is not UTF-8 (hosts search below their
# folders; Ardour's config itself must be UTF-8, or Ardour does not start).
row_path_not_utf8() {
    standard
    local folder="$vst/caf"$'\xff'
    put "$folder" Orbix "Orbix (SC)"
    doctor_args "$folder"; bundle "$folder/Orbix (SC).vst"
}
# Search paths: Ardour never set up, so its defaults, which leave out ~/.vst.
row_ardour_default_path() {
    vst="$r/home/.vst"; put "$vst" "${kAll[@]}"
    doctor_args "$vst"; variants_of
}
# Ardour's first start with LXVST_PATH; Qtractor then reads LXVST_PATH in place
# of its default for it, and VST_PATH's default still has ~/.vst.
row_ardour_first_start_lxvst_path() {
    vst="$r/home/.vst"; put "$vst" "${kAll[@]}"
    setenv "LXVST_PATH=$vst"
    doctor_args "$vst"; variants_of
}
# Ardour's config lists another folder; LXVST_PATH no longer counts.
row_ardour_config_elsewhere() {
    vst="$r/home/.vst"; put "$vst" "${kAll[@]}"
    ardour_path "$r/elsewhere"; setenv "LXVST_PATH=$vst"
    doctor_args "$vst"; variants_of
}
row_qtractor_conf_elsewhere() {
    standard "${kAll[@]}"; qtractor_paths "$r/elsewhere"
    doctor_args "$vst"; variants_of
}
# A folder typed with "~" in Preferences › Plugins, which Ardour expands.
row_ardour_config_tilde() {
    vst="$r/home/.vst"; put "$vst" "${kAll[@]}"
    # shellcheck disable=SC2088  # the "~" is for Ardour to expand
    ardour_path "~/.vst"
    doctor_args "$vst"; variants_of
}
# Options › Plugins keeps a list, which QSettings writes as "a, b".
row_qtractor_conf_two_folders() {
    standard "${kAll[@]}"; qtractor_paths "$r/elsewhere, $vst"
    doctor_args "$vst"; variants_of
}
row_qtractor_vst_path_elsewhere() {
    standard "${kAll[@]}"; setenv "VST_PATH=$r/elsewhere"
    doctor_args "$vst"; variants_of
}
row_vst2_path() {
    vst="$r/plugins"; put "$vst" "${kAll[@]}"
    setenv "VST2_PATH=$vst"
    doctor_args "$vst"; variants_of
}
row_main_missing() {
    standard "Orbix (SC)"; doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"
}
row_main_plist_missing() {
    standard Orbix "Orbix (SC)"
    rm "$vst/Orbix.vst/Contents/Info.plist"
    doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"
}
row_main_without_entry() {
    standard Orbix "Orbix (SC)"
    cp "$fixtures/NotTheMain.so" "$vst/Orbix.vst/$exe_folder/Orbix$exe_suffix"
    doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"
}
row_main_library_missing() {
    standard Orbix "Orbix (SC)"
    cp "$fixtures/needs_gone/Orbix.so" "$vst/Orbix.vst/$exe_folder/Orbix$exe_suffix"
    doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"
}
# The main plug-in's library found through the user's LD_LIBRARY_PATH, which
# the hosts inherit (Ardour's launcher puts its own folder before it).
row_main_library_on_ld_library_path() {
    standard Orbix "Orbix (SC)"
    cp "$fixtures/needs_gone/Orbix.so" "$vst/Orbix.vst/$exe_folder/Orbix$exe_suffix"
    setenv "LD_LIBRARY_PATH=$fixtures/lib"
    doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"
}
# Renamed so that the tag gives flags 0: it presents the main plug-in itself,
# with its unique ID. Ardour scans it first and blacklists the main plug-in
# for the clash.
row_renamed_flags_0() {
    standard Orbix "Orbix (SC)=>Orbix (Stereo)"
    doctor_args "$vst" "$vst/Orbix.vst"; bundle "$vst/Orbix (Stereo).vst" "Orbix (SC)"; bundle "$vst/Orbix.vst"
    says "$vst/Orbix (Stereo).vst" "VST-ID conflicts"
}
row_renamed_other_variant() {
    standard Orbix "Orbix (SC Mono)=>Orbix (Mono)"
    doctor_args "$vst"; bundle "$vst/Orbix (Mono).vst" "Orbix (SC Mono)"
}
# A copy renamed to another tag beside the original: the same identifier, other
# flags and so another unique ID. On macOS either may be handed the other's
# folder (no host here judges that).
row_renamed_copy_other_tag() {
    standard Orbix "Orbix (SC)" "Orbix (SC)=>Orbix (Mono)"
    doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"; bundle "$vst/Orbix (Mono).vst" "Orbix (SC)"
}
# A copy renamed to a tag of the same flags, whose path sorts before the
# original's: Ardour keeps the copy and blacklists the original.
row_renamed_copy_same_flags() {
    standard Orbix "Orbix (SC)" "Orbix (SC)=>Orbix (SC )"
    doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"; bundle "$vst/Orbix (SC ).vst" "Orbix (SC)"
}
row_renamed_untagged() {
    standard Orbix "Orbix (SC)=>OrbixSC"
    doctor_args "$vst/OrbixSC.vst"; bundle "$vst/OrbixSC.vst" "Orbix (SC)"
}
# Two whole copies, both searched: Ardour keeps the copy it scans first and
# blacklists the other for its unique ID. On macOS the platform finds a bundle
# by its identifier, so a copy may be handed the other one's folder.
row_duplicates() {
    standard "${kAll[@]}"
    put "$r/more" Orbix "Orbix (SC)"
    ardour_path "$vst" "$r/more"; setenv "VST_PATH=$vst:$r/more"
    doctor_args "$vst" "$r/more"; variants_of; bundle "$r/more/Orbix (SC).vst"
    # No macOS host loads a Linux bundle.
    never_says "$vst/Orbix (SC).vst" "macOS"
    never_says "$r/more/Orbix (SC).vst" "macOS"
}
# The same with the other folder first in both hosts' paths: Ardour still keeps
# the copy whose path sorts first, whatever the order of its folders.
row_duplicates_path_order() {
    standard "${kAll[@]}"
    put "$r/more" Orbix "Orbix (SC)"
    ardour_path "$r/more" "$vst"; setenv "VST_PATH=$r/more:$vst"
    doctor_args "$r/more" "$vst"; variants_of; bundle "$r/more/Orbix (SC).vst"
}
# Linux hosts load the .so by its path; macOS's bundle loader takes the
# executable Info.plist names, which is not in the bundle.
row_own_executable_edited() {
    standard Orbix "Orbix (SC)"
    plist_set "$vst/Orbix (SC).vst" CFBundleExecutable "Orbix (Mono)"
    doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"
    never_says "$vst/Orbix (SC).vst" "macOS"
}
row_file_manager_copy() {
    standard Orbix "Orbix (SC)" "Orbix (SC)=>Orbix (SC) copy"
    doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"; bundle "$vst/Orbix (SC) copy.vst" "Orbix (SC)"
    says "$vst/Orbix (SC) copy.vst" "  ✗ main path: \"Orbix (SC) copy.vst\" looks like a copy of \"Orbix (SC).vst\""
}
row_main_given() {
    standard "${kAll[@]}"; doctor_args "$vst/Orbix.vst"; bundle "$vst/Orbix.vst"
    says "$vst/Orbix.vst" "  ✓ main plug-in: \"Orbix.vst\" is the main plug-in, not a variant"
}
# A host that loads the variant by a relative name, in a process without /proc.
row_relative_without_proc() {
    standard "${kAll[@]}"; doctor_args "$vst/Orbix (SC).vst"; bundle "$vst/Orbix (SC).vst"
    echo relative-without-proc >"$r/dlopen-mode"
}
row_executable_given() {
    standard "${kAll[@]}"
    doctor_args "$vst/Orbix (SC).vst/$exe_folder/Orbix (SC)$exe_suffix"; bundle "$vst/Orbix (SC).vst"
}
row_ardour_blacklisted() {
    standard "${kAll[@]}"
    mkdir -p "$r/cache/$ardour_name"
    printf '%s\n' "$vst/Orbix (SC).vst/$exe_folder/Orbix (SC)$exe_suffix" >"$r/cache/$ardour_name/vst2_x64_blacklist.txt"
    doctor_args "$vst"; variants_of
}
row_qtractor_blacklisted() {
    standard "${kAll[@]}"
    mkdir -p "$r/data/Qtractor"
    printf '%s\n' "$vst/Orbix (SC).vst/$exe_folder/Orbix (SC)$exe_suffix" >"$r/data/Qtractor/qtractor_plugin_blacklist.data"
    doctor_args "$vst"; variants_of
}
# MusE's caches as MusE writes them, every file with its time (the rows' files
# all carry 2001-01-01 00:00:00 UTC, 978307200000 ms): the SC variant in the
# cache of failed scans, the others in that of plug-ins found, but for those
# named in the arguments (muse_caches <left out>...), as if installed since.
muse_caches() {
    standard "${kAll[@]}"
    local scanner="$r/cache/MusE/MusE/scanner" name entry
    mkdir -p "$scanner"
    entry() {
        printf '  <plugin file="%s" label="">\n    <filetime>978307200000</filetime>\n    <type>%s</type>\n    </plugin>\n' \
            "$vst/$1.vst/$exe_folder/$1$exe_suffix" "$2"
    }
    { echo '<?xml version="1.0"?>'; echo '<muse version="3.3">'; entry "Orbix (SC)" 32768; echo '  </muse>'; } \
        >"$scanner/unknown_plugins.scan"
    {
        echo '<?xml version="1.0"?>'; echo '<muse version="3.3">'
        for name in "Orbix" "Orbix (SC Mono)" "Orbix (Mono)"; do
            case " $* " in *" $name "*) continue ;; esac
            entry "$name" 16
        done
        echo '  </muse>'
    } >"$scanner/linux_vst_plugins.scan"
    doctor_args "$vst"; variants_of
}
row_muse_cached() { muse_caches; }
row_muse_cached_main_new() { muse_caches Orbix; }

# Ardour's blacklist as Ardour reads it: the executable's path followed by a
# line feed, anywhere in the file. ardour_blacklist <printf format> writes it,
# %s standing for the variant's executable.
ardour_blacklist() {
    standard "${kAll[@]}"
    mkdir -p "$r/cache/$ardour_name"
    # shellcheck disable=SC2059  # the format is the row's
    printf "$1" "$vst/Orbix (SC).vst/$exe_folder/Orbix (SC)$exe_suffix" >"$r/cache/$ardour_name/vst2_x64_blacklist.txt"
    doctor_args "$vst"; variants_of
}
row_ardour_blacklist_longer_line() { ardour_blacklist '/a.so\n/backup%s\n'; }
row_ardour_blacklist_after_nul() { ardour_blacklist 'x\0%s\n'; }
row_ardour_blacklist_last_line_unended() { ardour_blacklist '/a.so\n%s'; }
row_ardour_blacklist_crlf() { ardour_blacklist '%s\r\n'; }
row_ardour_blacklist_untidy() {
    standard "${kAll[@]}"
    mkdir -p "$r/cache/$ardour_name"
    local tail="Orbix (SC).vst/$exe_folder/Orbix (SC)$exe_suffix"
    printf '%s\n' "${vst%/*}//.vst/$tail" "$vst/./$tail" "$vst/../.vst/$tail" >"$r/cache/$ardour_name/vst2_x64_blacklist.txt"
    doctor_args "$vst"; variants_of
}
row_ardour_blacklist_linked_folder() {
    standard "${kAll[@]}"
    mkdir -p "$r/cache/$ardour_name"
    ln -s "$vst" "$r/home/plugins-link"
    printf '%s\n' "$r/home/plugins-link/Orbix (SC).vst/$exe_folder/Orbix (SC)$exe_suffix" \
        >"$r/cache/$ardour_name/vst2_x64_blacklist.txt"
    doctor_args "$vst"; variants_of
}
# The variants load the main plug-in themselves; the main plug-in itself is
# left out of each host.
row_main_blacklisted() {
    standard "${kAll[@]}"
    mkdir -p "$r/cache/$ardour_name" "$r/data/Qtractor"
    printf '%s\n' "$vst/Orbix.vst/$exe_folder/Orbix$exe_suffix" >"$r/cache/$ardour_name/vst2_x64_blacklist.txt"
    printf '%s\n' "$vst/Orbix.vst/$exe_folder/Orbix$exe_suffix" >"$r/data/Qtractor/qtractor_plugin_blacklist.data"
    doctor_args "$vst" "$vst/Orbix.vst"; variants_of; bundle "$vst/Orbix.vst"
}

# ---- Mistakes a new user makes, and their hints followed ----------------------------
# Each mistake is a row of its own; its "_hint_followed" row sets up the same
# install, asks the doctor, checks the hint is the one a user can follow, does
# what it says and leaves the result to the doctor and the hosts, which must
# then load every bundle.

# hint_of <bundle path> <label>: the hint under the bundle's <label> line in
# the doctor's report of the row as set up so far.
hint_of() {
    local -a args
    mapfile -t args <"$r/args"
    in_row timeout 120 "$doctor" "${args[@]}" >"$r/before.out" 2>&1
    section_of "$r/before.out" "$1" | LC_ALL=C awk -v label="$2" '
        found && index($0, "      hint: ") == 1 { print substr($0, length("      hint: ") + 1); exit }
        { found = index($0, "      ") != 1 && index($0, " " label ": ") > 0 }'
}

# follow <bundle path> <label> <hint>: the doctor's hint for the bundle's
# <label> line is <hint>; the row then does what it says (the test fails
# when the hint is another).
follow() {
    local got; got="$(hint_of "$1" "$2")"
    if [ "$got" != "$3" ]; then
        echo "the doctor's hint for $2 of $1 is \"$got\", not \"$3\"" >&2
        exit 1
    fi
    printf '%s\t%s\n' "$1" "$3" >>"$r/followed"
}

# A variant in a subfolder of ~/.vst, the main plug-in in ~/.vst: the hint is
# to move the variant beside the main plug-in, not to copy the main plug-in.
row_mistake_subfolder() {
    standard Orbix
    put "$vst/Orbix extras" "Orbix (SC)"
    doctor_args "$vst"; bundle "$vst/Orbix extras/Orbix (SC).vst"
    says "$vst/Orbix extras/Orbix (SC).vst" "      hint: move this variant into $vst, beside the main plug-in"
    never_says "$vst/Orbix extras/Orbix (SC).vst" "install the main plug-in"
}
row_mistake_subfolder_hint_followed() {
    standard Orbix
    put "$vst/Orbix extras" "Orbix (SC)"
    doctor_args "$vst"
    follow "$vst/Orbix extras/Orbix (SC).vst" "main plug-in" \
        "move this variant into $vst, beside the main plug-in \"Orbix.vst\" there (do not copy the main plug-in here: hosts that find two copies keep one)"
    mv "$vst/Orbix extras/Orbix (SC).vst" "$vst/" && rmdir "$vst/Orbix extras" || exit 1
    bundle "$vst/Orbix (SC).vst"
}
# What the old hint led to: a second copy of the main plug-in in the
# subfolder. Ardour scans "Orbix extras/…" first (" " sorts before ".") and
# blacklists ~/.vst/Orbix.vst for its unique ID.
row_mistake_subfolder_main_copied() {
    standard Orbix
    put "$vst/Orbix extras" Orbix "Orbix (SC)"
    doctor_args "$vst"; bundle "$vst/Orbix extras/Orbix (SC).vst"
    says "$vst/Orbix.vst" "VST-ID conflicts"
}
row_mistake_subfolder_main_copied_hint_followed() {
    standard Orbix
    put "$vst/Orbix extras" Orbix "Orbix (SC)"
    doctor_args "$vst"
    follow "$vst/Orbix.vst" duplicates \
        "keep one copy of the main plug-in, with every variant beside it, and remove the other, then remove this one's line from Ardour's blacklist"
    rm -rf "$vst/Orbix extras/Orbix.vst" && mv "$vst/Orbix extras/Orbix (SC).vst" "$vst/" || exit 1
    bundle "$vst/Orbix (SC).vst"
}
# A file manager's copy: no hint is built on the main path its name gives.
row_mistake_copy_2() {
    standard Orbix "Orbix (SC)" "Orbix (SC)=>Orbix (SC) 2"
    doctor_args "$vst"; bundle "$vst/Orbix (SC).vst"; bundle "$vst/Orbix (SC) 2.vst" "Orbix (SC)"
    says "$vst/Orbix (SC) 2.vst" "  ✗ main path: \"Orbix (SC) 2.vst\" looks like a copy of \"Orbix (SC).vst\""
    never_says "$vst/Orbix (SC) 2.vst" "install the main plug-in"
}
row_mistake_copy_2_hint_followed() {
    standard Orbix "Orbix (SC)" "Orbix (SC)=>Orbix (SC) 2"
    doctor_args "$vst"
    follow "$vst/Orbix (SC) 2.vst" "main path" \
        "rename it to \"Orbix (SC).vst\" or remove it; keep one copy beside the main plug-in"
    rm -rf "$vst/Orbix (SC) 2.vst" || exit 1
    bundle "$vst/Orbix (SC).vst"
}
# Renamed so that its tag gives flags 0, the folder given: the main plug-in's
# verdict is part of the report, and Ardour drops it.
variants_of_stereo() {
    local name
    for name in "Orbix (Mono)" "Orbix (SC Mono)"; do bundle "$vst/$name.vst"; done
}
row_mistake_renamed_stereo() {
    standard "${kAll[@]}"
    mv "$vst/Orbix (SC).vst" "$vst/Orbix (Stereo).vst"
    doctor_args "$vst"; variants_of_stereo; bundle "$vst/Orbix (Stereo).vst" "Orbix (SC)"
}
row_mistake_renamed_stereo_hint_followed() {
    standard "${kAll[@]}"
    mv "$vst/Orbix (SC).vst" "$vst/Orbix (Stereo).vst"
    doctor_args "$vst"
    follow "$vst/Orbix.vst" duplicates \
        "rename \"Orbix (Stereo).vst\" back to \"Orbix (SC).vst\", then remove this plug-in's line from Ardour's blacklist"
    mv "$vst/Orbix (Stereo).vst" "$vst/Orbix (SC).vst" || exit 1
    variants_of
}
# A folder outside Ardour's search path (Ardour never set up): Ardour does not
# scan it, Qtractor loads it, and the summary says so per host.
row_mistake_outside_ardour_path_hint_followed() {
    vst="$r/home/.vst"; put "$vst" "${kAll[@]}"
    doctor_args "$vst"
    follow "$vst/Orbix (SC).vst" "Ardour search path" \
        "add it in Ardour's Preferences › Plugins › VST, \"Linux VST2 Path\" (plugin-path-lxvst in $r/config/$ardour_name/config), then rescan, or start Ardour for the first time with LXVST_PATH set to it"
    ardour_path "$vst"
    variants_of
}

# Mach-O bundles: what macOS does, which no host here can show.
# macos_bundle <bundle path> <verdict> <why>: the doctor's "→ macOS hosts:"
# verdict of the bundle.
macos_bundle() { printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$r/macos"; }

row_macos_good() {
    vst="$r/home/Library/Audio/Plug-Ins/VST"; put "$vst" "${kAll[@]}"
    doctor_args "$vst"
    local name
    for name in "Orbix (Mono)" "Orbix (SC Mono)" "Orbix (SC)"; do
        macos_bundle "$vst/$name.vst" loads "each variant finds itself by its identifier and the main plug-in beside it"
    done
    macos_bundle "$vst/Orbix.vst" loads "the main plug-in, reported with the variants of its folder, is sound"
}
row_macos_main_binary_plist() {
    vst="$r/home/Library/Audio/Plug-Ins/VST"; put "$vst" Orbix "Orbix (SC)"
    plistutil -i "$vst/Orbix.vst/Contents/Info.plist" -o "$vst/Orbix.vst/Contents/Info.plist.bin" -f bin &&
        mv "$vst/Orbix.vst/Contents/Info.plist.bin" "$vst/Orbix.vst/Contents/Info.plist" || exit 1
    doctor_args "$vst/Orbix (SC).vst"
    macos_bundle "$vst/Orbix (SC).vst" loads "CFBundle reads binary property lists"
}
row_macos_duplicates() {
    vst="$r/home/Library/Audio/Plug-Ins/VST"; put "$vst" Orbix "Orbix (SC)"
    put "$r/more" Orbix "Orbix (SC)"
    doctor_args "$vst" "$r/more"
    local why="the platform finds a bundle by its identifier and may hand either copy the other one's folder"
    macos_bundle "$vst/Orbix (SC).vst" "will fail" "$why"
    macos_bundle "$r/more/Orbix (SC).vst" "will fail" "$why"
    # Each variant opens its main plug-in by its path, not by its identifier.
    macos_bundle "$vst/Orbix.vst" loads "each copy of the main plug-in, reported with its folder's variants, is sound"
    macos_bundle "$r/more/Orbix.vst" loads "each copy of the main plug-in, reported with its folder's variants, is sound"
}
row_macos_own_executable_edited() {
    vst="$r/home/Library/Audio/Plug-Ins/VST"; put "$vst" Orbix "Orbix (SC)"
    plist_set "$vst/Orbix (SC).vst" CFBundleExecutable "Orbix (Mono)"
    doctor_args "$vst/Orbix (SC).vst"
    macos_bundle "$vst/Orbix (SC).vst" "will fail" "the platform loads the executable Info.plist names, which is not there"
}
# CFBundle takes the executable's name from the bundle's own name when
# Info.plist names none (missing, unreadable, or without the key).
row_macos_main_plist_missing() {
    vst="$r/home/Library/Audio/Plug-Ins/VST"; put "$vst" Orbix "Orbix (SC)"
    rm "$vst/Orbix.vst/Contents/Info.plist"
    doctor_args "$vst/Orbix (SC).vst"
    macos_bundle "$vst/Orbix (SC).vst" loads "CFBundle finds Contents/MacOS/Orbix by the bundle's name when Info.plist names no executable"
}
row_macos_main_plist_damaged() {
    vst="$r/home/Library/Audio/Plug-Ins/VST"; put "$vst" Orbix "Orbix (SC)"
    printf 'bplist00' >"$vst/Orbix.vst/Contents/Info.plist"
    doctor_args "$vst/Orbix (SC).vst"
    macos_bundle "$vst/Orbix (SC).vst" loads "CFBundle reads no dictionary from it and finds Contents/MacOS/Orbix by the bundle's name"
}
row_macos_main_missing() {
    vst="$r/home/Library/Audio/Plug-Ins/VST"; put "$vst" "Orbix (SC)"
    doctor_args "$vst"
    macos_bundle "$vst/Orbix (SC).vst" "will fail" "no Orbix.vst beside the variant"
}
macos_rows=(macos_good macos_main_binary_plist macos_main_plist_missing macos_main_plist_damaged macos_duplicates macos_own_executable_edited
            macos_main_missing)

all_rows=(good plist_malformed plist_missing identifier_entry_name identifier_x
          link_long link_not_utf8 link_elsewhere path_long path_not_utf8
          ardour_default_path ardour_first_start_lxvst_path ardour_config_elsewhere
          ardour_config_tilde qtractor_conf_elsewhere qtractor_conf_two_folders qtractor_vst_path_elsewhere vst2_path
          main_missing main_plist_missing main_without_entry main_library_missing main_library_on_ld_library_path
          renamed_flags_0 renamed_other_variant renamed_copy_other_tag renamed_copy_same_flags renamed_untagged
          duplicates duplicates_path_order own_executable_edited file_manager_copy
          main_given executable_given relative_without_proc
          ardour_blacklisted qtractor_blacklisted main_blacklisted
          mistake_subfolder mistake_subfolder_hint_followed
          mistake_subfolder_main_copied mistake_subfolder_main_copied_hint_followed
          mistake_copy_2 mistake_copy_2_hint_followed
          mistake_renamed_stereo mistake_renamed_stereo_hint_followed
          mistake_outside_ardour_path_hint_followed
          ardour_blacklist_longer_line ardour_blacklist_after_nul ardour_blacklist_last_line_unended
          ardour_blacklist_crlf ardour_blacklist_untidy ardour_blacklist_linked_folder muse_cached muse_cached_main_new)


# ---- Running a row ----------------------------------------------------------------

# add_main_plugins: a folder the doctor is given that holds variants gives the
# main plug-ins in it too (bundles without a variant tag whose executable
# holds the main entry), each a bundle of the row unless the row names it.
add_main_plugins() {
    local arg main exe
    while IFS= read -r arg; do
        [ -d "$arg" ] || continue
        case "$(basename "$arg")" in .vst) ;; *.vst) continue ;; esac  # ~/.vst is a folder, not a bundle
        [ -n "$(find "$arg" -name '*(*).vst' -print -quit)" ] || continue
        while IFS= read -r main; do
            exe="$main/$exe_folder/$(basename "$main" .vst)$exe_suffix"
            [ -f "$exe" ] && LC_ALL=C grep -qa VERerezaVuze "$exe" || continue
            grep -qF -- "$main"$'\t' "$r/bundles" || bundle "$main"
        done < <(find "$arg" -mindepth 1 -name '*.vst' ! -name '*(*' -prune)
    done <"$r/args"
}

# in_row <command>...: runs the command as the row's user: HOME and the XDG
# folders in the row, the row's variables, none of the test's plug-in paths.
in_row() {
    local -a vars=()
    [ -f "$r/env" ] && mapfile -t vars <"$r/env"
    env -u LXVST_PATH -u LXVST_PLUGINS -u VST_PATH -u VST_PLUGINS -u VST2_PATH \
        HOME="$r/home" XDG_CACHE_HOME="$r/cache" XDG_CONFIG_HOME="$r/config" XDG_DATA_HOME="$r/data" \
        "${vars[@]}" "$@"
}

# The folders Qtractor searches for VST 2 plug-ins, one a line.
qtractor_folders() {
    local conf="$r/config/rncbc.org/Qtractor.conf" list="" name default
    if [ -f "$conf" ]; then
        list="$(awk -F= '/^\[/ { group = $0 } group == "[Plugins]" && $1 == "Vst2Paths" { print substr($0, 11) }' "$conf")"
    fi
    if [ -n "$list" ]; then
        printf '%s\n' "$list" | sed 's/, /\n/g'
        return
    fi
    for name in VST2_PATH:vst2 LXVST_PATH:lxvst VST_PATH:vst; do
        list="$(in_row printenv "${name%%:*}")"
        if [ -z "$list" ]; then
            default="${name#*:}"
            list="$r/home/.$default:/usr/local/lib64/$default:/usr/lib64/$default:/usr/local/lib/$default:/usr/lib/$default"
        fi
        printf '%s\n' "$list" | tr ':' '\n'
    done
}

# host_ardour: Ardour's discovery in the row's home; one line per bundle,
# "<outcome>|<detail>".
host_ardour() {
    local user_path; user_path="$(in_row printenv LD_LIBRARY_PATH)"
    set_ardour_env "$user_path"
    in_row "${ardour_env[@]}" timeout 60 "$discover" >"$r/ardour.out" 2>&1 </dev/null
    local status=$?
    [ "$status" -eq 0 ] || { echo "FAIL: Ardour's discovery exited with $status: $(tail -5 "$r/ardour.out")" >"$r/ardour.error"; }
    local log="$r/config/$ardour_name/plugin_metadata/scan_log" bundle_path exe
    while IFS=$'\t' read -r bundle_path exe; do
        # The scan log is XML with a path's bytes as they are, one entry a
        # line: read as bytes.
        EXE="$exe" RESOLVED="$(realpath -m -- "$exe")" LC_ALL=C awk '
            function unescape(text) {
                gsub(/&#10;/, "\n", text); gsub(/&quot;/, "\"", text); gsub(/&apos;/, "\047", text)
                gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&amp;/, "\\&", text)
                return text
            }
            function attribute(name,    text) {
                if (!match($0, " " name "=\"[^\"]*\"")) return ""
                return unescape(substr($0, RSTART + length(name) + 3, RLENGTH - length(name) - 4))
            }
            FILENAME == ARGV[1] && index($0, "<PluginScanLogEntry type=\"LXVST\" ") {
                path = attribute("path")
                if (path != ENVIRON["EXE"] && path != ENVIRON["RESOLVED"]) next
                result = attribute("scan-result"); text = attribute("scan-log"); said = ""
                if (match(text, /VST-ID conflicts with other plugin \047[^\047]*\047/)) said = substr(text, RSTART, RLENGTH)
                else if (index(text, "could not be instantiated")) said = "could not be instantiated"
                else if (match(text, /Found Plugin: [^\n]*/)) said = substr(text, RSTART, RLENGTH)
                else if (index(text, "Scan Failed")) said = "Scan Failed"
                else if (result == 256) said = "not scanned again: in its blacklist"
                else said = "no log"
                print (result == 0 ? "loads|" : "will fail|") "result " result ", " said
                found = 1; exit
            }
            FILENAME == ARGV[2] && ($0 == ENVIRON["EXE"] || $0 == ENVIRON["RESOLVED"]) { listed = 1 }
            END {
                if (found) exit
                if (listed) print "will fail|in Ardour\047s blacklist, not in its scan log"
                else print "not scanned|no entry in Ardour\047s scan log"
            }' "$log" "$r/cache/$ardour_name/vst2_x64_blacklist.txt" 2>/dev/null ||
            echo "not scanned|no scan log"
    done <"$r/bundles"
}

# host_qtractor: Qtractor's scanner over the files its discovery finds.
host_qtractor() {
    local blacklist="$r/data/Qtractor/qtractor_plugin_blacklist.data" folder file
    : >"$r/qtractor.in"
    : >"$r/qtractor.files"
    while IFS= read -r folder; do
        if [ -z "$folder" ] || [ ! -d "$folder" ]; then continue; fi
        find -L "$folder" -mindepth 1 -name '.*' -prune -o -type f -name "*$exe_suffix" -print 2>/dev/null
    done < <(qtractor_folders) | sort -u >"$r/qtractor.files"
    while IFS= read -r file; do
        if [ -f "$blacklist" ] && grep -qxF -- "$file" "$blacklist"; then continue; fi
        printf 'VST:%s\n' "$file" >>"$r/qtractor.in"
    done <"$r/qtractor.files"
    in_row timeout 60 "$qtractor_scanner" <"$r/qtractor.in" >"$r/qtractor.out" 2>&1
    local status=$?
    [ "$status" -eq 0 ] || { echo "FAIL: Qtractor's scanner exited with $status" >"$r/qtractor.error"; }
    local bundle_path exe record
    while IFS=$'\t' read -r bundle_path exe; do
        if ! grep -qxF -- "$exe" "$r/qtractor.files"; then
            echo "not scanned|not below Qtractor's VST 2 folders"; continue
        fi
        if [ -f "$blacklist" ] && grep -qxF -- "$exe" "$blacklist"; then
            echo "will fail|listed in Qtractor's blacklist"; continue
        fi
        record="$(awk -F'|' -v path="$exe" '
            $0 == "qtractor_vst2_scan: " path ": plugin file error." { print "will fail|plugin file error"; exit }
            $1 == "VST" && NF >= 6 && $(NF - 2) == path { print "loads|" $2 " " $3 " " $NF; exit }' "$r/qtractor.out")"
        echo "${record:-will fail|no record from the scanner}"
    done <"$r/bundles"
}

# The folders MusE searches for Linux VST plug-ins, one a line, as it takes
# them at its first start.
muse_folders() {
    local list
    list="$(in_row printenv LXVST_PATH)"
    [ -n "$list" ] || list="$(in_row printenv VST_PATH)"
    if [ -z "$list" ]; then
        local h="$r/home"
        list="$h/lxvst:$h/.lxvst:/usr/local/lib64/lxvst:/usr/local/lib/lxvst:/usr/lib64/lxvst:/usr/lib/lxvst"
        list="$list:$h/vst:$h/.vst:/usr/local/lib64/vst:/usr/local/lib/vst:/usr/lib64/vst:/usr/lib/vst"
    fi
    printf '%s\n' "$list" | tr ':' '\n'
}

# muse_cache_entries: "<filetime> <path>" of each entry of MusE's caches.
muse_cache_entries() {
    cat "$r/cache/MusE/MusE/scanner/"*.scan 2>/dev/null | LC_ALL=C awk '
        index($0, "<plugin file=\"") { file = $0; sub(/^[^"]*"/, "", file); sub(/".*/, "", file) }
        /<filetime>/ { time = $0; sub(/.*<filetime>/, "", time); sub(/<.*/, "", time); print time " " file }'
}

# host_muse: MusE's scanner on each file its discovery finds. MusE keeps to
# its caches only while every file it finds has an entry with the file's
# time in milliseconds and every entry's file is there (as measured: a new,
# gone or touched plug-in file makes it scan everything again; a touched
# folder does not); then a file in its cache of failed scans is not scanned.
host_muse() {
    local failed="$r/cache/MusE/MusE/scanner/unknown_plugins.scan" folder bundle_path exe out file kept=1
    while IFS= read -r folder; do
        if [ -z "$folder" ] || [ ! -d "$folder" ]; then continue; fi
        find -L "$folder" -mindepth 1 -type f -name "*$exe_suffix" -print 2>/dev/null
    done < <(muse_folders) | sort -u >"$r/muse.files"
    muse_cache_entries | sort -u >"$r/muse.cached"
    [ -s "$r/muse.cached" ] || kept=0
    while IFS= read -r file; do
        grep -qxF -- "$(date -r "$file" +%s%3N) $file" "$r/muse.cached" || kept=0
    done <"$r/muse.files"
    while read -r _ file; do
        grep -qxF -- "$file" "$r/muse.files" || kept=0
    done <"$r/muse.cached"
    while IFS=$'\t' read -r bundle_path exe; do
        if ! grep -qxF -- "$exe" "$r/muse.files"; then
            echo "not scanned|not below MusE's Linux VST folders"; continue
        fi
        if [ "$kept" -eq 1 ] && [ -f "$failed" ] && grep -qF -- "<plugin file=\"$exe\"" "$failed"; then
            echo "will fail|in MusE's cache of failed scans, which it keeps to"; continue
        fi
        out="$(mktemp "$r/muse-scan.XXXXXX")"
        in_row timeout 60 "$muse_scanner" -t 16 -f "$exe" -o "$out" >>"$r/muse.out" 2>&1
        LC_ALL=C awk '
            /<type>/ { sub(/.*<type>/, ""); sub(/<.*/, ""); type = $0 }
            /<name>/ { sub(/.*<name>/, ""); sub(/<.*/, ""); name = $0 }
            END {
                if (type == 16) print "loads|type 16, " name
                else if (type != "") print "will fail|type " type
                else print "will fail|no record from the scanner"
            }' "$out"
    done <"$r/bundles"
}

host_dlopen() {
    local bundle_path exe got mode=""
    [ -f "$r/dlopen-mode" ] && mode="$(cat "$r/dlopen-mode")"
    while IFS=$'\t' read -r bundle_path exe; do
        if [ "$mode" = relative-without-proc ]; then
            # A mount namespace of its own, with an empty /proc; the name
            # relative to the bundle, the current folder.
            # shellcheck disable=SC2016  # expanded by the inner shell
            got="$(cd "$bundle_path" && in_row timeout 30 unshare -m sh -c \
                'mount --make-rprivate / && mount -t tmpfs none /proc && exec "$0" "$1"' \
                "$entry_child" "${exe#"$bundle_path/"}" 2>&1)"
        else
            got="$(in_row timeout 30 "$entry_child" "$exe" 2>&1)"
        fi
        case "$got" in effect*) echo "loads|$got" ;; *) echo "will fail|$got" ;; esac
    done <"$r/bundles"
}

# A path as the table shows it: below the row's folder, a long run of one
# letter shortened.
display() {
    local name; name="$(shown "${1#"$r/"}")"
    printf '%s' "$name" | sed -E 's#(/d{60})+#/d…d#'
}

# How the doctor prints a path: bytes that are not UTF-8 as \xHH (the rows
# use \xFF only).
readonly kByteFF=$'\xff'
shown() { printf '%s' "${1//"$kByteFF"/\\xFF}"; }

# section_of <report> <bundle path>: the lines of the report about the bundle.
section_of() {
    HEADER="$(shown "$2")" RAW="$2" LC_ALL=C awk '
        $0 == ENVIRON["HEADER"] || $0 == ENVIRON["RAW"] { inside = 1; next }
        inside && $0 == "" { inside = 0 }
        inside' "$1"
}

# doctor_verdicts <report>: one line per bundle of the row,
# "<Ardour verdict>|<Qtractor verdict>|<MusE verdict>|<load line>", each "missing" when the
# report has none.
doctor_verdicts() {
    local report="$1" bundle_path exe
    while IFS=$'\t' read -r bundle_path exe; do
        section_of "$report" "$bundle_path" | LC_ALL=C awk '
            function category(text) {
                if (text ~ /^loads/) return "loads"
                if (text ~ /^will fail/) return "will fail"
                if (text ~ /^not scanned/) return "not scanned"
                if (text ~ /^not judged/) return "not judged"
                return "unknown: " text
            }
            index($0, "  → Ardour: ") == 1 { ardour = category(substr($0, length("  → Ardour: ") + 1)) }
            index($0, "  → Qtractor: ") == 1 { qtractor = category(substr($0, length("  → Qtractor: ") + 1)) }
            index($0, "  → MusE: ") == 1 { muse = category(substr($0, length("  → MusE: ") + 1)) }
            index($0, "  ✓ load: ") == 1 { load = "loads" }
            index($0, "  ✗ load: ") == 1 { load = "will fail" }
            END {
                print (ardour == "" ? "missing" : ardour) "|" (qtractor == "" ? "missing" : qtractor) "|" \
                      (muse == "" ? "missing" : muse) "|" (load == "" ? "missing" : load)
            }'
    done <"$r/bundles"
}

# summary_agrees <report>: a line for each host whose summary line is not
# what the report's verdict lines add up to (nothing when all agree).
summary_agrees() {
    LC_ALL=C awk '
        function category(text) {
            sub(/:.*/, "", text)
            return text
        }
        /^[0-9]/ && /:$/ { summary = 1; next }
        summary && index($0, "  ") == 1 { line = substr($0, 3); host = line; sub(/: .*/, "", host)
                                          got[host] = substr(line, length(host) + 3); next }
        !summary && index($0, "  → ") == 1 {
            line = substr($0, length("  → ") + 1); host = line; sub(/: .*/, "", host)
            outcome = category(substr(line, length(host) + 3))
            if (!(host in total)) order[++hosts] = host
            total[host]++; count[host, outcome]++; bundles[host] = 1
        }
        !summary && /^\// { reports++ }
        END {
            if (reports < 2) exit
            if (!summary) { print "no summary for " reports " bundles"; exit }
            split("loads|will fail|not scanned|not judged", outcomes, "|")
            for (i = 1; i <= hosts; i++) {
                host = order[i]
                if (count[host, "loads"] == total[host]) want = "all " total[host] " load"
                else {
                    want = ""
                    for (k = 1; k <= 4; k++) {
                        n = count[host, outcomes[k]]
                        if (n == 0) continue
                        word = outcomes[k] == "loads" && n > 1 ? "load" : outcomes[k]
                        want = want (want == "" ? "" : ", ") n " " word
                    }
                }
                if (got[host] != want) print host ": the summary says \"" got[host] "\", its verdict lines \"" want "\""
            }
        }' "$1"
}

run_row() {
    local row="$1"
    r="$work/$row"
    mkdir -p "$r/home" "$r/cache" "$r/config" "$r/data"
    : >"$r/bundles"
    : >"$r/macos"
    : >"$r/args"
    ( "row_$row" ) || { echo "FAIL: set-up of row $row" >"$r/result"; return; }
    [ "$platform" = linux ] && add_main_plugins
    # Ardour blacklists a file modified within the second of its scan.
    find "$r" -exec touch -h -d '2001-01-01 00:00:00' {} +
    local -a args
    mapfile -t args <"$r/args"
    in_row timeout 120 "$doctor" "${args[@]}" >"$r/doctor.out" 2>&1
    echo $? >"$r/doctor.status"
    in_row timeout 120 "$doctor" --load --verbose "${args[@]}" >"$r/doctor-load.out" 2>&1
    echo $? >"$r/doctor-load.status"
    if [ "$have_ardour" -eq 1 ]; then host_ardour >"$r/ardour.verdicts"; fi
    if [ "$have_qtractor" -eq 1 ]; then host_qtractor >"$r/qtractor.verdicts"; fi
    if [ "$have_muse" -eq 1 ]; then host_muse >"$r/muse.verdicts"; fi
    host_dlopen >"$r/dlopen.verdicts"
    doctor_verdicts "$r/doctor.out" >"$r/doctor.verdicts"
    doctor_verdicts "$r/doctor-load.out" >"$r/doctor-load.verdicts"
    judge_row "$row" >"$r/result"
}

# judge_row <row>: the row's lines of the table, "FAIL" lines for every
# disagreement.
judge_row() {
    local row="$1" i=0 bundle_path exe want_status=0 host outcome unjudged=0
    local -a ardour=() qtractor=() muse=() dl=() plain=() loaded=()
    [ -f "$r/ardour.verdicts" ] && mapfile -t ardour <"$r/ardour.verdicts"
    [ -f "$r/qtractor.verdicts" ] && mapfile -t qtractor <"$r/qtractor.verdicts"
    [ -f "$r/muse.verdicts" ] && mapfile -t muse <"$r/muse.verdicts"
    mapfile -t dl <"$r/dlopen.verdicts"
    mapfile -t plain <"$r/doctor.verdicts"
    mapfile -t loaded <"$r/doctor-load.verdicts"
    cat "$r/ardour.error" "$r/qtractor.error" 2>/dev/null
    while IFS=$'\t' read -r bundle_path exe; do
        local name; name="$(display "$bundle_path")"
        local -a p l
        IFS='|' read -r -a p <<<"${plain[$i]}"
        IFS='|' read -r -a l <<<"${loaded[$i]}"
        for host in Ardour Qtractor MusE; do
            local column=0 got
            case "$host" in
                Ardour) got="${ardour[$i]:-}" ;;
                Qtractor) got="${qtractor[$i]:-}"; column=1 ;;
                MusE) got="${muse[$i]:-}"; column=2 ;;
            esac
            if [ -z "$got" ]; then
                echo "  $row | $name | $host: skipped (not installed) | doctor: ${p[$column]} / --load: ${l[$column]}"
                unjudged=1
                continue
            fi
            outcome="${got%%|*}"
            [ "$outcome" = loads ] || want_status=1
            local mark=ok
            [ "${p[$column]}" = "$outcome" ] && [ "${l[$column]}" = "$outcome" ] || mark=FAIL
            echo "$mark $row | $name | $host: $outcome (${got#*|}) | doctor: ${p[$column]} / --load: ${l[$column]}"
        done
        outcome="${dl[$i]%%|*}"
        local mark=ok
        [ "${l[3]}" = "$outcome" ] || mark=FAIL
        echo "$mark $row | $name | dlopen: $outcome (${dl[$i]#*|}) | doctor --load: ${l[3]}"
        i=$((i + 1))
    done <"$r/bundles"
    local verdict why
    while IFS=$'\t' read -r bundle_path verdict why; do
        local name; name="$(display "$bundle_path")" got=()
        [ "$verdict" = loads ] || want_status=1
        for report in doctor doctor-load; do
            got+=("$(section_of "$r/$report.out" "$bundle_path" | LC_ALL=C awk '
                index($0, "  → macOS hosts: ") == 1 {
                    text = substr($0, length("  → macOS hosts: ") + 1)
                    sub(/:.*/, "", text); print text; found = 1
                }
                END { if (!found) print "missing" }')")
        done
        local mark=ok
        [ "${got[0]}" = "$verdict" ] && [ "${got[1]}" = "$verdict" ] || mark=FAIL
        echo "$mark $row | $name | macOS hosts (not run here): $verdict, as $why | doctor: ${got[0]} / --load: ${got[1]}"
    done <"$r/macos"
    # The doctor reports exactly the row's bundles.
    local report
    for report in doctor doctor-load; do
        local headers want
        headers="$(LC_ALL=C grep -av '^ \|^$\|^[0-9][0-9]* ' "$r/$report.out" |
                   while IFS= read -r b; do shown "$b"; echo; done | LC_ALL=C sort)"
        want="$(cut -f1 "$r/bundles" "$r/macos" | while IFS= read -r b; do shown "$b"; echo; done | LC_ALL=C sort)"
        if [ "$headers" != "$want" ]; then
            echo "FAIL $row | $report reports [${headers//$'\n'/, }], the row has [${want//$'\n'/, }]"
        fi
    done
    local bundle_path start
    [ -f "$r/says" ] && while IFS=$'\t' read -r bundle_path start; do
        for report in doctor doctor-load; do
            # A check that passed has its line with --verbose alone.
            [ "$report" = doctor ] && [ "${start#  ✓}" != "$start" ] && continue
            if section_of "$r/$report.out" "$bundle_path" | grep -qF -- "$start"; then
                [ "$report" = doctor-load ] && echo "ok $row | $(display "$bundle_path") | says: $start"
            else
                echo "FAIL $row | $(display "$bundle_path") | $report has no line with \"$start\""
            fi
        done
    done <"$r/says"
    [ -f "$r/never_says" ] && while IFS=$'\t' read -r bundle_path start; do
        for report in doctor doctor-load; do
            if section_of "$r/$report.out" "$bundle_path" | grep -qF -- "$start"; then
                echo "FAIL $row | $(display "$bundle_path") | $report has a line with \"$start\""
            elif [ "$report" = doctor-load ]; then
                echo "ok $row | $(display "$bundle_path") | does not say: $start"
            fi
        done
    done <"$r/never_says"
    [ -f "$r/followed" ] && while IFS=$'\t' read -r bundle_path start; do
        echo "ok $row | $(display "$bundle_path") | hint followed: $start"
    done <"$r/followed"
    for report in doctor doctor-load; do summary_agrees "$r/$report.out" | sed "s/^/FAIL $row | $report: /"; done
    local s1 s2; s1="$(cat "$r/doctor.status")"; s2="$(cat "$r/doctor-load.status")"
    if [ "$unjudged" -eq 1 ] && [ "$want_status" -eq 0 ]; then
        echo "  $row | exit status not judged: a host that is not installed decides it (the doctor exits $s1, with --load $s2)"
    elif [ "$s1" = "$want_status" ] && [ "$s2" = "$want_status" ]; then
        echo "ok $row | exit status $want_status"
    else
        echo "FAIL $row | exit status: the hosts make it $want_status, the doctor exits $s1, with --load $s2"
    fi
}

# ---- Main -----------------------------------------------------------------------------
if [ "$platform" = macos ]; then
    default_rows=("${macos_rows[@]}")
else
    default_rows=("${all_rows[@]}")
    echo "The rows of Mach-O bundles (${macos_rows[*]}) run in the macOS cross-build: verdicts.sh --macos"
fi
# shellcheck disable=SC2206  # the rows are words
rows=(${ORBIX_VERDICT_ROWS:-${default_rows[@]}})
running=0
for row in "${rows[@]}"; do
    declare -F "row_$row" >/dev/null || { echo "unknown row: $row"; exit 2; }
    run_row "$row" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
done
wait

failures=0
for row in "${rows[@]}"; do
    cat "$work/$row/result"
    if grep -q '^FAIL' "$work/$row/result"; then
        failures=$((failures + 1))
        echo "---- $row: variant-doctor $(tr '\n' ' ' <"$work/$row/args")"
        cat "$work/$row/doctor-load.out"
        echo "----"
    fi
done
echo "$failures of ${#rows[@]} rows disagree"
[ "$failures" -eq 0 ] || exit 1
if [ "$platform" = linux ] && { [ "$have_ardour" -eq 0 ] || [ "$have_qtractor" -eq 0 ] || [ "$have_muse" -eq 0 ]; }; then
    exit 77
fi
echo "PASS: the doctor's verdicts are what the hosts do"
