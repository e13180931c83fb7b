#!/usr/bin/env bash
# MMS per second through quzd: node clients, each on one kept-alive HTTP/1.1
# connection, post 2 KB M-Send.req to the incoming MM1 connector of the
# sample in etc/mms (LevelDB store); quzd queues each message and sends it
# over the outgoing MM7 connector to the node sink of bench/mms_load.js,
# which answers SubmitRsp 1000. 1 and 8 clients. Printed: through (first
# request to the sink's last SubmitRsp), intake (to the last M-Send.conf),
# and the same load posted straight to the sink as the load's own ceiling.
#   bench/mms_throughput.sh [build-dir] [messages]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
count=${2:-${QUZ_BENCH_MMS_COUNT:-5000}}
quzd=$build/quzd
[ -x "$quzd" ] || { echo "no quzd in $build" >&2; exit 1; }
command -v node >/dev/null || { echo "node is missing" >&2; exit 1; }
. "$src/bench/lib.sh"

cleanup_on_exit

start_sink() { launch_sink "$1" node "$src/bench/mms_load.js" sink --count "$count"; }

baseline() {
  local clients=$1 out line start last
  out=$(mktemp)
  start_sink "$out"
  line=$(timeout 600 node "$src/bench/mms_load.js" load --port "$(num "$(head -1 "$out")" port)" --count "$count" \
    --clients "$clients" | tail -1)
  kill "$sinkpid" 2>/dev/null || true
  wait "$sinkpid" 2>/dev/null || true
  sinkpid=
  rm -f "$out"
  start=$(num "$line" start)
  last=$(num "$line" end)
  echo "$count * 1000 / ($last - $start + 1)" | bc -l
}

run_one() {
  local clients=$1 sinkout mm1port line start end ok last base
  new_run mms mms
  mkdir -p "$dir/spool"
  sinkout=$dir/sink.out
  start_sink "$sinkout"
  mm1port=$(free_port)
  key=$(key_of 0x55000000 "$clients")
  sed -e "s/^SHMKEY=.*/SHMKEY=$key/" \
      -e "s/^ADDRESS=127.0.0.1:8090/ADDRESS=127.0.0.1:$mm1port/" \
      -e "s/^ADDRESS=127.0.0.1:8091/ADDRESS=127.0.0.1:$(free_port)/" \
      -e "s#^ADDRESS=http://quz:changeme@127.0.0.1:8092/mm7#ADDRESS=http://quz:changeme@127.0.0.1:$(num "$(head -1 "$sinkout")" port)/mm7#" \
      "$src/etc/mms/server.cfg" >"$dir/server.cfg"
  echo "SPOOLDIR=$dir/spool" >>"$dir/server.cfg"
  run_quzd
  line=$(timeout 600 node "$src/bench/mms_load.js" load --port "$mm1port" --count "$count" --clients "$clients" | tail -1)
  wait_for sink_done "$sinkout" 6000
  start=$(num "$line" start)
  end=$(num "$line" end)
  ok=$(num "$line" ok)
  last=$(num "$(grep sink_done "$sinkout" || true)" last)
  cleanup
  base=$(baseline "$clients")
  if [ -n "$start" ] && [ -n "$last" ] && [ "$last" -gt "$start" ]; then
    printf '%-2d client(s) %8d MMS %8d accepted %10.0f MMS/s through %10.0f MMS/s intake %10.0f MMS/s straight to the sink\n' \
      "$clients" "$count" "$ok" "$(echo "$count * 1000 / ($last - $start)" | bc -l)" \
      "$(echo "$count * 1000 / ($end - $start + 1)" | bc -l)" "$base"
  else
    echo "$clients client(s): incomplete (load: ${line:-none}; sink: $(tail -1 "$sinkout" 2>/dev/null))"
  fi
}

echo "MMS through quzd: MM1 in, MM7 out, LevelDB store, keep-alive, $count messages of 2 KB per run"
run_one 1
run_one 8
