#!/usr/bin/env bash
# Scans staged plug-in bundles with a real third-party VST 2 host's scanner and
# checks what the host reports for each variant (usage below).
set -uo pipefail

usage() {
    cat <<'EOF'
Usage: scan.sh <host> <case>

  host   ardour     Ardour's headless VST 2 scanner (ardour-vst-scanner)
         qtractor   Qtractor's plug-in scanner (qtractor_plugin_scan)
         muse       MusE's plug-in scanner (muse_plugin_scan), once per variant
  case   see the case table in the script

Environment (the build's tests set them):
  ORBIX_STAGE_DIR          the staged plug-in folder (Orbix.vst and the variants)
  ORBIX_DEMO_SHAPES        the demo's table of shapes ("flags|name|ID|main inputs|sidechain inputs" lines)
  ORBIX_EXECUTABLE_FOLDER  where a bundle keeps its executable: <bundle>/<folder>/<name><suffix>
  ORBIX_EXECUTABLE_SUFFIX  the executable's suffix (.so on Linux)
  ORBIX_ARDOUR_SCANNER     Ardour's scanner      (default: the one under /usr/lib/$ORBIX_ARDOUR)
  ORBIX_QTRACTOR_SCANNER   Qtractor's scanner    (default: Debian's path)
  ORBIX_MUSE_SCANNER       MusE's scanner        (default: Debian's path)
  ORBIX_HOST_TIMEOUT       seconds one host run may take (default 60)

Each case builds its own plug-in folder in a fresh temporary directory from
copies of the staged bundles, runs the host once over every variant in it, and
checks the host's record for each variant's exact executable path: the effect
name and channel counts the main plug-in gives for the variant's flags, or the
host's rejection message where the install is broken. No host's exit
status tells a rejected plug-in from a good one, so the records decide; a crash,
a signal or a timeout always fails.

Exit status: 0 pass, 1 fail, 2 usage, 77 host not installed (reported as skipped).
EOF
}

readonly kSkip=77

die() { echo "FAIL: $*"; exit 1; }

[ $# -eq 2 ] || { usage >&2; exit 2; }
host="$1"
which_case="$2"

stage="${ORBIX_STAGE_DIR:-}"
[ -n "$stage" ] || die "ORBIX_STAGE_DIR is not set"
timeout_s="${ORBIX_HOST_TIMEOUT:-60}"
# Where a bundle keeps its executable, from the build (its test sets them):
# <bundle>/<folder>/<name><suffix>.
exe_folder="${ORBIX_EXECUTABLE_FOLDER:-}"
[ -n "$exe_folder" ] || die "ORBIX_EXECUTABLE_FOLDER is not set"
exe_suffix="${ORBIX_EXECUTABLE_SUFFIX-}"

# What the main plug-in reports for each variant, keyed by the variant's
# directory name (which alone decides its flags): effect name|inputs|outputs,
# from the demo's table of shapes (the build's file of
# "flags|name|ID|main inputs|sidechain inputs" lines; its test sets it). The
# variants bear the names of the effects for their flags, and "Orbix", the
# main plug-in on its own, gets flags 0.
shapes="${ORBIX_DEMO_SHAPES:-}"
[ -f "$shapes" ] || die "ORBIX_DEMO_SHAPES is not the demo's table of shapes: '$shapes'"
declare -A kRecordFor=()
while IFS='|' read -r _ name _ main sidechain; do
    kRecordFor["$name"]="$name|$((main + sidechain))|$main"
done <"$shapes"

# ---- Case table -------------------------------------------------------------
# folder:   the bundles put into the plug-in folder, "<staged name>" or
#           "<staged name>=><directory name>" for a renamed copy
# scan:     the variant directories handed to the host, in one run
# outcome:  loads     each scanned variant gives the record of its directory name
#           rejected  the host refuses each scanned variant, without a crash
# spelling: how the host is given each executable (exact unless set):
#           symlink   a link to it in another folder, as a user links plug-ins
#                     into ~/.vst
#           untidy    its path with "//", "/./" and "/../" inside the bundle
spelling=exact
case "$which_case" in
    # The main plug-in alone: tells a host that cannot load the demo effect
    # from one that cannot load a variant.
    main)    folder=("Orbix")
             scan=("Orbix");                                     outcome=loads ;;
    sc-mono) folder=("Orbix" "Orbix (SC Mono)")
             scan=("Orbix (SC Mono)");                           outcome=loads ;;
    sc)      folder=("Orbix" "Orbix (SC)")
             scan=("Orbix (SC)");                                outcome=loads ;;
    mono)    folder=("Orbix" "Orbix (Mono)")
             scan=("Orbix (Mono)");                              outcome=loads ;;
    all)     folder=("Orbix" "Orbix (SC Mono)" "Orbix (SC)" "Orbix (Mono)")
             scan=("Orbix (SC Mono)" "Orbix (SC)" "Orbix (Mono)"); outcome=loads ;;
    # The SC Mono build in a directory named like the Mono deliverable.
    renamed) folder=("Orbix" "Orbix (SC Mono)=>Orbix (Mono)")
             scan=("Orbix (Mono)");                              outcome=loads ;;
    linked)  folder=("Orbix" "Orbix (SC Mono)" "Orbix (SC)" "Orbix (Mono)")
             scan=("Orbix (SC Mono)" "Orbix (SC)" "Orbix (Mono)"); outcome=loads; spelling=symlink ;;
    untidy)  folder=("Orbix" "Orbix (SC Mono)" "Orbix (SC)" "Orbix (Mono)")
             scan=("Orbix (SC Mono)" "Orbix (SC)" "Orbix (Mono)"); outcome=loads; spelling=untidy ;;
    # Variants without the main plug-in beside them.
    broken)  folder=("Orbix (SC Mono)" "Orbix (SC)" "Orbix (Mono)")
             scan=("Orbix (SC Mono)" "Orbix (SC)" "Orbix (Mono)"); outcome=rejected ;;
    *) echo "unknown case: $which_case"; exit 2 ;;
