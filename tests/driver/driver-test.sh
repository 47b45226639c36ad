#!/usr/bin/env bash
# The build and test driver ./dev, sourced and given stage tables of its own:
#
#   driver-test.sh <case>
#
#   lane-dies   a build job killed by a signal (it leaves nothing behind but
#               its exit status) ends the run, FAILED on its stage's line,
#               instead of leaving it waiting; the other stages still report
#   lane-dies-random  the same with builds that pass, fail, or are killed
#               (themselves or the driver's job) at random moments, on 1 to 3
#               lanes: the seed is printed, and ORBIX_TEST_SEED replays it
#   fail-lines  a failed stage's tail holds each failed test's FAIL lines,
#               from a real CTest run of a small project, then the command
#               that reruns the stage
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
die() { echo "FAIL: $*"; exit 1; }

# run_driver <output file> <stage...>: ./dev's test_all on the stage table the
# caller has written to $work/table.sh, with its logs under $work/logs. Sets
# status to the driver's exit status; a driver still running after 60 s
# counts as hung.
run_driver() {
    local out="$1"; shift
    status=0
    # shellcheck disable=SC2016  # the inner shell expands them
    timeout 60 bash -c '
        source "$1/dev"
        root="$2" logs="$2/logs" lanes=2
        source "$2/table.sh"
        shift 2
        test_all "$@"' driver "$repo" "$work" "$@" >"$out" 2>&1 || status=$?
    [ "$status" -ne 124 ] || { cat "$out"; die "the driver hung"; }
}

# expect_in_order <file> <line pattern>...: each pattern matches a line of
# the file, each one after the previous one's.
expect_in_order() {
    local file="$1" from=1 pattern at; shift
    for pattern in "$@"; do
        at="$(tail -n "+$from" "$file" | grep -n -m1 -E -- "$pattern" | cut -d: -f1)" ||
            { cat "$file"; die "no line matching [$pattern] after line $((from - 1))"; }
        from=$((from + at))
    done
}

case "${1:-}" in
lane-dies)
    cat >"$work/table.sh" <<'TABLE'
test_stages=(
    "first   one/one      true"
    "dies    two/two      true"
    "beside  one/one      sleep 1"
    "last    three/three  true"
    "gone    four/four    true"
)
extra_stages=()
beside_stages=(beside)
configure_and_build() {
    [ "$1" != two ] || kill -KILL "$BASHPID"
    # The job's own process, the one the driver started, killed from outside.
    [ "$1" != four ] || kill -KILL "$(ps -o ppid= -p "$BASHPID")" "$BASHPID"
    sleep 1
    echo "built $1"
}
TABLE
    run_driver "$work/out"
    [ "$status" -eq 1 ] || { cat "$work/out"; die "the driver exited $status, not 1"; }
    expect_in_order "$work/out" '^first +ok ' '^dies +FAILED .*build-two\.log.*\(exit 137\)' \
        'ended by signal 9' 'rerun this stage alone: \./dev test dies' '^beside +ok ' '^last +ok ' \
        '^gone +FAILED .*build-four\.log.*\(exit 137\)' '^FAILED: dies gone '
    ;;
lane-dies-random)
    seed="${ORBIX_TEST_SEED:-$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')}"
    [[ "$seed" =~ ^[0-9]+$ ]] || die "ORBIX_TEST_SEED takes a whole number"
    echo "seed $seed (replay: ORBIX_TEST_SEED=$seed)"
    RANDOM="$seed"
    fates=(passes fails killed job-killed)
    {
        echo "lanes=$((RANDOM % 3 + 1))"
        echo "declare -A fate=() pause=()"
        echo "test_stages=("
        for n in 1 2 3 4 5 6; do echo "    \"s$n  t$n/b$n  true\""; done
        echo ")"
        echo "extra_stages=()"
        echo "beside_stages=(s$((RANDOM % 6 + 1)))"
        for n in 1 2 3 4 5 6; do
            echo "fate[t$n]=${fates[RANDOM % 4]} pause[t$n]=0.$((RANDOM % 4))"
        done
    } >"$work/table.sh"
    cat >>"$work/table.sh" <<'TABLE'
