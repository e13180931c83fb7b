#!/usr/bin/env bash
# Start-up on a full LevelDB store: how long quzd takes to load N stored
# queue entries. An application submits N messages (the second argument,
# default 1,000,000) over 8 sessions to the incoming connector of the
# sample configuration in etc/smpp while the message centre behind the
# outgoing connector is not there; quzd is then killed with SIGKILL and
# its store kept. Each of RUNS restarts (the third argument, default 3)
# starts quzd on a fresh copy of that store with the centre (a node sink)
# listening, at LOGLEVEL=WARNING, and prints the seconds to "quzd started"
# (the time the line carries: the log is written behind), quzd's CPU time
# and VmRSS by then, and the seconds to the first delivery.
#
# QUZ_BENCH_STORE=DIR keeps the filled store in DIR: a later run with the
# same DIR (of the same N) skips the submission, so that two builds are
# compared on the same entries. QUZ_BENCH_PERF=FILE records a call-graph
# profile (perf record -g) of quzd's start-up in FILE. QUZ_BENCH_LOGS=DIR
# keeps each run's general log and standard output there (run-N.general,
# run-N.out); QUZ_BENCH_LOGLEVEL sets the restarts' log level (INFO shows
# the load's progress lines).
#   bench/store_load.sh [build-dir] [messages] [runs]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
n=${2:-1000000}
runs=${3:-3}
[ "$n" -gt 0 ] || exit 0
. "$src/bench/lib_smpp.sh"

store=${QUZ_BENCH_STORE:-}
profile=${QUZ_BENCH_PERF:-}
logs=${QUZ_BENCH_LOGS:-}
scratch_store=
perfpid=
cleanup_store() {
  [ -n "$perfpid" ] && { kill -INT "$perfpid" 2>/dev/null || true; wait "$perfpid" 2>/dev/null || true; }
  cleanup
  [ -n "$scratch_store" ] && rm -rf "$scratch_store"
  return 0
}
cleanup_on_exit
trap cleanup_store EXIT

cpu_ms() { awk -v t="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / t)}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The CPU time of quzd's main thread, which runs the start-up (the load
# is its work; the rest of the process's CPU ran beside it).
main_cpu_ms() { awk '{print int($1 / 1e6)}' "/proc/$1/task/$1/schedstat" 2>/dev/null || echo 0; }
logged_ms() {
  local ts
  ts=$(grep -h "$1" "$dir/log/general" | head -1 | cut -c1-26)
  [ -n "$ts" ] && date -d "$ts" +%s%3N
}
now_ms() { date +%s%3N; }
# Milliseconds the threads of $1 were ready to run but waited for a CPU
# (another load on the machine makes the wall time longer by about that).
waited_ms() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{w += $2} END {print int(w / 1e6)}'; }

# The run's configuration on fresh ports (appsport, smscport, key) at
# log level $2.
configure() {
  appsport=$(free_port)
  smscport=$(free_port)
  key=$(key_of 0x54000000 "$1")
  sed -e "s/^SHMKEY=.*/SHMKEY=$key/" \
      -e "s/^ADDRESS=127.0.0.1:2776/ADDRESS=127.0.0.1:$appsport/" \
      -e "s/^ADDRESS=127.0.0.1:2775/ADDRESS=127.0.0.1:$smscport/" \
      -e "s/^WINDOWSIZE=.*/WINDOWSIZE=100/" \
      -e "s/^LOGLEVEL=.*/LOGLEVEL=$2/" \
      "$src/etc/smpp/server.cfg" >"$dir/server.cfg"
}

start_quzd() {
  run_quzd
  grep -q "quzd started" "$dir/log/general" 2>/dev/null || exit 1
}

if [ -z "$store" ]; then
  scratch_store=$(mktemp -d /tmp/quz_bench_store_XXXXXX)
  store=$scratch_store
fi
if [ ! -f "$store/.filled" ]; then
  mkdir -p "$store"
  new_run storeload smpp
  configure 0 WARNING
  echo "filling the store with $n messages behind a stopped centre"
  start_quzd
  queue_load 3600 node "$src/bench/smpp_load.js" load --port "$appsport" --user app1 --password secret1 \
    --count "$n" --sessions 8 --window 100
  if [ -z "$ok" ] || [ "$ok" -eq 0 ]; then
    echo "fill: incomplete (load: ${line:-none})"
    exit 1
  fi
  kill_quzd
  tar -C "$dir" --exclude=./log --exclude=./server.cfg --exclude=./quzd.out -cf - . | tar -C "$store" -xf -
  echo "$ok" >"$store/.filled"
  cleanup
fi
stored=$(cat "$store/.filled")
echo "start-up on $stored stored entries (LevelDB), log level ${QUZ_BENCH_LOGLEVEL:-WARNING}"

for r in $(seq "$runs"); do
  new_run storeload smpp
  tar -C "$store" --exclude=./.filled -cf - . | tar -C "$dir" -xf -
  configure "$r" "${QUZ_BENCH_LOGLEVEL:-WARNING}"
  sinkout=$dir/sink.out
  launch_sink "$sinkout" node "$src/bench/smpp_load.js" sink --count "$stored" --port "$smscport"
  t2=$(now_ms)
  # As run_quzd, with the profiler attached as soon as quzd runs.
  QUZDIR=$dir QUZLOGDIR=$dir/log "$quzd" --fg >>"$dir/quzd.out" 2>&1 &
  qpid=$!
  if [ -n "$profile" ]; then
    perf record ${QUZ_BENCH_PERF_OPTS:--g} -o "$profile" -p "$qpid" >/dev/null 2>&1 &
    perfpid=$!
  fi
  for _ in $(seq 6000); do
    grep -q "quzd started" "$dir/log/general" 2>/dev/null && break
    kill -0 "$qpid" 2>/dev/null || break
    sleep 0.01
  done
  grep -q "quzd started" "$dir/log/general" 2>/dev/null || { echo "run $r: quzd did not start: $(tail -3 "$dir/quzd.out")"; exit 1; }
  t3=$(logged_ms "quzd started")
  cpu=$(cpu_ms "$qpid")
  maincpu=$(main_cpu_ms "$qpid")
  rss=$(vm_kb "$qpid")
  waited=$(waited_ms "$qpid")
  if [ -n "$perfpid" ]; then
    kill -INT "$perfpid" 2>/dev/null || true
    wait "$perfpid" 2>/dev/null || true
    perfpid= profile=
  fi
  wait_for sink_first "$sinkout" 6000
  first=$(num "$(grep sink_first "$sinkout" || true)" first)
  printf 'run %d   %8d stored: "quzd started" after %.2f s (%.2f s CPU, %.2f s of it the main thread, %.2f s waiting for a CPU, VmRSS %d MiB), first delivery after %.2f s\n' \
    "$r" "$stored" "$(echo "($t3 - $t2) / 1000" | bc -l)" "$(echo "$cpu / 1000" | bc -l)" "$(echo "$maincpu / 1000" | bc -l)" \
    "$(echo "$waited / 1000" | bc -l)" $((rss / 1024)) "$(echo "(${first:-$t2} - $t2) / 1000" | bc -l)"
  kill_quzd
  if [ -n "$logs" ]; then
    mkdir -p "$logs"
    cp "$dir/log/general" "$logs/run-$r.general"
    cp "$dir/quzd.out" "$logs/run-$r.out"
  fi
  cleanup
done
