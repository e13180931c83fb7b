#!/usr/bin/env bash
# Runs every fuzz target of fuzz/fuzz_<name>.cpp, built in BUILD/fuzz/, for
# SECONDS seconds each, starting from its seed corpus fuzz/corpus/<name>/
# (when there is one) and the inputs earlier runs kept in
# BUILD/fuzz-corpus/<name>/. New inputs, crash inputs and logs go to the
# build directory, never into the source tree. Exits 1 when any target
# found a crash, a leak, a time-out or a broken property.
#
# Targets run JOBS at a time, each on a core of its own for its whole
# time; the results are printed in the targets' order.
#
#   fuzz/run.sh [BUILD [SECONDS [JOBS]]]  (defaults: build-fuzz, $FUZZ_SECONDS or 10, nproc)
#   FUZZ_TARGETS="udh_parse charset"     runs only those targets
set -uo pipefail

src=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-fuzz}
seconds=${2:-${FUZZ_SECONDS:-10}}
jobs=${3:-$(nproc)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

names=()
if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a names <<<"$FUZZ_TARGETS"
else
  for f in "$src"/fuzz_*.cpp; do
    n=$(basename "$f" .cpp)
    names+=("${n#fuzz_}")
  done
fi

# One target: its verdict goes to BUILD/fuzz-logs/NAME.result, "ok" or
# "failed" on the first line and what to print after it.
run_target() {
  local name=$1
  local bin="$build/fuzz/fuzz_$name"
  local corpus="$build/fuzz-corpus/$name"
  local artifacts="$build/fuzz-artifacts/$name"
  local log="$build/fuzz-logs/$name.log"
  local result="$build/fuzz-logs/$name.result"
  if [ ! -x "$bin" ]; then
    printf 'failed\nfuzz: %s: %s is not built\n' "$name" "$bin" >"$result"
    return
  fi
  mkdir -p "$corpus" "$artifacts"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$artifacts/")
  [ -f "$src/fuzz_$name.dict" ] && args+=(-dict="$src/fuzz_$name.dict")
  local dirs=("$corpus")
  [ -d "$src/corpus/$name" ] && dirs+=("$src/corpus/$name")
  if "$bin" "${args[@]}" "${dirs[@]}" >"$log" 2>&1; then
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
    printf 'ok\nfuzz: %s: ok, %s inputs in %ss\n' "$name" "${runs:-?}" "$seconds" >"$result"
  else
    {
      echo failed
      echo "fuzz: $name: FAILED (log $log, input in $artifacts/)"
      grep -v -E '^(#[0-9]|INFO:|[[:space:]]+NEW_FUNC)' "$log" | tail -n 40
    } >"$result"
  fi
}

mkdir -p "$build/fuzz-logs"
running=0
for name in "${names[@]}"; do
  rm -f "$build/fuzz-logs/$name.result"
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$name" &
  running=$((running + 1))
done
wait

failed=()
for name in "${names[@]}"; do
  result="$build/fuzz-logs/$name.result"
  if [ -f "$result" ] && [ "$(head -n 1 "$result")" = ok ]; then
    tail -n +2 "$result"
  else
    [ -f "$result" ] && tail -n +2 "$result" >&2
    [ -f "$result" ] || echo "fuzz: $name: no result" >&2
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
