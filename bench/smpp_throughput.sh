#!/usr/bin/env bash
# Messages per second through quzd over SMPP with the LevelDB store (or the
# Tokyo Cabinet files with QUZ_BENCH_BACKEND=TC): the batched application
# of bench/smpp_loadgen.cpp submits to the incoming connector of the sample
# configuration in etc/smpp, quzd queues each message and delivers it over
# the outgoing connector to the same program's centre, which answers at
# once. The time runs from the
# first submit_sm to the sink's last answer. Window 100; 1 and 8 sessions
# on each side, at the sample's log level (QUZ_BENCH_LOGLEVEL overrides
# it), once with the sample's IDWINDOW and once with the default of 1 (one
# synced write of the id file per reservation), each with quzd's CPU time
# per 1,000 messages; then the same load straight to the sink, the
# peers' own limit on this machine.
# (Memory, restart and drain of a backlog: smpp_backlog.sh.)
# With QUZ_BENCH_PERF=<dir> each run is also recorded by perf (Debian's
# linux-perf) into <dir>/perf-<sessions>-<idwindow>.data, call graphs
# included (QUZ_BENCH_PERF_OPTS replaces "-g -F 999"), for `perf report`.
#   bench/smpp_throughput.sh [build-dir] [messages]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
count=${2:-${QUZ_BENCH_SMPP_COUNT:-20000}}
. "$src/bench/lib_smpp.sh"

cleanup_on_exit

# Message ids reserved ahead per synced write of the id file: the sample's
# value unless QUZ_BENCH_IDWINDOW (or the second argument) says otherwise;
# "default" removes the key, which leaves the built-in 1.
idwindow() {
  local w=${2:-${QUZ_BENCH_IDWINDOW:-}}
  [ -n "$w" ] || return 0
  sed -i '/^IDWINDOW=/d' "$1"
  [ "$w" = default ] || echo "IDWINDOW=$w" >>"$1"
}

# The store of the runs: the sample's (LevelDB) unless QUZ_BENCH_BACKEND
# names another (TC, LEVELDB).
backend=${QUZ_BENCH_BACKEND:-}
case $backend in
  "" | LEVELDB) store="LevelDB store" ;;
  TC) store="Tokyo Cabinet store" ;;
  *) echo "QUZ_BENCH_BACKEND: TC or LEVELDB, not $backend" >&2; exit 1 ;;
esac
set_backend() {
  [ -z "$backend" ] || sed -i "s/^LOGLEVEL=.*/&\nBACKEND=$backend/" "$1"
}

# The log level of the runs: the sample's unless QUZ_BENCH_LOGLEVEL is set.
loglevel() {
  [ -z "${QUZ_BENCH_LOGLEVEL:-}" ] || sed -i "s/^LOGLEVEL=.*/LOGLEVEL=$QUZ_BENCH_LOGLEVEL/" "$1"
}

# quzd's user and system CPU time so far, in clock ticks.
cpu_ticks() {
  awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0
}

run_one() {
  local sessions=$1 window=${2:-} sinkout appsport smscport line cpu0 cpu1
  new_run smpp smpp
  sinkout=$dir/sink.out
  launch_sink "$sinkout" "$smppgen" sink --count "$count"
  smscport=$(num "$(head -1 "$sinkout")" port)
  appsport=$(free_port)
  key=$(key_of 0x53000000 "$sessions")
  sample_config smpp 2776="$appsport" 2775="$smscport" -- -e "s/^INSTANCES=1\$/INSTANCES=$sessions/" \
    -e "s/^WINDOWSIZE=.*/WINDOWSIZE=100/"
  loglevel "$dir/server.cfg"
  set_backend "$dir/server.cfg"
  idwindow "$dir/server.cfg" "$window"
  run_quzd
  cpu0=$(cpu_ticks "$qpid")
  local perfpid=
  if [ -n "${QUZ_BENCH_PERF:-}" ]; then
    perf record -q ${QUZ_BENCH_PERF_OPTS:--g -F 999} -p "$qpid" -o "$QUZ_BENCH_PERF/perf-$sessions-${window:-sample}.data" >/dev/null 2>&1 &
    perfpid=$!
  fi
  # A load that hits its time bound still leaves the "incomplete" row.
  line=$(timeout 600 "$smppgen" load --port "$appsport" --user app1 --password secret1 \
    --count "$count" --sessions "$sessions" --window 100 | tail -1) || true
  wait_for sink_done "$sinkout" 6000
  cpu1=$(cpu_ticks "$qpid")
  if [ -n "$perfpid" ]; then kill -INT "$perfpid" 2>/dev/null || true; wait "$perfpid" 2>/dev/null || true; fi
  local label cpu
  printf -v label '%-10s IDWINDOW %-8s' "$sessions session(s)" "${window:-sample}"
  printf -v cpu '  %6.1f ms CPU per 1000' "$(echo "($cpu1 - $cpu0) * 1000 / $(getconf CLK_TCK) * 1000 / $count" | bc -l)"
  report_rate "$label" "$sessions session(s), IDWINDOW ${window:-sample}" "$line" "$sinkout" "$cpu"
  cleanup
}

# The peers' own limit on this machine: the same load straight to the
# sink, with no quzd between them, beside the runs through quzd.
run_direct() {
  local sessions=$1 sinkout line label
  dir=$(mktemp -d /tmp/quz_bench_smpp_direct_XXXXXX)
  sinkout=$dir/sink.out
  launch_sink "$sinkout" "$smppgen" sink --count "$count"
  line=$(timeout 600 "$smppgen" load --port "$(num "$(head -1 "$sinkout")" port)" \
    --user app1 --password secret1 --count "$count" --sessions "$sessions" --window 100 | tail -1) || true
  wait_for sink_done "$sinkout" 6000
  printf -v label '%-10s %-17s' "$sessions session(s)" "sink's own limit"
  report_rate "$label" "$sessions session(s), straight to the sink" "$line" "$sinkout"
  cleanup
}

echo "SMPP through quzd, $store, window 100, $count messages per run, log level ${QUZ_BENCH_LOGLEVEL:-of the sample}"
for window in "" default; do
  [ -n "${QUZ_BENCH_ONLY8:-}" ] || run_one 1 "$window"
  run_one 8 "$window"
done
[ -n "${QUZ_BENCH_ONLY8:-}" ] || run_direct 1
run_direct 8
