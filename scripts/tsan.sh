#!/usr/bin/env bash
# Runs, in a ThreadSanitizer build, the tests whose code under test starts
# threads or is called from several threads, and fails on any report.
#
#   scripts/tsan.sh BUILD_DIR [SLOTS]
#
# SLOTS is ctest's -j: a test that keeps a core busy takes several slots,
# an end-to-end test one (cmake/QuzTests.cmake); the default is four per
# core, as `make tsan` gives.
#
# The tests are the GoogleTest suites listed in tests/tsan_suites.txt; a
# suite of the list that no test program defines is an error, so the list
# cannot go stale. Each suite is one CTest test, "program:Suite". Reports of every process the tests
# start (the test programs, forked children, quzd of the end-to-end tests)
# go to files under BUILD_DIR/tsan-reports: a forked child that ends with
# _exit cannot turn its reports into a failed exit code, so the files are
# what decides. Suppressions, each naming the third-party library it is
# for and why, are in tests/tsan.supp.
set -euo pipefail

build=${1:-build-tsan}
# Absolute: the reports' path is handed to processes that start in other
# directories (quzd of the end-to-end tests runs in its own).
build=$(cd "$build" && pwd)
jobs=${2:-$(( $(nproc) * 4 ))}
src=$(cd "$(dirname "$0")/.." && pwd)

# The suites, with the reason for each group, are listed in
# tests/tsan_suites.txt.
mapfile -t suites < <(sed 's/#.*//' "$src/tests/tsan_suites.txt" | tr -s ' \t' '\n' | grep -v '^$')
regex=":($(IFS='|'; echo "${suites[*]}"))\$"

listed=$(cd "$build" && ctest -N -R "$regex" | sed -n 's/^ *Test *#[0-9]*: [^:]*://p')
missing=()
for s in "${suites[@]}"; do
  grep -qxF -- "$s" <<<"$listed" || missing+=("$s")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "tsan: no test program defines ${missing[*]} (tests/tsan_suites.txt)" >&2
  exit 1
fi

reports="$build/tsan-reports"
rm -rf "$reports"
mkdir -p "$reports"

export TSAN_OPTIONS="log_path=$reports/tsan second_deadlock_stack=1 allocator_may_return_null=1 suppressions=$src/tests/tsan.supp"
status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" -R "$regex") || status=$?

found=$(find "$reports" -type f | sort)
if [ -n "$found" ]; then
  for f in $found; do
    echo "== $f"
    cat "$f"
  done
  echo "tsan: $(echo "$found" | wc -l) process(es) reported; see above" >&2
  exit 1
fi
exit "$status"
