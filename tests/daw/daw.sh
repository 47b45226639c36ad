#!/usr/bin/env bash
# Runs audio through a staged bundle inside Ardour's engine and checks what
# comes out against the demo effect's table (usage below).
set -uo pipefail

usage() {
    cat <<'EOF'
Usage: daw.sh <case>

  case   main | sc-mono | sc | mono | broken   (see the case table in the script)

Environment:
  ORBIX_STAGE_DIR        the staged plug-in folder (Orbix.vst and the variants)
  ORBIX_DEMO_SHAPES      the demo's table of shapes ("flags|name|ID|main inputs|sidechain inputs" lines)
  ORBIX_ARDOUR_DISCOVER  the built ardour-discover program (empty: not built)
  ORBIX_ARDOUR           Ardour's name with its major version, the build's
                         ORBIX_ARDOUR: its folders' and programs' name
  ORBIX_ARDOUR_DIR       Ardour's library folder       (default /usr/lib/<ORBIX_ARDOUR>)
  ORBIX_ARDOUR_DATA      Ardour's data folder          (default /usr/share/<ORBIX_ARDOUR>)
  ORBIX_ARDOUR_CONFIG    Ardour's system config folder (default /etc/<ORBIX_ARDOUR>)
  ORBIX_DAW_TIMEOUT      seconds one Ardour process may take (default 60)
  ORBIX_DAW_ATTEMPTS     runs of one Ardour step at most, when Ardour hangs or
                         fails on its own (default 3)
  ORBIX_DAW_BUDGET       seconds into the case after which no Ardour step is
                         repeated (default 300; the case then ends within this
                         plus one ORBIX_DAW_TIMEOUT for each step still to run)
  ORBIX_DAW_KEEP         1: keep the scratch folder (its path is printed)

A case copies the staged bundles into a fresh plug-in folder, lets Ardour's
own discovery scan it (ardour-discover), then makes a session in Ardour's
headless Lua tool (session.lua) with the Dummy backend's constant 0.5 on every
capture port, one track with the plug-in inserted and its Gain set, measures
the master bus live, records a take and renders the saved session with
Ardour's export tool, <ORBIX_ARDOUR>-export (32-bit float), measured by sox. The same run without any
plug-in, in a home of its own, tells an Ardour failure from ours. Every
Ardour process gets a fresh HOME and XDG folders and runs under `timeout`;
what it printed and wrote decides whether it did its work, not its exit
status, but one that was killed or corrupted its heap (below) is run again
(a timeout always fails).

Ardour 7.3 picks AVX-512F mixing routines on a CPU that has them, and one of
them writes past the end of its buffer at some alignments: the export tool
then aborts in its teardown ("double free or corruption", "munmap_chunk():
invalid pointer") or writes wrong levels, with or without a plug-in. Every
Ardour process here runs with ARDOUR_FPU_FLAGS set to the flags Ardour
detects less AVX-512F (ardour-discover --fpu-flags), and the case fails if
Ardour's discovery still reports an AVX-512F routine.

Ardour's programs hang now and then on a loaded machine, with or without a
plug-in (the export tool after "Writing ..."). An Ardour process that timed
out, was killed by a signal or whose log holds glibc's heap-corruption
messages is Ardour's failure: it is run again, and so is the whole run
without a plug-in when it fails, up to ORBIX_DAW_ATTEMPTS times and while
ORBIX_DAW_BUDGET lasts. A render whose levels are not the expected ones is
made once more before the case fails. Every repeat is printed. A plug-in
that hangs or crashes Ardour every time still fails the case.

Exit status: 0 pass, 1 fail, 2 usage, 77 Ardour, its library or sox not
installed (reported as skipped).
EOF
}

readonly kSkip=77
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"

die() { echo "FAIL: $*"; exit 1; }
skip() { echo "SKIP: $*"; exit "$kSkip"; }

[ $# -eq 1 ] || { usage >&2; exit 2; }
which_case="$1"

# ---- Case table ---------------------------------------------------------------
# plugin:  the name Ardour scanned (the effect name the main plug-in gives for
#          the variant's flags); gain: the Gain parameter set.
# folder:  the staged bundles copied into the plug-in folder.
# broken:  the main plug-in is removed after the scan (a variant left alone).
broken=no
case "$which_case" in
    main)    plugin="Orbix";           gain=0.5;  folder=("Orbix") ;;
    sc-mono) plugin="Orbix (SC Mono)"; gain=0.25; folder=("Orbix" "Orbix (SC Mono)") ;;
    sc)      plugin="Orbix (SC)";      gain=0.25; folder=("Orbix" "Orbix (SC)") ;;
    mono)    plugin="Orbix (Mono)";    gain=0.25; folder=("Orbix" "Orbix (Mono)") ;;
    broken)  plugin="Orbix (SC)";      gain=0.25; folder=("Orbix" "Orbix (SC)"); broken=yes ;;
    *) echo "unknown case: $which_case" >&2; usage >&2; exit 2 ;;
