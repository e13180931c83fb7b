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
  dir=$(mktemp -d /tmp/quz_bench_cimd2_XXXXXX)
  mkdir -p "$dir/log"
  cp "$src/etc/cimd2/routing" "$src/etc/cimd2/users" "$dir/"
  sinkout=$dir/sink.out
  node "$src/bench/cimd2_load.js" sink --count "$count" >"$sinkout" &
  sinkpid=$!
  for _ in $(seq 100); do grep -q listening "$sinkout" 2>/dev/null && break; sleep 0.1; done
  smscport=$(num "$(head -1 "$sinkout")" port)
  appsport=$(free_port)
  key=$(printf '0x%08x' $((0x54000000 + (($$ & 0xffff) << 8) + sessions)))
  sed -e "s/^SHMKEY=.*/SHMKEY=$key/" \
      -e "s/^ADDRESS=127.0.0.1:9971/ADDRESS=127.0.0.1:$appsport/" \
      -e "s/^ADDRESS=127.0.0.1:9970/ADDRESS=127.0.0.1:$smscport/" \
      -e "s/^INSTANCES=1\$/INSTANCES=$sessions/" \
      -e "s/^WINDOWSIZE=.*/WINDOWSIZE=100/" \
      -e "s/^LOGLEVEL=.*/LOGLEVEL=WARNING/" \
      "$src/etc/cimd2/server.cfg" >"$dir/server.cfg"
  idwindow "$dir/server.cfg"
  QUZDIR=$dir QUZLOGDIR=$dir/log "$quzd" --fg >"$dir/quzd.out" 2>&1 &
  qpid=$!
  for _ in $(seq 300); do grep -q "quzd started" "$dir/log/general" 2>/dev/null && break; sleep 0.1; done
  line=$(timeout 600 node "$src/bench/cimd2_load.js" load --port "$appsport" --user app1 --password secret1 \
    --count "$count" --sessions "$sessions" --window 100 | tail -1)
  for _ in $(seq 6000); do grep -q sink_done "$sinkout" && break; sleep 0.1; done
  local start last ok end
  start=$(num "$line" start)
  end=$(num "$line" end)
  ok=$(num "$line" ok)
  last=$(num "$(grep sink_done "$sinkout" || true)" last)
  if [ -n "$start" ] && [ -n "$last" ] && [ "$last" -gt "$start" ]; then
    # Through: first submission to the centre's last answer; intake: first
    # submission to the application's last answer.
    printf '%-10s %8d messages  %8d accepted  %8.1f s  %10.0f msg/s through  %10.0f msg/s intake\n' \
      "$sessions session(s)" "$count" "$ok" "$(echo "($last - $start) / 1000" | bc -l)" \
      "$(echo "$count * 1000 / ($last - $start)" | bc -l)" "$(echo "$count * 1000 / ($end - $start + 1)" | bc -l)"
  else
    echo "$sessions session(s): incomplete (load: ${line:-none}; sink: $(tail -1 "$sinkout"))"
  fi
  cleanup
}

echo "CIMD2 through quzd, LevelDB store, window 100, $count messages per run"
[ -n "${QUZ_BENCH_ONLY8:-}" ] || run_one 1
run_one 8
