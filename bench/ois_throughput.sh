#!/usr/bin/env bash
# Messages per second through quzd over OIS with the LevelDB store, beside
# SMPP in the same run: a node application submits over SMPP to the
# incoming connector of the sample configuration in etc/smpp; the outgoing
# connector speaks OIS (tests/support/ois_peer.js sink, a node centre that
# answers at once) and then, for the comparison, SMPP (bench/smpp_load.js
# sink). The time runs from the first submit_sm to the centre's last
# answer. Window 100; 1 and 8 sessions on each side.
#   bench/ois_throughput.sh [build-dir] [messages]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
count=${2:-${QUZ_BENCH_OIS_COUNT:-20000}}
. "$src/bench/lib_smpp.sh"

cleanup_on_exit

# run_one PROTOCOL SESSIONS: one run with the centre speaking PROTOCOL.
run_one() {
  local proto=$1 sessions=$2 sinkout appsport smscport line
  new_run ois smpp
  sinkout=$dir/sink.out
  if [ "$proto" = OIS ]; then
    launch_sink "$sinkout" node "$src/tests/support/ois_peer.js" sink --count "$count" --timeout 900
  else
    launch_sink "$sinkout" node "$src/bench/smpp_load.js" sink --count "$count"
  fi
  smscport=$(num "$(head -1 "$sinkout")" port)
  appsport=$(free_port)
  key=$(key_of 0x55000000 $((sessions + (${#proto} << 4))))
  # The centre's connector: OIS has neither a keep-alive nor an interface
  # version, and a password of exactly 6 characters.
  local outproto=()
  [ "$proto" = OIS ] && outproto=(-e "/^INTERFACEVERSION=/d" -e "/^KEEPALIVE=/d" \
    -e "s/^PASSWORD=changeme/PASSWORD=change/")
  sample_config smpp 2776="$appsport" 2775="$smscport" -- -e "s/^INSTANCES=1\$/INSTANCES=$sessions/" \
    -e "s/^WINDOWSIZE=.*/WINDOWSIZE=100/" -e "s/^LOGLEVEL=.*/LOGLEVEL=WARNING/" ${outproto[@]+"${outproto[@]}"}
  if [ "$proto" = OIS ]; then
    # The outgoing connector's PROTOCOL line is the second one.
    awk 'BEGIN{n=0} /^PROTOCOL=SMPP$/{n++; if(n==2){print "PROTOCOL=OIS"; next}} {print}' \
      "$dir/server.cfg" >"$dir/server.cfg.new" && mv "$dir/server.cfg.new" "$dir/server.cfg"
  fi
  run_quzd
  line=$(timeout 600 node "$src/bench/smpp_load.js" load --port "$appsport" --user app1 --password secret1 \
    --count "$count" --sessions "$sessions" --window 100 | tail -1)
  wait_for sink_done "$sinkout" 6000
  report_rate "$(printf '%-5s %-10s' "$proto" "$sessions session(s)")" "$proto $sessions session(s)" "$line" "$sinkout"
  cleanup
}

echo "SMPP in, OIS or SMPP out, LevelDB store, window 100, $count messages per run"
for sessions in 1 8; do
  run_one OIS "$sessions"
  run_one SMPP "$sessions"
done