esac

# main/sidechain: the effect's main and sidechain input channels (outputs =
# main), from the demo's table of shapes (the build's file of
# "flags|name|ID|main inputs|sidechain inputs" lines; its test sets it).
shapes="${ORBIX_DEMO_SHAPES:-}"
[ -f "$shapes" ] || die "ORBIX_DEMO_SHAPES is not the demo's table of shapes: '$shapes'"
main=""
sidechain=""
while IFS='|' read -r _ name _ shape_main shape_sidechain; do
    if [ "$name" = "$plugin" ]; then main="$shape_main"; sidechain="$shape_sidechain"; fi
done <"$shapes"
[ -n "$main" ] || die "no shape named $plugin in $shapes"

# ---- What must come out ----------------------------------------------------------
# The effect puts main input times gain on each main output and reads no
# sidechain input. The capture signal is 0.5. The master bus then carries what
# the track's panner makes of the track's channels: Ardour's stereo panner at
# its centre passes each of two channels at unity; its mono panner at the
# centre puts one channel on both sides at -3 dB (10^(-3/20), Ardour's pan law;
# the no-plug-in reference run below measures both).
readonly kSignal=0.5
readonly kTolerance=0.00002   # sox and the script print six decimals
if [ "$main" -eq 1 ]; then pan_db=-3; else pan_db=0; fi
level() { awk -v x="$1" -v p="$pan_db" 'BEGIN { printf "%.6f", x * 10 ^ (p / 20) }'; }
want_effect="$(level "$(awk -v s="$kSignal" -v g="$gain" 'BEGIN { print s * g }')")"
want_dry="$(level "$kSignal")"

# ---- Ardour ----------------------------------------------------------------------
stage="${ORBIX_STAGE_DIR:-}"
[ -n "$stage" ] || die "ORBIX_STAGE_DIR is not set"
# shellcheck source-path=SCRIPTDIR source=ardour-env.sh
. "$here/ardour-env.sh"
timeout_s="${ORBIX_DAW_TIMEOUT:-60}"
attempts="${ORBIX_DAW_ATTEMPTS:-3}"
budget="${ORBIX_DAW_BUDGET:-300}"
for number in "$timeout_s" "$attempts" "$budget"; do
    [[ "$number" =~ ^[1-9][0-9]*$ ]] || die "ORBIX_DAW_TIMEOUT, ORBIX_DAW_ATTEMPTS and ORBIX_DAW_BUDGET take whole numbers above 0"
done
discover="${ORBIX_ARDOUR_DISCOVER:-}"

lua_tool="$(command -v "$ardour_name-lua")" || skip "$ardour_name-lua is not installed; install ardour (apt-get install ardour) to run this test"
export_tool="$(command -v "$ardour_name-export")" || skip "$ardour_name-export is not installed; install ardour to run this test"
[ -n "$discover" ] && [ -x "$discover" ] \
    || skip "ardour-discover was not built (no libardour.so.3 in $ardour_dir at configure time); install ardour and reconfigure"
command -v sox >/dev/null || skip "sox is not installed; install sox (apt-get install sox) to run this test"
command -v timeout >/dev/null || die "timeout (coreutils) is needed to bound the Ardour runs"

# Ardour's own flags less AVX-512F (ArdourDiscover.cpp says why), asked
# without any override; every Ardour process below inherits them.
set_ardour_env "${LD_LIBRARY_PATH-}"
fpu_flags="$(env -u ARDOUR_FPU_FLAGS "${ardour_env[@]}" "$discover" --fpu-flags)"
[[ "$fpu_flags" =~ ^[0-9]+$ ]] || die "ardour-discover --fpu-flags gave no flags: '$fpu_flags'"
export ARDOUR_FPU_FLAGS="$fpu_flags"

work="$(mktemp -d "${TMPDIR:-/tmp}/orbix-daw.XXXXXX")" || die "cannot make a temporary directory"
if [ "${ORBIX_DAW_KEEP:-}" = 1 ]; then echo "scratch folder kept: $work"; else trap 'rm -rf "$work"' EXIT; fi
plugins="$work/VST"
mkdir -p "$plugins"
for name in "${folder[@]}"; do
    [ -d "$stage/$name.vst" ] || die "staged bundle missing: $stage/$name.vst (build the bundles first)"
    cp -R "$stage/$name.vst" "$plugins/" || die "cannot copy $name.vst"
