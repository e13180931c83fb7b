#!/usr/bin/env bash
# Messages per second submitted over HTTP through quzd: clients of
# bench/http_loadgen.cpp, each on one kept-alive HTTP/1.1 connection,
# submit to /bin/send on the sample configuration in etc/http (LevelDB
# store); quzd queues each message and delivers it over the outgoing SMPP
# connector to the centre of bench/smpp_loadgen.cpp. 1 and 16 clients, GET
# and JSON POST. Printed: through (first request to the centre's last
# submit_sm), intake (to the last answer), quzd's CPU time per 1,000
# messages, and the same load against a trivial responder as the load's
# own ceiling; then the SMPP-in rows of this machine for the same road
# (bench/smpp_throughput.sh, 8 sessions, without receipts) and the SMPP
# sink's own limit. Then HTTP in and HTTP out:
# the sample's outgoing HTTP connector "provider" with 1 and 8 instances
# delivers to a node sink that answers "ok" at once (keep-alive), one
# message per request and MESSAGES_PER_REQUEST 100; printed beside it the
# HTTP-to-SMPP figure of the same run.
#   bench/http_throughput.sh [build-dir] [messages]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
count=${2:-${QUZ_BENCH_HTTP_COUNT:-20000}}
quzd=$build/quzd
[ -x "$quzd" ] || { echo "no quzd in $build" >&2; exit 1; }
command -v node >/dev/null || { echo "node is missing" >&2; exit 1; }
. "$src/bench/lib.sh"
# The batched C++ HTTP client and SMPP centre, built beside quzd.
httpgen=$build/http_loadgen
smppgen=$build/smpp_loadgen
[ -x "$httpgen" ] && [ -x "$smppgen" ] || { echo "no http_loadgen or smpp_loadgen in $build" >&2; exit 1; }

dir= sinkpid= qpid= rpid= key=
cleanup() {
  for p in $qpid $sinkpid $rpid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -n "$key" ] && ipcrm -M "$key" 2>/dev/null || true
  [ -n "$dir" ] && rm -rf "$dir"
  qpid= sinkpid= rpid= key= dir=
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The load's own ceiling: the same clients against a trivial responder.
baseline() {
  local clients=$1 mode=$2 out line port start end
  out=$(mktemp)
  "$httpgen" responder >"$out" &
  rpid=$!
  wait_for listening "$out" 100
  port=$(num "$(head -1 "$out")" port)
  line=$(timeout 600 "$httpgen" load --port "$port" --count "$count" --clients "$clients" \
    --mode "$mode" | tail -1)
  kill "$rpid" 2>/dev/null || true
  wait "$rpid" 2>/dev/null || true
  rpid=
  rm -f "$out"
  start=$(num "$line" start)
  end=$(num "$line" end)
  echo "$count * 1000 / ($end - $start + 1)" | bc -l
}

# quzd's user and system CPU time so far, in clock ticks.
cpu_ticks() {
  awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0
}

