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

# The sample with its key, ports, instances and log level for the run
# (in the directory new_run made).
configure() {
  local appsport=$1 smscport=$2 sessions=$3
  sample_config ucp 9961="$appsport" 9960="$smscport" -- -e "s/^INSTANCES=1\$/INSTANCES=$sessions/" \
    -e "s/^LOGLEVEL=.*/LOGLEVEL=WARNING/"
}

run_one() {
  local sessions=$1 sinkout appsport smscport line
  new_run ucp ucp
  sinkout=$dir/sink.out
  smscport=$(free_port)
  appsport=$(free_port)
  "$sink" --protocol ucp --port "$smscport" --threads "$sessions" --count "$count" >"$sinkout" 2>"$dir/sink.err" &
  sinkpid=$!
  key=$(key_of 0x55000000 "$sessions")
  configure "$appsport" "$smscport" "$sessions"
  run_quzd
  line=$(timeout 600 node "$src/bench/ucp_load.js" load --port "$appsport" --user app1 --password secret1 \
    --count "$count" --sessions "$sessions" --window 99 | tail -1)
  wait_for sink_done "$sinkout" 6000
  report_rate "$(printf '%-10s' "$sessions session(s)")" "$sessions session(s)" "$line" "$sinkout"
  cleanup
}

# Resident memory with messages queued behind a message centre that is not
# there: the outgoing connector points at a closed loopback port.
run_queued() {
  local n=$1 appsport deadport
  new_run ucp ucp
  appsport=$(free_port)
  deadport=$(free_port)
  key=$(key_of 0x55000000 99)
  configure "$appsport" "$deadport" 8
  run_quzd
  queued_memory "$n" node "$src/bench/ucp_load.js" load --port "$appsport" --user app1 --password secret1 \
    --count "$n" --sessions 8 --window 99
}

echo "UCP through quzd, LevelDB store, window 99, quzsink as the centre, $count messages per run"
[ -n "${QUZ_BENCH_ONLY8:-}" ] || run_one 1
run_one 8
queued=${QUZ_BENCH_UCP_QUEUED:-1000000}
if [ "$queued" -gt 0 ]; then
  echo "Memory of quzd with messages queued (QUZ_BENCH_UCP_QUEUED, 0 skips)"
  run_queued "$queued"
fi