configure_and_build() {
    sleep "${pause[$1]}"
    case "${fate[$1]}" in
        fails) return 3 ;;
        killed) kill -KILL "$BASHPID" ;;
        job-killed) kill -KILL "$(ps -o ppid= -p "$BASHPID")" "$BASHPID" ;;
    esac
}
TABLE
    cat "$work/table.sh"
    run_driver "$work/out"
    want_status=0 patterns=()
    for n in 1 2 3 4 5 6; do
        fate="$(sed -n "s/^fate\[t$n\]=\([^ ]*\) .*/\1/p" "$work/table.sh")"
        case "$fate" in
            passes) patterns+=("^s$n +ok ") ;;
            fails) patterns+=("^s$n +FAILED .*\\(exit 3\\)"); want_status=1 ;;
            *) patterns+=("^s$n +FAILED .*\\(exit 137\\)"); want_status=1 ;;
        esac
    done
    [ "$status" -eq "$want_status" ] || { cat "$work/out"; die "the driver exited $status, not $want_status"; }
    expect_in_order "$work/out" "${patterns[@]}"
    ;;
fail-lines)
    mkdir "$work/project"
    cat >"$work/project/CMakeLists.txt" <<'PROJECT'
cmake_minimum_required(VERSION 3.25)
project(failing NONE)
enable_testing()
add_test(NAME passes COMMAND sh -c "echo 'FAIL: not a failure, as the test passes'")
add_test(NAME script COMMAND sh -c "echo start; echo 'FAIL: the first reason'; echo between; echo 'FAIL: the second reason'; exit 1")
add_test(NAME gtest COMMAND sh -c "echo '[ RUN      ] Suite.Case'; echo 'Case.cpp:12: Failure'; echo '[  FAILED  ] Suite.Case (0 ms)'; exit 1")
add_test(NAME crashes COMMAND sh -c "echo no reason given; echo; kill -SEGV $$")
add_test(NAME skips COMMAND sh -c "echo 'FAIL: not a failure, as the test skipped'; exit 77")
set_tests_properties(skips PROPERTIES SKIP_RETURN_CODE 77)
PROJECT
    cmake -S "$work/project" -B "$work/project/build" >/dev/null
    cat >"$work/table.sh" <<TABLE
script_stage() { echo "one line"; echo "FAIL: a script stage's reason"; echo "the end"; return 3; }
test_stages=(
    "tests   -   ctest --test-dir $work/project/build --output-on-failure -j4"
    "script  -   script_stage"
)
extra_stages=()
beside_stages=()
TABLE
    run_driver "$work/out"
    [ "$status" -eq 1 ] || { cat "$work/out"; die "the driver exited $status, not 1"; }
    # The order of the tests in the list is CTest's; each with its lines.
    for want in 'script \(Failed\)|FAIL: the first reason|FAIL: the second reason' \
                'gtest \(Failed\)|Case\.cpp:12: Failure|\[  FAILED  \] Suite\.Case \(0 ms\)' \
                'crashes \(Exception: SegFault\)|\(no FAIL line; its last output:\)|no reason given'; do
        IFS='|' read -r -a lines <<<"$want"
        patterns=("^    failed: ${lines[0]}\$")
        for line in "${lines[@]:1}"; do patterns+=("^      $line\$"); done
        expect_in_order "$work/out" '^tests +FAILED ' "${patterns[@]}" 'rerun this stage alone: \./dev test tests$'
    done
    ! grep -q '^ .*not a failure' "$work/out" || { cat "$work/out"; die "a passed or skipped test's line was shown"; }
    ! grep -q 'failed: skips' "$work/out" || { cat "$work/out"; die "a skipped test was listed as failed"; }
    expect_in_order "$work/out" '^script +FAILED .*\(exit 3\)' "^    FAIL: a script stage's reason\$" \
        'rerun this stage alone: \./dev test script$'
    ;;
*)
    echo "usage: $0 lane-dies|lane-dies-random|fail-lines" >&2; exit 2 ;;
esac
echo "ok"
