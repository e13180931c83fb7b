#!/usr/bin/env bash
# Runs every fuzz target of fuzz/fuzz_<name>.cpp, built in BUILD/fuzz/, for
# SECONDS seconds each, starting from its seed corpus fuzz/corpus/<name>/
# (when there is one) and the inputs earlier runs kept in
# BUILD/fuzz-corpus/<name>/. New inputs, crash inputs and logs go to the
# build directory, never into the source tree. Exits 1 when any target
# found a crash, a leak, a time-out or a broken property.
#
#   fuzz/run.sh [BUILD [SECONDS]]      (defaults: build-fuzz, $FUZZ_SECONDS or 10)
#   FUZZ_TARGETS="udh_parse charset"   runs only those targets
set -uo pipefail

src=$(cd "$(dirname "$0")" && pwd)
build=${1:-build-fuzz}
seconds=${2:-${FUZZ_SECONDS:-10}}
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

failed=()
for name in "${names[@]}"; do
  bin="$build/fuzz/fuzz_$name"
  if [ ! -x "$bin" ]; then
    echo "fuzz: $name: $bin is not built" >&2
    failed+=("$name")
    continue
  fi
  corpus="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name"
  log="$build/fuzz-logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$build/fuzz-logs"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
        -artifact_prefix="$artifacts/")
  [ -f "$src/fuzz_$name.dict" ] && args+=(-dict="$src/fuzz_$name.dict")
  dirs=("$corpus")
  [ -d "$src/corpus/$name" ] && dirs+=("$src/corpus/$name")
  if "$bin" "${args[@]}" "${dirs[@]}" >"$log" 2>&1; then
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$')
    echo "fuzz: $name: ok, ${runs:-?} inputs in ${seconds}s"
  else
    echo "fuzz: $name: FAILED (log $log, input in $artifacts/)" >&2
    grep -v -E '^(#[0-9]|INFO:|[[:space:]]+NEW_FUNC)' "$log" | tail -n 40 >&2
    failed+=("$name")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