done
# Ardour blacklists a plug-in whose file changed in the second it is scanned.
find "$plugins" -exec touch -h -d '2001-01-01 00:00:00' {} + || die "cannot date the copies"

# Whether an Ardour step that failed on its <n>th run may run once more.
may_repeat() { [ "$1" -lt "$attempts" ] && [ $((SECONDS + timeout_s)) -le "$budget" ]; }

# glibc's messages when its heap checks find the heap corrupted (it aborts
# right after printing one).
readonly kHeapCorruption='double free or corruption|corrupted (size vs\. prev_size|double-linked list)|(malloc|calloc|realloc|free|munmap_chunk|malloc_consolidate|_int_malloc|_int_free|_int_realloc|tcache_thread_shutdown)\(\): '

# What went wrong with an Ardour run that is Ardour's failure, or nothing:
# ardour_failure <status> <log>.
ardour_failure() {
    local status="$1" log="$2" message
    if [ "$status" -eq 124 ]; then echo "timed out after ${timeout_s}s"; return; fi
    message="$(grep -m1 -oE "($kHeapCorruption).*" "$log")"
    if [ -n "$message" ]; then echo "corrupted its heap (\"$message\", exit status $status)"; return; fi
    if [ "$status" -gt 128 ]; then echo "was killed by signal $((status - 128))"; fi
}

# Runs one Ardour program in the fresh home <home> (made here), logging to
# <home>/<log>.out, and again while it fails on its own (ardour_failure) and
# may_repeat allows; each failure is listed in <home>/ardour-failures and the
# failed run's log kept as <log>.out.<attempt>. What the program makes, the
# path given with --fresh, is removed before each run. Fails, leaving
# <log>.gave-up, when its last run failed:
# run_ardour [--fresh <path>] <home> <log> <program> <args>...
run_ardour() {
    local fresh=""
    if [ "$1" = --fresh ]; then fresh="$2"; shift 2; fi
    local home="$1" log="$2"; shift 2
    local attempt=1 status failure
    mkdir -p "$home"
    while :; do
        [ -z "$fresh" ] || rm -rf "$fresh"
        in_ardour_home "$home" "$plugins" "$timeout_s" "$home/$log.out" "$@"
        status=$?
        echo "$status" >"$home/$log.status"
        failure="$(ardour_failure "$status" "$home/$log.out")"
        [ -n "$failure" ] || return 0
        echo "$(basename "$1") ($log), attempt $attempt: $failure" >>"$home/ardour-failures"
        if ! may_repeat "$attempt"; then : >"$home/$log.gave-up"; return 1; fi
        mv "$home/$log.out" "$home/$log.out.$attempt"
        echo "repeat: $(basename "$1") ($log) $failure, attempt $attempt of $attempts; running it again"
        attempt=$((attempt + 1))
    done
}

# A session run and its render: session <home> <name> <plugin name or "">.
session() {
    local home="$1" name="$2" insert="$3"
    ORBIX_DAW_SESSION_DIR="$home/$name" ORBIX_DAW_SESSION_NAME="$name" ORBIX_DAW_PLUGIN="$insert" \
    ORBIX_DAW_TRACK_INPUTS="$main" ORBIX_DAW_SIDECHAIN="$sidechain" ORBIX_DAW_GAIN="$gain" \
        run_ardour --fresh "$home/$name" "$home" "$name.lua" "$lua_tool" "$here/session.lua" || return 1
    grep -q '^saved$' "$home/$name.lua.out" || return 1
    render "$home" "$name"
}

# render <home> <session name>: writes <home>/<name>.wav and <name>.levels.
render() {
    local home="$1" name="$2"
    rm -f "$home/$name.levels"
    run_ardour --fresh "$home/$name.wav" "$home" "$name.export" "$export_tool" -b float -o "$home/$name.wav" "$home/$name" "$name" || return 1
    [ -s "$home/$name.wav" ] || return 1
    # Highest absolute sample of each channel: max(|min level|, |max level|).
    sox "$home/$name.wav" -n stats 2>&1 | awk '
        $1 == "Min" && $2 == "level" { for (c = 4; c <= NF; c++) lo[c] = ($c < 0 ? -$c : $c) }
        $1 == "Max" && $2 == "level" { for (c = 4; c <= NF; c++) hi[c] = ($c < 0 ? -$c : $c) }
        END { for (c = 4; c in hi; c++) printf "%s%.6f", (c > 4 ? " " : ""), (hi[c] > lo[c] ? hi[c] : lo[c]); print "" }
    ' >"$home/$name.levels"
}

