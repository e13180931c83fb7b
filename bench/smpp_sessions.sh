#!/usr/bin/env bash
# Sessions per second through quzd over SMPP, on the sample configuration
# in etc/smpp at its own log level and settings (INSTANCES=10): node
# clients bind as transceiver to the incoming connector, unbind and close,
# in a loop, for QUZ_BENCH_CHURN_SECONDS (default 10) seconds each with 1
# and with 20 clients; printed as bind+unbind cycles per second, each
# beside the same clients against the node package's own server (their
# limit on this machine).
# The 20 clients once more while 200 connections that never send anything
# (opened again when closed) hold the instances they get: the rate of
# sessions must not fall for them.
# Then one well-behaved client's bind while QUZ_BENCH_SILENT (default
# 2,000) connections that never send anything are open.
#   bench/smpp_sessions.sh [build-dir]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
seconds=${QUZ_BENCH_CHURN_SECONDS:-10}
silent=${QUZ_BENCH_SILENT:-2000}
. "$src/bench/lib_smpp.sh"

dir= qpid= key=
cleanup() {
  for p in $qpid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -n "$key" ] && ipcrm -M "$key" 2>/dev/null || true
  [ -n "$dir" ] && rm -rf "$dir"
  qpid= key= dir=
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# quzd on the sample configuration with its ports and key moved; the
# outgoing connector points at a closed port (no centre is needed).
start_quzd() {
  local tag=$1
  new_run sessions smpp
  appsport=$(free_port)
  key=$(key_of 0x54000000 "$tag")
  sample_config smpp 2776="$appsport" 2775="$(free_port)"
  run_quzd
}

# One churn run against port: the figures of its last line. A client that
# hits its time bound leaves the row that says so (set -e would end the
# script there with no row).
churn_line() {
  local who=$1 clients=$2 port=$3 silent_beside=${4:-0} line cycles took
  line=$(timeout $((seconds + 120)) node "$src/bench/smpp_load.js" churn --port "$port" --user app1 \
    --password secret1 --clients "$clients" --seconds "$seconds" --silent "$silent_beside" | tail -1) || true
  cycles=$(num "$line" cycles)
  took=$(num "$line" seconds)
  if [ -n "$cycles" ] && [ -n "$took" ]; then
    printf '%-5s %3d client(s) %8d cycles in %5.1f s %8.1f bind+unbind/s  bind median %5d ms, max %6d ms, %d refused%s\n' \
      "$who" "$clients" "$cycles" "$took" "$(echo "$cycles / $took" | bc -l)" "$(num "$line" bind_median_ms)" \
      "$(num "$line" bind_max_ms)" "$(num "$line" refused)" \
      "$([ "$silent_beside" -gt 0 ] && echo ", beside $silent_beside silent connections")"
  else
    echo "$who $clients client(s): incomplete (${line:-no answer})"
  fi
}

churn() {
  local clients=$1 silent_beside=${2:-0}
  start_quzd "$clients$silent_beside"
  churn_line quzd "$clients" "$appsport" "$silent_beside"
  cleanup
}

# The same clients against the node package's own server, which answers
# at once: the most the clients themselves can do on this machine.
churn_peer() {
  local clients=$1 sinkpid port
  dir=$(mktemp -d /tmp/quz_bench_sessions_XXXXXX)
  launch_sink "$dir/sink.out" node "$src/bench/smpp_load.js" sink
  port=$(num "$(head -1 "$dir/sink.out")" port)
  churn_line node "$clients" "$port"
  kill "$sinkpid" 2>/dev/null || true
  wait "$sinkpid" 2>/dev/null || true
  cleanup
}

silent_open() {
  local line
  start_quzd 99
  line=$(timeout 120 node "$src/bench/smpp_load.js" silent --port "$appsport" --user app1 --password secret1 \
    --silent "$silent" | tail -1) || true
  if [ -n "$(num "$line" bind_ms)" ]; then
    printf '%d silent connections: a bind answered in %d ms with status %d, %d of them still open\n' \
      "$silent" "$(num "$line" bind_ms)" "$(num "$line" status)" "$(num "$line" open)"
  else
    echo "$silent silent connections: no bind answer (${line:-none})"
  fi
  cleanup
}

echo "SMPP sessions through quzd (sample settings), $seconds s per run"
ulimit -n 65536 2>/dev/null || true
for clients in 1 20; do
  churn "$clients"
  churn_peer "$clients"
done
churn 20 200
echo "A client among silent connections (QUZ_BENCH_SILENT, 0 skips)"
[ "$silent" -gt 0 ] && silent_open
true
