#!/usr/bin/env bash
# Messages per second through quzd's driver-library and program connectors.
# Node clients (bench/http_load.js, 8 kept-alive connections) submit over
# HTTP to the sample in etc/http (LevelDB store); routing sends them by
# destination prefix to:
#   - a driver-library connector whose C driver (the tests' driver, built as
#     libquz_benchdriver.so) posts each message through the built-in HTTP
#     transport to the node sink of bench/http_load.js, which answers "OK"
#     at once on its kept-alive connection; beside it the sample's outgoing
#     HTTP connector to the same sink: 1 and 8 instances each;
#   - a program connector that runs /bin/cat per message (the fork helper's
#     worker starts it, writes the entry, reads the output and the status);
#     beside it a plain loop forking and executing the same program with the
#     same input, as the ceiling of one process at a time: 1 and 8 instances.
# Printed: msg/s through (first request to the last message out: the sink's
# last request, or the program connector's last SEND OK) and the ratios.
#   bench/dll_throughput.sh [build-dir] [messages] [program messages]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
count=${2:-${QUZ_BENCH_DLL_COUNT:-20000}}
pcount=${3:-${QUZ_BENCH_ZUO_COUNT:-3000}}
quzd=$build/quzd
driver=$build/libquz_benchdriver.so
[ -x "$quzd" ] || { echo "no quzd in $build" >&2; exit 1; }
[ -f "$driver" ] || { echo "no libquz_benchdriver.so in $build" >&2; exit 1; }
command -v node >/dev/null || { echo "node is missing" >&2; exit 1; }
. "$src/bench/lib.sh"

cleanup_on_exit

now_ms() { date +%s%3N; }

# quzd on the HTTP sample with the connectors under test added; $1 the
# instances, $2 the sink's port. Leaves the submission port in $webport.
start_quzd() {
  local instances=$1 sinkport=$2
  dir=$(mktemp -d /tmp/quz_bench_dll_XXXXXX)
  mkdir -p "$dir/log" "$dir/spool"
  cp "$src/etc/http/users" "$dir/"
  printf '>4699 provider\n>4698 dll\n>4697 prog\nweb smsc\n' >"$dir/routing"
  webport=$(free_port)
  key=$(key_of 0x56000000 "$instances")
  sed -e "s/^SHMKEY=.*/SHMKEY=$key/" \
      -e "s/^ADDRESS=127.0.0.1:8080/ADDRESS=127.0.0.1:$webport/" \
      -e "s|^ADDRESS=http://quz:changeme@127.0.0.1:8081/|ADDRESS=http://quz:changeme@127.0.0.1:$sinkport/|" \
      -e "s/^INSTANCES=2$/INSTANCES=$instances/" \
      "$src/etc/http/server.cfg" >"$dir/server.cfg"
  cat >>"$dir/server.cfg" <<EOF
SPOOLDIR=$dir/spool
CONNECTOR dll <
PROTOCOL=DLL
TYPE=OUTGOING
INSTANCES=$instances
LIBRARY=$driver
LIBRARY_CONFIG=flags=0
ADDRESS=http://127.0.0.1:$sinkport/in
IDLETIMEOUT=30
>
CONNECTOR prog <
PROTOCOL=ZUO
TYPE=OUTGOING
INSTANCES=$instances
ADDRESS=/bin/cat
>
EOF
  run_quzd
}

# One run to the sink: $1 instances, $2 destination prefix; prints msg/s
# (empty when the run did not complete).
run_sink() {
  local instances=$1 prefix=$2 sinkout line start last
  local sdir
  sdir=$(mktemp -d /tmp/quz_bench_dllsink_XXXXXX)
  sinkout=$sdir/sink.out
  launch_sink "$sinkout" node "$src/bench/http_load.js" sink --count "$count" --answer OK
  start_quzd "$instances" "$(num "$(head -1 "$sinkout")" port)"
  line=$(timeout 600 node "$src/bench/http_load.js" load --port "$webport" --count "$count" --clients 8 \
    --mode get --prefix "$prefix" | tail -1)
  wait_for sink_done "$sinkout" 6000
  start=$(num "$line" start)
  last=$(num "$(grep sink_done "$sinkout" || true)" last)
  cleanup
  rm -rf "$sdir"
  if [ -n "$start" ] && [ -n "$last" ] && [ "$last" -gt "$start" ]; then
    echo "$count * 1000 / ($last - $start)" | bc -l
  fi
}

# The program connector: $1 instances; prints msg/s or nothing.
run_prog() {
  local instances=$1 line start last n=0
  start_quzd "$instances" "$(free_port)"
  line=$(timeout 600 node "$src/bench/http_load.js" load --port "$webport" --count "$pcount" --clients 8 \
    --mode get --prefix 4697 | tail -1)
  start=$(num "$line" start)
  for _ in $(seq 60000); do
    n=$(grep -c 'SEND OK' "$dir/log/connector.prog" 2>/dev/null || true)
    [ "${n:-0}" -ge "$pcount" ] && break
    sleep 0.01
  done
  last=$(now_ms)
  cleanup
  if [ -n "$start" ] && [ "${n:-0}" -ge "$pcount" ]; then
    echo "$pcount * 1000 / ($last - $start)" | bc -l
  fi
}

# The same program forked and executed one at a time with one entry's
# worth of input: $1 processes at once; prints runs per second.
fork_loop() {
  local parallel=$1 each=$((pcount / $1)) start last
  local input
  input=$(mktemp)
  printf 'MESSAGE\t68656C6C6F\nDESTADDR\t46970001\nSOURCEADDR\t1234\n' >"$input"
  start=$(now_ms)
  for _ in $(seq "$parallel"); do
    (for ((i = 0; i < each; i++)); do /bin/cat <"$input" >/dev/null; done) &
  done
  wait
  last=$(now_ms)
  rm -f "$input"
  echo "$((each * parallel)) * 1000 / ($last - $start)" | bc -l
}

ratio() { [ -n "$1" ] && [ -n "$2" ] && printf '%.2f' "$(echo "$1 / $2" | bc -l)" || echo "n/a"; }
rate() { [ -n "$1" ] && printf '%.0f' "$1" || echo "incomplete"; }

echo "Driver library over the HTTP transport vs the outgoing HTTP connector, $count messages, 8 HTTP clients:"
for instances in 1 8; do
  d=$(run_sink "$instances" 4698)
  h=$(run_sink "$instances" 4699)
  printf 'DLL %d instance(s) %10s msg/s   HTTP out %10s msg/s   ratio %s\n' "$instances" "$(rate "$d")" \
    "$(rate "$h")" "$(ratio "$d" "$h")"
done
echo "Program connector running /bin/cat vs a plain fork-and-exec loop, $pcount messages:"
for instances in 1 8; do
  p=$(run_prog "$instances")
  f=$(fork_loop "$instances")
  printf 'ZUO %d instance(s) %10s msg/s   fork+exec x%d %10s runs/s   ratio %s\n' "$instances" "$(rate "$p")" \
    "$instances" "$(rate "$f")" "$(ratio "$p" "$f")"
done