esac

# ---- Host set-up --------------------------------------------------------------
case "$host" in
    ardour)   scanner="${ORBIX_ARDOUR_SCANNER:-/usr/lib/${ORBIX_ARDOUR:?}/ardour-vst-scanner}"; package=ardour ;;
    qtractor) scanner="${ORBIX_QTRACTOR_SCANNER:-/usr/lib/x86_64-linux-gnu/qtractor/qtractor_plugin_scan}"
              package="qtractor (apt-get install --no-install-recommends qtractor)" ;;
    muse)     scanner="${ORBIX_MUSE_SCANNER:-/usr/bin/muse_plugin_scan}"
              package="muse (apt-get install --no-install-recommends muse)" ;;
    *) echo "unknown host: $host"; exit 2 ;;
esac
if [ ! -x "$scanner" ]; then
    echo "SKIP: $host's VST 2 scanner is not installed at $scanner; install $package to run this test"
    exit "$kSkip"
fi
command -v timeout >/dev/null || die "timeout (coreutils) is needed to bound the host run"

work="$(mktemp -d "${TMPDIR:-/tmp}/orbix-hosts.XXXXXX")" || die "cannot make a temporary directory"
trap 'rm -rf "$work"' EXIT
plugins="$work/VST"
mkdir -p "$plugins" "$work/cache" "$work/config" "$work/home"

# Executable of each directory in the folder, by directory name: the copy keeps
# the executable name of the bundle it was copied from.
declare -A executable
for entry in "${folder[@]}"; do
    source_name="${entry%%=>*}"
    dir_name="${entry#*=>}"
    [ -d "$stage/$source_name.vst" ] || die "staged bundle missing: $stage/$source_name.vst (build the bundles first)"
    cp -R "$stage/$source_name.vst" "$plugins/$dir_name.vst" || die "cannot copy $source_name.vst"
    executable["$dir_name"]="$plugins/$dir_name.vst/$exe_folder/$source_name$exe_suffix"
    [ -f "${executable[$dir_name]}" ] || die "no executable in the staged bundle: ${executable[$dir_name]}"
done

for name in "${scan[@]}"; do
    file="${executable[$name]}"
    case "$spelling" in
        symlink)
            mkdir -p "$work/links"
            ln -s "$file" "$work/links/$name$exe_suffix" || die "cannot link $file"
            executable["$name"]="$work/links/$name$exe_suffix" ;;
        untidy)
            bundle="${file%/"$exe_folder"/*}"
            executable["$name"]="$bundle/./${exe_folder//\//\/\/}/../${exe_folder##*/}//${file##*/}" ;;
    esac
done

paths=()
for name in "${scan[@]}"; do paths+=("${executable[$name]}"); done

