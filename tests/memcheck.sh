#!/usr/bin/env bash
# Runs every GoogleTest binary of a build under valgrind's memcheck: any
# memory error or definitely lost block fails. Blocks still reachable at exit
# are expected: the bundles never unload the main plug-in they load.
#
#   tests/memcheck.sh <build dir>
#
# Left out: death tests, whose child processes end in abort() on purpose, and
# the out-of-memory tests: valgrind puts its own allocator in place of
# operator new, so the tests' failing replacement never runs. Those run under
# AddressSanitizer and LeakSanitizer instead.
set -euo pipefail

build="${1:?usage: $0 <build dir>}"
status=0
shopt -s nullglob
for test in "$build"/bin/*_tests "$build"/bin/*-test; do
    [ -x "$test" ] || continue
    log="$build/memcheck-$(basename "$test").log"
    echo "memcheck: $(basename "$test")"
    if ! valgrind --quiet --error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite \
            --suppressions="$(dirname "${BASH_SOURCE[0]}")/memcheck.supp" \
            --show-leak-kinds=definite --log-file="$log" \
            "$test" --gtest_filter='-*Death*:*OutOfMemory*' --gtest_brief=1 >"$log.out" 2>&1; then
        echo "  FAILED: see $log and $log.out"
        tail -n 40 "$log" "$log.out"
        status=1
    fi
done
exit "$status"