shown_logs=()
show_logs() {
    local f log
    for f in "${shown_logs[@]}"; do
        for log in "$f".[0-9]* "$f"; do   # the failed attempts' logs, then the last one's
            [ -f "$log" ] || continue
            if [ "$log" = "$f" ]; then echo "---- $log (exit status $(cat "${f%.out}.status" 2>/dev/null)):"
            else echo "---- $log (a failed attempt):"; fi
            grep -vE 'MIDI buffer of size|Reasonable Synth|queue call-slot' "$log"
        done
    done
    echo "----"
}
failures=0
same_levels() {   # same_levels <want> <got>
    awk -v w="$1" -v g="$2" -v t="$kTolerance" 'BEGIN {
        n = split(w, a, " "); m = split(g, b, " "); if (n != m || n == 0) exit 1
        for (i = 1; i <= n; i++) { d = a[i] - b[i]; if (d < 0) d = -d; if (d > t) exit 1 }
    }'
}
check() {   # check <what> <want> <got>
    local what="$1" want="$2" got="$3"
    if same_levels "$want" "$got"; then
        echo "ok: $what: $got"
    else
        echo "FAIL: $what: expected [$want], got [$got]"
        failures=$((failures + 1))
    fi
}
# A render made, checked, and made once more when its levels are off:
# check_render <what> <want> <home> <session name>.
check_render() {
    local what="$1" want="$2" home="$3" name="$4"
    if ! same_levels "$want" "$(cat "$home/$name.levels" 2>/dev/null)"; then
        echo "repeat: $what: got [$(cat "$home/$name.levels" 2>/dev/null)] instead of [$want]; rendering it once more"
        render "$home" "$name" || { echo "FAIL: $what: the render did not complete"; failures=$((failures + 1)); return; }
    fi
    check "$what" "$want" "$(cat "$home/$name.levels")"
}
# The failures of Ardour's own in the runs under the homes given, one a line.
ardour_failures() { cat "${@/%//ardour-failures}" 2>/dev/null; }
phase() { awk -v p="$2" '$1 == "phase" && $2 == p { print $3, $4 }' "$1"; }

# ---- Reference: the same run without a plug-in, in a home of its own -------------
ref="$work/reference"
# The run without a plug-in is Ardour's alone: whatever makes it fail is
# Ardour's, and it is made again, in a fresh home (a step that timed out has
# had its repeats already).
reference() {
    local attempt=1
    until session "$ref" ref "" && [ "$(phase "$ref/ref.lua.out" main)" != "" ]; do
        compgen -G "$ref/*.gave-up" >/dev/null && return 1
        may_repeat "$attempt" || return 1
        rm -rf "$ref.$attempt" && mv "$ref" "$ref.$attempt"
        echo "repeat: Ardour's run without any plug-in failed on its own, attempt $attempt of $attempts; running it again"
        attempt=$((attempt + 1))
    done
}
reference &
ref_pid=$!

# ---- Discovery, then the run with the plug-in ------------------------------------
home="$work/plugin"
shown_logs=("$home/discover.out" "$home/run.lua.out" "$home/run.export.out" "$home/after.lua.out"
            "$ref/ref.lua.out" "$ref/ref.export.out")
if ! run_ardour "$home" discover "$discover" || ! grep -q 'refresh done' "$home/discover.out"; then
    wait "$ref_pid"
    echo "FAIL: Ardour's plug-in discovery did not finish"; ardour_failures "$home"; show_logs; exit 1
fi
mixing="$(sed -n 's/^mixing: //p' "$home/discover.out")"
if [[ "$mixing" == *avx512* ]] || [ -z "$mixing" ]; then
    echo "FAIL: with ARDOUR_FPU_FLAGS=$ARDOUR_FPU_FLAGS Ardour mixes with '$mixing', not a routine without AVX-512F"
    failures=$((failures + 1))
else
    echo "ok: Ardour mixes with $mixing (ARDOUR_FPU_FLAGS=$ARDOUR_FPU_FLAGS)"
