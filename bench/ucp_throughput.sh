#!/usr/bin/env bash
# Messages per second through quzd over UCP/EMI with the LevelDB store: a
# node application submits (51) to the incoming connector of the sample
# configuration in etc/ucp, quzd queues each message and delivers it over
# the outgoing connector to quzsink --protocol ucp, which answers at once.
# The time runs from the first 51 to the centre's last answer. Window 99
# (UCP's limit); 1 and 8 sessions on each side. Compare with
# smpp_throughput.sh of the same run.
# Then quzd's resident memory with QUZ_BENCH_UCP_QUEUED messages (default
# 1,000,000) queued behind a stopped centre.
#   bench/ucp_throughput.sh [build-dir] [messages]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
count=${2:-${QUZ_BENCH_UCP_COUNT:-20000}}
. "$src/bench/lib_smpp.sh"
sink=$build/quzsink
[ -x "$sink" ] || { echo "no quzsink in $build" >&2; exit 1; }

cleanup_on_exit

# The sample with its key, ports, instances and log level for the run.
configure() {
  local appsport=$1 smscport=$2 sessions=$3
  mkdir -p "$dir/log"
  cp "$src/etc/ucp/routing" "$src/etc/ucp/users" "$dir/"
  sed -e "s/^SHMKEY=.*/SHMKEY=$key/" \
      -e "s/^ADDRESS=127.0.0.1:9961/ADDRESS=127.0.0.1:$appsport/" \
      -e "s/^ADDRESS=127.0.0.1:9960/ADDRESS=127.0.0.1:$smscport/" \
      -e "s/^INSTANCES=1\$/INSTANCES=$sessions/" \
      -e "s/^LOGLEVEL=.*/LOGLEVEL=WARNING/" \
      "$src/etc/ucp/server.cfg" >"$dir/server.cfg"
}

start_quzd() {
  QUZDIR=$dir QUZLOGDIR=$dir/log "$quzd" --fg >"$dir/quzd.out" 2>&1 &
  qpid=$!
  for _ in $(seq 300); do grep -q "quzd started" "$dir/log/general" 2>/dev/null && break; sleep 0.1; done
}

run_one() {
  local sessions=$1 sinkout appsport smscport line
  dir=$(mktemp -d /tmp/quz_bench_ucp_XXXXXX)
  sinkout=$dir/sink.out
  smscport=$(free_port)
  appsport=$(free_port)
  "$sink" --protocol ucp --port "$smscport" --threads "$sessions" --count "$count" >"$sinkout" 2>"$dir/sink.err" &
  sinkpid=$!
  key=$(printf '0x%08x' $((0x55000000 + (($$ & 0xffff) << 8) + sessions)))
  configure "$appsport" "$smscport" "$sessions"
  start_quzd
  line=$(timeout 600 node "$src/bench/ucp_load.js" load --port "$appsport" --user app1 --password secret1 \
    --count "$count" --sessions "$sessions" --window 99 | tail -1)
  for _ in $(seq 6000); do grep -q sink_done "$sinkout" && break; sleep 0.1; done
  local start last ok end
  start=$(num "$line" start)
  end=$(num "$line" end)
  ok=$(num "$line" ok)
  last=$(num "$(grep sink_done "$sinkout" || true)" last)
  if [ -n "$start" ] && [ -n "$last" ] && [ "$last" -gt "$start" ]; then
    # Through: first 51 to the centre's last answer; intake: first 51 to
    # the application's last answer.
    printf '%-10s %8d messages  %8d accepted  %8.1f s  %10.0f msg/s through  %10.0f msg/s intake\n' \
      "$sessions session(s)" "$count" "$ok" "$(echo "($last - $start) / 1000" | bc -l)" \
      "$(echo "$count * 1000 / ($last - $start)" | bc -l)" "$(echo "$count * 1000 / ($end - $start + 1)" | bc -l)"
  else
    echo "$sessions session(s): incomplete (load: ${line:-none}; sink: $(tail -1 "$sinkout"))"
  fi
  cleanup
}

# Resident memory with messages queued behind a message centre that is not
# there: the outgoing connector points at a closed loopback port.
run_queued() {
  local n=$1 appsport deadport line t0 t1 idle
  dir=$(mktemp -d /tmp/quz_bench_ucp_XXXXXX)
  appsport=$(free_port)
  deadport=$(free_port)
  key=$(printf '0x%08x' $((0x55000000 + (($$ & 0xffff) << 8) + 99)))
  configure "$appsport" "$deadport" 8
  start_quzd
  idle=$(awk '/^VmRSS/ {print $2}' "/proc/$qpid/status")
  t0=$(date +%s.%N)
  line=$(timeout 1800 node "$src/bench/ucp_load.js" load --port "$appsport" --user app1 --password secret1 \
    --count "$n" --sessions 8 --window 99 | tail -1)
  t1=$(date +%s.%N)
  local ok rss hwm
  ok=$(num "$line" ok)
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$qpid/status" 2>/dev/null || true)
  hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$qpid/status" 2>/dev/null || true)
  if [ -n "$ok" ] && [ -n "$rss" ]; then
    printf '%8d queued (%d accepted in %.1f s) behind a stopped centre: VmRSS %d MiB, VmHWM %d MiB (%d MiB at start, %.0f bytes per message)\n' \
      "$n" "$ok" "$(echo "$t1 - $t0" | bc -l)" $((rss / 1024)) $((hwm / 1024)) $((idle / 1024)) \
      "$(echo "($rss - $idle) * 1024 / ($ok + 1)" | bc -l)"
  else
    echo "queued $n: incomplete (load: ${line:-none})"
  fi
  # Shutting down with a full queue is not what is measured.
  kill -9 "$qpid" 2>/dev/null || true
  wait "$qpid" 2>/dev/null || true
  qpid=
  cleanup
}

echo "UCP through quzd, LevelDB store, window 99, quzsink as the centre, $count messages per run"
[ -n "${QUZ_BENCH_ONLY8:-}" ] || run_one 1
run_one 8
queued=${QUZ_BENCH_UCP_QUEUED:-1000000}
if [ "$queued" -gt 0 ]; then
  echo "Memory of quzd with messages queued (QUZ_BENCH_UCP_QUEUED, 0 skips)"
  run_queued "$queued"
fi
