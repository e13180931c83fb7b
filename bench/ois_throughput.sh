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
  dir=$(mktemp -d /tmp/quz_bench_ois_XXXXXX)
  mkdir -p "$dir/log"
  cp "$src/etc/smpp/routing" "$src/etc/smpp/users" "$dir/"
  sinkout=$dir/sink.out
  if [ "$proto" = OIS ]; then
    node "$src/tests/support/ois_peer.js" sink --count "$count" --timeout 900 >"$sinkout" &
  else
    node "$src/bench/smpp_load.js" sink --count "$count" >"$sinkout" &
  fi
  sinkpid=$!
  for _ in $(seq 100); do grep -q listening "$sinkout" 2>/dev/null && break; sleep 0.1; done
  smscport=$(num "$(head -1 "$sinkout")" port)
  appsport=$(free_port)
  key=$(printf '0x%08x' $((0x55000000 + (($$ & 0xffff) << 8) + sessions + (${#proto} << 4))))
  # The centre's connector: OIS has neither a keep-alive nor an interface
  # version, and a password of exactly 6 characters.
  local outproto=()
  [ "$proto" = OIS ] && outproto=(-e "/^INTERFACEVERSION=/d" -e "/^KEEPALIVE=/d" \
    -e "s/^PASSWORD=changeme/PASSWORD=change/")
  sed -e "s/^SHMKEY=.*/SHMKEY=$key/" \
      -e "s/^ADDRESS=127.0.0.1:2776/ADDRESS=127.0.0.1:$appsport/" \
      -e "s/^ADDRESS=127.0.0.1:2775/ADDRESS=127.0.0.1:$smscport/" \
      -e "s/^INSTANCES=1\$/INSTANCES=$sessions/" \
      -e "s/^WINDOWSIZE=.*/WINDOWSIZE=100/" \
      -e "s/^LOGLEVEL=.*/LOGLEVEL=WARNING/" \
      ${outproto[@]+"${outproto[@]}"} \
      "$src/etc/smpp/server.cfg" >"$dir/server.cfg"
  if [ "$proto" = OIS ]; then
    # The outgoing connector's PROTOCOL line is the second one.
    awk 'BEGIN{n=0} /^PROTOCOL=SMPP$/{n++; if(n==2){print "PROTOCOL=OIS"; next}} {print}' \
      "$dir/server.cfg" >"$dir/server.cfg.new" && mv "$dir/server.cfg.new" "$dir/server.cfg"
  fi
  QUZDIR=$dir QUZLOGDIR=$dir/log "$quzd" --fg >"$dir/quzd.out" 2>&1 &
  qpid=$!
  for _ in $(seq 300); do grep -q "quzd started" "$dir/log/general" 2>/dev/null && break; sleep 0.1; done
  line=$(timeout 600 node "$src/bench/smpp_load.js" load --port "$appsport" --user app1 --password secret1 \
    --count "$count" --sessions "$sessions" --window 100 | tail -1)
  for _ in $(seq 6000); do grep -q sink_done "$sinkout" && break; sleep 0.1; done
  local start last ok end
  start=$(num "$line" start)
  end=$(num "$line" end)
  ok=$(num "$line" ok)
  last=$(num "$(grep sink_done "$sinkout" || true)" last)
  if [ -n "$start" ] && [ -n "$last" ] && [ "$last" -gt "$start" ]; then
    printf '%-5s %-10s %8d messages  %8d accepted  %8.1f s  %10.0f msg/s through  %10.0f msg/s intake\n' \
      "$proto" "$sessions session(s)" "$count" "$ok" "$(echo "($last - $start) / 1000" | bc -l)" \
      "$(echo "$count * 1000 / ($last - $start)" | bc -l)" "$(echo "$count * 1000 / ($end - $start + 1)" | bc -l)"
  else
    echo "$proto $sessions session(s): incomplete (load: ${line:-none}; sink: $(tail -1 "$sinkout"))"
  fi
  cleanup
}

echo "SMPP in, OIS or SMPP out, LevelDB store, window 100, $count messages per run"
for sessions in 1 8; do
  run_one OIS "$sessions"
  run_one SMPP "$sessions"
done