fi
# What the scan recorded for the plug-in: Ardour's cache entry names it.
if grep -qs "name=\"$plugin\"" "$home/cache/$ardour_name"/vst/*.v2i; then
    echo "ok: Ardour's scan cached \"$plugin\""
else
    echo "FAIL: Ardour's scan has no cache entry for \"$plugin\""; failures=$((failures + 1))
fi
if grep -qs "$plugins" "$home/cache/$ardour_name/vst2_x64_blacklist.txt"; then
    echo "FAIL: Ardour blacklisted: $(cat "$home/cache/$ardour_name/vst2_x64_blacklist.txt")"
    failures=$((failures + 1))
fi

session "$home" run "$plugin"
run_ok=$?
wait "$ref_pid"
ref_ok=$?

if [ "$ref_ok" -ne 0 ] || [ "$(phase "$ref/ref.lua.out" main)" = "" ]; then
    echo "FAIL: Ardour's own run without any plug-in did not complete: the fault is Ardour's here, not the plug-in's"
    ardour_failures "$ref"*; show_logs; exit 1
fi
before_reference=$failures
check "reference without plug-in, master live ($main-channel track)" "$want_dry $want_dry" "$(phase "$ref/ref.lua.out" main)"
check_render "reference without plug-in, render" "$want_dry $want_dry" "$ref" ref
if [ "$failures" -ne "$before_reference" ]; then
    reference_failures="$(ardour_failures "$ref"*)"
    if [ -n "$reference_failures" ]; then
        echo "FAIL: Ardour failed on its own in the run without any plug-in, and its figures are off: the fault is Ardour's here, not the plug-in's"
        echo "$reference_failures"
    else
        echo "FAIL: Ardour's own run without any plug-in gives other figures: the expectations, not the plug-in, are off"
    fi
    show_logs; exit 1
fi

out="$home/run.lua.out"
if [ "$run_ok" -ne 0 ]; then
    echo "FAIL: the run with \"$plugin\" did not complete, while the same run without a plug-in did"
    ardour_failures "$home"; show_logs; exit 1
fi
check "insert channel counts (inputs outputs)" "$((main + sidechain)) $main" \
      "$(awk '$1 == "insert" && $2 ~ /^[0-9]+$/ { print $2, $3 }' "$out")"
if [ "$sidechain" -gt 0 ]; then
    check "signal on the sidechain inputs alone, master live" "0 0" "$(phase "$out" sidechain)"
    check "the same sidechain ports on the main inputs, master live" "$want_effect $want_effect" "$(phase "$out" control)"
fi
check "signal on the main inputs, Gain $gain, master live" "$want_effect $want_effect" "$(phase "$out" main)"
check_render "render of the saved session" "$want_effect $want_effect" "$home" run
grep -q '^engine running$' "$out" || { echo "FAIL: the engine stopped"; failures=$((failures + 1)); }

# ---- Broken install: the main plug-in removed after the scan -----------------------
if [ "$broken" = yes ]; then
    rm -rf "$plugins/Orbix.vst" || die "cannot remove the main plug-in"
    # A new insert of the variant fails and the track runs on without it.
    ORBIX_DAW_SESSION_DIR="$home/after" ORBIX_DAW_SESSION_NAME=after ORBIX_DAW_PLUGIN="$plugin" \
    ORBIX_DAW_TRACK_INPUTS="$main" ORBIX_DAW_SIDECHAIN="$sidechain" ORBIX_DAW_GAIN="$gain" \
        run_ardour --fresh "$home/after" "$home" after.lua "$lua_tool" "$here/session.lua" \
        || { echo "FAIL: the run after the removal failed on its own every time: $(ardour_failures "$home" | tail -1)"
             failures=$((failures + 1)); }
    after="$home/after.lua.out"
    if grep -q '^insert failed$' "$after"; then echo "ok: a new insert of \"$plugin\" fails"; else
        echo "FAIL: a new insert of \"$plugin\" did not fail"; failures=$((failures + 1)); fi
    check "without the main plug-in, master live (the reference's figure)" "$want_dry $want_dry" "$(phase "$after" main)"
    grep -q '^engine running$' "$after" && grep -q '^saved$' "$after" && echo "ok: the engine runs on and the session saves" \
        || { echo "FAIL: the engine or the session did not survive the failed insert"; failures=$((failures + 1)); }
    # The session saved with the working insert still renders: Ardour keeps
    # the insert it cannot load as a placeholder that passes the signal on.
    if render "$home" run; then
        check_render "render of the session saved before the removal" "$want_dry $want_dry" "$home" run
    else
        echo "FAIL: the session saved before the removal does not render"; failures=$((failures + 1))
    fi
fi

if [ "$failures" -ne 0 ]; then show_logs; exit 1; fi
echo "PASS: daw $which_case"
