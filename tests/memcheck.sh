#!/usr/bin/env bash
# Runs every GoogleTest binary of a build under valgrind's memcheck, several
# at once (usage below): any memory error or definitely lost block fails.
# Blocks still reachable at exit are expected: the bundles never unload the
# main plug-in they load.
#
# Left out: death tests, whose child processes end in abort() on purpose, and
# the out-of-memory tests: valgrind puts its own allocator in place of
# operator new, so the tests' failing replacement never runs. Those run under
# AddressSanitizer and LeakSanitizer instead.
set -euo pipefail

usage() {
    cat <<'USAGE'
Usage: tests/memcheck.sh <build dir>

Runs <build dir>/bin/*_tests and *-test under valgrind's memcheck, as many at
once as CTEST_PARALLEL_LEVEL says (default: the machine's cores), each with
its log in <build dir>/memcheck-<binary>.log (valgrind's) and .log.out (the
test's). Exits 1 when any binary failed, after all have run.
USAGE
}
[ $# -eq 1 ] || { usage >&2; exit 2; }
build="$1"
parallel="${CTEST_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}"
[[ "$parallel" =~ ^[1-9][0-9]*$ ]] || { echo "CTEST_PARALLEL_LEVEL must be a whole number above 0" >&2; exit 2; }
suppressions="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/memcheck.supp"

# memcheck_one <test binary>: exit 0 when memcheck found nothing and the tests passed.
memcheck_one() {
    local test="$1" log start=$SECONDS status=0
    log="$build/memcheck-$(basename "$1").log"
    valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
        --suppressions="$suppressions" --show-leak-kinds=definite --log-file="$log" \
        "$test" --gtest_filter='-*Death*:*OutOfMemory*' --gtest_brief=1 >"$log.out" 2>&1 || status=$?
    echo "$status $((SECONDS - start))" >"$log.status"
    return "$status"
}

shopt -s nullglob
tests=()
for test in "$build"/bin/*_tests "$build"/bin/*-test; do
    [ -x "$test" ] && tests+=("$test")
done
[ "${#tests[@]}" -gt 0 ] || { echo "no test binaries in $build/bin (build it first)" >&2; exit 1; }

# The largest binaries first, as the longest runs, so that the last to start
# are short ones.
mapfile -t tests < <(ls -S "${tests[@]}")
running=0
for test in "${tests[@]}"; do
    if [ "$running" -ge "$parallel" ]; then
        wait -n || true
        running=$((running - 1))
    fi
    memcheck_one "$test" &
    running=$((running + 1))
done
wait || true

status=0
for test in "${tests[@]}"; do
    log="$build/memcheck-$(basename "$test").log"
    read -r result took <"$log.status"
    if [ "$result" -eq 0 ]; then
        echo "memcheck: $(basename "$test") ok (${took}s)"
    else
        echo "memcheck: $(basename "$test") FAILED (exit $result, ${took}s): see $log and $log.out"
        tail -n 40 "$log" "$log.out"
        status=1
    fi
done
exit "$status"