# ---- Host run -----------------------------------------------------------------
out="$work/host.out"
err="$work/host.err"
export XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" HOME="$work/home"
case "$host" in
    ardour)
        # -f: rescan even where a cache entry exists (the fresh cache folder
        # already ensures there is none); -v: print the record of each plug-in.
        printf -v shown '%q ' "$scanner" -f -v "${paths[@]}"
        LD_LIBRARY_PATH="$(dirname "$scanner")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
            timeout "$timeout_s" "$scanner" -f -v "${paths[@]}" >"$out" 2>"$err"
        status=$? ;;
    qtractor)
        printf 'VST:%s\n' "${paths[@]}" >"$work/host.in"
        shown="$(printf '%q' "$scanner") < (one VST:<path> line per variant)"
        timeout "$timeout_s" "$scanner" <"$work/host.in" >"$out" 2>"$err"
        status=$? ;;
    muse)
        # One file a run, -t 16 for Linux VST; the scanner writes its record
        # into the output file, which must exist.
        shown="$(printf '%q' "$scanner") -t 16 -f <path> -o <file>, once per variant"
        status=0
        : >"$out"
        : >"$err"
        index=0
        for path in "${paths[@]}"; do
            index=$((index + 1))
            : >"$work/muse-$index.xml"
            timeout "$timeout_s" "$scanner" -t 16 -f "$path" -o "$work/muse-$index.xml" >>"$out" 2>>"$err"
            one=$?
            [ "$one" -le "$status" ] || status=$one
        done ;;
esac

show_run() {
    echo "---- host command: $shown"
    echo "---- exit status: $status"
    echo "---- standard output:"; cat "$out"
    echo "---- standard error:";  cat "$err"
    echo "----"
}

fail() { echo "FAIL: $*"; show_run; exit 1; }

if [ "$status" -eq 124 ]; then fail "$host timed out after ${timeout_s}s"; fi
if [ "$status" -gt 128 ]; then fail "$host was killed by signal $((status - 128))"; fi
if grep -q 'Error: signal' "$out" "$err"; then fail "$host caught a signal (crash in a plug-in)"; fi
if [ "$status" -ne 0 ]; then fail "$host exited with status $status"; fi

# ---- Records --------------------------------------------------------------------
# Each prints, for one executable path, one line per record the host gave for
# it ("name|inputs|outputs") and "rejected" for each rejection message.
ardour_records() {
    # The scanner announces each file with "[Info]: Scanning: <path>"; what
    # follows up to the next announcement is about that file.
    awk -v path="$1" '
        index($0, "[Info]: Scanning: ") == 1 { current = substr($0, 19); next }
        current != path { next }
        /could not be instantiated/ { print "rejected"; next }
        /<VST2Info / {
            name = $0; sub(/.* name="/, "", name); sub(/".*/, "", name)
            ins = $0;  sub(/.* n_inputs="/, "", ins); sub(/".*/, "", ins)
            outs = $0; sub(/.* n_outputs="/, "", outs); sub(/".*/, "", outs)
            print name "|" ins "|" outs
        }' "$out"
}

qtractor_records() {
    # VST|<name>|<in>:<out>|...|<path>|<index>|0x<id>, and on failure
    # "qtractor_vst2_scan: <path>: plugin file error."
    awk -F'|' -v path="$1" '
        $0 == "qtractor_vst2_scan: " path ": plugin file error." { print "rejected"; next }
        $1 == "VST" && NF >= 6 && $(NF - 2) == path {
            split($3, io, ":"); print $2 "|" io[1] "|" io[2]
        }' "$out"
}

muse_records() {
    # <plugin file="<path>" ...> with <type>16</type> (Linux VST), <name>,
    # <inports>, <outports>; a file it cannot instantiate gets another type and
    # "ERROR: Failed to instantiate plugin in VST library "<path>"".
    local index=0 path
    for path in "${paths[@]}"; do
        index=$((index + 1))
        [ "$path" = "$1" ] || continue
        awk -v path="$1" '
            index($0, "<plugin file=\"" path "\"") { inside = 1; next }
            inside && /<\/plugin>/ { inside = 0 }
            inside && /<type>/ { sub(/.*<type>/, ""); sub(/<.*/, ""); type = $0 }
            inside && /<name>/ { sub(/.*<name>/, ""); sub(/<.*/, ""); name = $0 }
            inside && /<inports>/ { sub(/.*<inports>/, ""); sub(/<.*/, ""); ins = $0 }
            inside && /<outports>/ { sub(/.*<outports>/, ""); sub(/<.*/, ""); outs = $0 }
            END { if (type == 16) print name "|" ins "|" outs }' "$work/muse-$index.xml"
    done
    if grep -qxF "ERROR: Failed to instantiate plugin in VST library \"$1\"" "$err" "$out"; then echo rejected; fi
}

failures=0
for name in "${scan[@]}"; do
    path="${executable[$name]}"
    got="$("${host}_records" "$path")"
    if [ "$outcome" = loads ]; then want="${kRecordFor[$name]}"; else want=rejected; fi
    if [ "$got" = "$want" ]; then
        echo "ok: $name.vst -> $want"
    else
        echo "FAIL: $name.vst: expected exactly [$want], $host gave [${got//$'\n'/, }] for $path"
        failures=$((failures + 1))
    fi
done

if [ "$failures" -ne 0 ]; then show_run; exit 1; fi
echo "PASS: $host $which_case"
