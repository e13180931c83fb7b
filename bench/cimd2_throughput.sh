#!/usr/bin/env bash
# Messages per second through quzd over CIMD2 with the LevelDB store: a node
# application submits to the incoming connector of the sample configuration
# in etc/cimd2, quzd queues each message and delivers it over the outgoing
# connector to a node centre that answers at once. The time runs from the
# first SUBMIT_MESSAGE to the centre's last answer. Window 100; 1 and 8
# sessions on each side. Compare with smpp_throughput.sh of the same run.
#   bench/cimd2_throughput.sh [build-dir] [messages]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
count=${2:-${QUZ_BENCH_CIMD2_COUNT:-20000}}
. "$src/bench/lib_smpp.sh"

cleanup_on_exit

# Message ids reserved ahead per synced write of the id file: the sample's
# value unless QUZ_BENCH_IDWINDOW says otherwise (1 shows the cost of one
# fsync per message).
idwindow() {
  if [ -n "${QUZ_BENCH_IDWINDOW:-}" ]; then
    sed -i '/^IDWINDOW=/d' "$1"
    echo "IDWINDOW=$QUZ_BENCH_IDWINDOW" >>"$1"
  fi
}

run_one() {
  local sessions=$1 sinkout appsport smscport line
  new_run cimd2 cimd2
  sinkout=$dir/sink.out
  launch_sink "$sinkout" node "$src/bench/cimd2_load.js" sink --count "$count"
  smscport=$(num "$(head -1 "$sinkout")" port)
  appsport=$(free_port)
  key=$(key_of 0x54000000 "$sessions")
  sample_config cimd2 9971="$appsport" 9970="$smscport" -- -e "s/^INSTANCES=1\$/INSTANCES=$sessions/" \
    -e "s/^WINDOWSIZE=.*/WINDOWSIZE=100/" -e "s/^LOGLEVEL=.*/LOGLEVEL=WARNING/"
  idwindow "$dir/server.cfg"
  run_quzd
  line=$(timeout 600 node "$src/bench/cimd2_load.js" load --port "$appsport" --user app1 --password secret1 \
    --count "$count" --sessions "$sessions" --window 100 | tail -1)
  wait_for sink_done "$sinkout" 6000
  report_rate "$(printf '%-10s' "$sessions session(s)")" "$sessions session(s)" "$line" "$sinkout"
  cleanup
}

echo "CIMD2 through quzd, LevelDB store, window 100, $count messages per run"
[ -n "${QUZ_BENCH_ONLY8:-}" ] || run_one 1
run_one 8