run_one() {
  local clients=$1 mode=$2 sinkout webport line cpu0 cpu1
  new_run http http
  mkdir -p "$dir/spool"
  sinkout=$dir/sink.out
  launch_sink "$sinkout" "$smppgen" sink --count "$count"
  webport=$(free_port)
  key=$(key_of 0x54000000 "$clients")
  sed -e "s/^SHMKEY=.*/SHMKEY=$key/" \
      -e "s/^ADDRESS=127.0.0.1:8080/ADDRESS=127.0.0.1:$webport/" \
      -e "s/^ADDRESS=127.0.0.1:2775/ADDRESS=127.0.0.1:$(num "$(head -1 "$sinkout")" port)/" \
      "$src/etc/http/server.cfg" >"$dir/server.cfg"
  echo "SPOOLDIR=$dir/spool" >>"$dir/server.cfg"
  run_quzd
  cpu0=$(cpu_ticks "$qpid")
  line=$(timeout 600 "$httpgen" load --port "$webport" --count "$count" --clients "$clients" \
    --mode "$mode" | tail -1)
  wait_for sink_done "$sinkout" 6000
  cpu1=$(cpu_ticks "$qpid")
  local start end ok last base
  start=$(num "$line" start)
  end=$(num "$line" end)
  ok=$(num "$line" ok)
  last=$(num "$(grep sink_done "$sinkout" || true)" last)
  cleanup
  base=$(baseline "$clients" "$mode")
  if [ -n "$start" ] && [ -n "$last" ] && [ "$last" -gt "$start" ]; then
    printf '%-2d client(s) %-4s %8d messages %8d accepted %10.0f msg/s through %10.0f msg/s intake %6.1f ms CPU per 1000 %10.0f msg/s trivial responder\n' \
      "$clients" "$mode" "$count" "$ok" "$(echo "$count * 1000 / ($last - $start)" | bc -l)" \
      "$(echo "$count * 1000 / ($end - $start + 1)" | bc -l)" \
      "$(echo "($cpu1 - $cpu0) * 1000 / $(getconf CLK_TCK) * 1000 / $count" | bc -l)" "$base"
  else
    echo "$clients client(s) $mode: incomplete (load: ${line:-none}; sink: $(tail -1 "$sinkout" 2>/dev/null))"
  fi
}

echo "HTTP through quzd, LevelDB store, keep-alive, $count messages per run"
for mode in get json; do
  run_one 1 "$mode"
  run_one 16 "$mode"
done
run_out() {
  local instances=$1 batch=$2 sinkout webport line start last requests
  new_run http http
  mkdir -p "$dir/spool"
  sinkout=$dir/sink.out
  launch_sink "$sinkout" node "$src/bench/http_load.js" sink --count "$count"
  webport=$(free_port)
  key=$(key_of 0x55000000 $((instances + batch)))
  sed -e "s/^SHMKEY=.*/SHMKEY=$key/" \
      -e "s/^ADDRESS=127.0.0.1:8080/ADDRESS=127.0.0.1:$webport/" \
      -e "s|^ADDRESS=http://quz:changeme@127.0.0.1:8081/|ADDRESS=http://quz:changeme@127.0.0.1:$(num "$(head -1 "$sinkout")" port)/|" \
      -e "s/^INSTANCES=2$/INSTANCES=$instances/" \
      -e "s/^# MESSAGES_PER_REQUEST=50/MESSAGES_PER_REQUEST=$batch/" \
      "$src/etc/http/server.cfg" >"$dir/server.cfg"
  echo "SPOOLDIR=$dir/spool" >>"$dir/server.cfg"
  run_quzd
  line=$(timeout 600 node "$src/bench/http_load.js" load --port "$webport" --count "$count" --clients 8 \
    --mode get --prefix 4699 | tail -1)
  wait_for sink_done "$sinkout" 6000
  start=$(num "$line" start)
  last=$(num "$(grep sink_done "$sinkout" || true)" last)
  requests=$(num "$(grep sink_done "$sinkout" || true)" requests)
  cleanup
  if [ -n "$start" ] && [ -n "$last" ] && [ "$last" -gt "$start" ]; then
    printf 'HTTP out %d instance(s) %3d per request %8d messages %10.0f msg/s through %10.0f requests/s\n' \
      "$instances" "$batch" "$count" "$(echo "$count * 1000 / ($last - $start)" | bc -l)" \
      "$(echo "$requests * 1000 / ($last - $start)" | bc -l)"
  else
    echo "HTTP out $instances instance(s) $batch per request: incomplete (load: ${line:-none}; sink: $(tail -1 "$sinkout" 2>/dev/null))"
  fi
}

echo "HTTP in, HTTP out (8 clients, GET; beside it HTTP in, SMPP out):"
run_one 8 get
for batch in 1 100; do
  run_out 1 "$batch"
  run_out 8 "$batch"
done
echo "SMPP in on the same road (8 sessions, for comparison), with the sink's own limit:"
QUZ_BENCH_ONLY8=1 QUZ_BENCH_RECEIPTS=0 bash "$src/bench/smpp_throughput.sh" "$build" "$count" | sed 1d
