#!/usr/bin/env bash
# Submissions per second through a URL handler and through HTTP plugins.
#
# 1. One quzd on the sample in etc/http whose incoming connector also has
#    the URL handler of tests/support/plugins/urlhandler_app.c under /h/:
#    node clients (bench/http_load.js, each on one kept-alive connection)
#    submit with GET, first to /h/send (the handler queues each message),
#    then to /bin/send, 1 and 8 clients; the messages go out over SMPP to
#    the node sink of bench/smpp_load.js. Printed: through (first request
#    to the sink's last submit_sm) and the ratio handler / /bin/send.
# 2. The same sample with a before_receive HTTP plugin on the incoming
#    connector whose endpoint is the node responder of bench/http_load.js,
#    INSTANCES 1 and 8, 8 clients on /bin/send: intake per second (one
#    plugin call per submission), beside the same load posted straight to
#    that responder.
#   bench/urlhandler_throughput.sh [build-dir] [messages]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
count=${2:-${QUZ_BENCH_HTTP_COUNT:-20000}}
quzd=$build/quzd
lib=$build/libquz_urlhandler_app1.so
[ -x "$quzd" ] || { echo "no quzd in $build" >&2; exit 1; }
[ -f "$lib" ] || { echo "no $lib in $build" >&2; exit 1; }
command -v node >/dev/null || { echo "node is missing" >&2; exit 1; }
. "$src/bench/lib.sh"

dir= sinkpid= qpid= rpid= key=
cleanup() {
  for p in $qpid $sinkpid $rpid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -n "$key" ] && ipcrm -M "$key" 2>/dev/null || true
  [ -n "$dir" ] && rm -rf "$dir"
  qpid= sinkpid= rpid= key= dir=
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# Starts a node server of bench/ (MODE ARGS...) into $1; its port.
start_node() {
  local out=$1
  shift
  node "$src/bench/$1" "${@:2}" >"$out" &
  echo $! >"$out.pid"
  for _ in $(seq 100); do grep -q listening "$out" 2>/dev/null && break; sleep 0.1; done
  num "$(head -1 "$out")" port
}

# Starts quzd on the sample with the sink behind it; extra lines go into
# the web connector ($1) and the general section ($2).
start_quzd() {
  local web_extra=$1 general_extra=$2 sinkport=$3 tag=$4
  webport=$(free_port)
  key=$(printf '0x%08x' $((0x56000000 + (($$ & 0xffff) << 8) + tag)))
  awk -v extra="$web_extra" '{print} /^USERS=users$/ && extra != "" {print extra}' "$src/etc/http/server.cfg" |
    sed -e "s/^SHMKEY=.*/SHMKEY=$key/" \
      -e "s/^ADDRESS=127.0.0.1:8080/ADDRESS=127.0.0.1:$webport/" \
      -e "s/^ADDRESS=127.0.0.1:2775/ADDRESS=127.0.0.1:$sinkport/" >"$dir/server.cfg"
  printf 'SPOOLDIR=%s/spool\n%b\n' "$dir" "$general_extra" >>"$dir/server.cfg"
  QUZDIR=$dir QUZLOGDIR=$dir/log "$quzd" --fg >"$dir/quzd.out" 2>&1 &
  qpid=$!
  for _ in $(seq 300); do grep -q "quzd started" "$dir/log/general" 2>/dev/null && break; sleep 0.1; done
}

# One load of $count messages on path with K clients; "through intake".
load() {
  local path=$1 clients=$2 sinkout=$3 want=$4 line start end last
  line=$(timeout 600 node "$src/bench/http_load.js" load --port "$webport" --count "$count" --clients "$clients" \
    --mode get --path "$path" | tail -1)
  start=$(num "$line" start)
  end=$(num "$line" end)
  last=
  if [ -n "$sinkout" ]; then
    for _ in $(seq 6000); do [ "$(grep -c sink_done "$sinkout" || true)" -ge "$want" ] && break; sleep 0.1; done
    last=$(num "$(grep sink_done "$sinkout" | sed -n "${want}p" || true)" last)
  fi
  printf '%s %s %s\n' "${start:-0}" "${end:-0}" "${last:-0}"
}

rate() { [ "$2" -gt "$1" ] && echo "$count * 1000 / ($2 - $1)" | bc -l || echo 0; }

echo "URL handler and /bin/send through quzd, one run, LevelDB store, keep-alive, $count messages per load"
dir=$(mktemp -d /tmp/quz_bench_uh_XXXXXX)
mkdir -p "$dir/log" "$dir/spool"
cp "$src/etc/http/routing" "$src/etc/http/users" "$dir/"
sinkport=$(start_node "$dir/sink.out" smpp_load.js sink --count "$count")
sinkpid=$(cat "$dir/sink.out.pid")
start_quzd "URLHANDLER=/h/:$lib:handle_request" "" "$sinkport" 1
n=0
for clients in 1 8; do
  n=$((n + 1))
  read -r s1 e1 l1 < <(load /h/send "$clients" "$dir/sink.out" "$n")
  n=$((n + 1))
  read -r s2 e2 l2 < <(load /bin/send "$clients" "$dir/sink.out" "$n")
  h=$(rate "$s1" "$l1")
  b=$(rate "$s2" "$l2")
  printf '%d client(s): URL handler %8.0f msg/s, /bin/send %8.0f msg/s through, ratio %.2f\n' \
    "$clients" "$h" "$b" "$(echo "if ($b > 0) $h / $b else 0" | bc -l)"
done
cleanup

echo "before_receive through an HTTP plugin (8 clients on /bin/send), beside the load posted straight to its endpoint"
for instances in 1 8; do
  dir=$(mktemp -d /tmp/quz_bench_uh_XXXXXX)
  mkdir -p "$dir/log" "$dir/spool"
  cp "$src/etc/http/routing" "$src/etc/http/users" "$dir/"
  rport=$(start_node "$dir/responder.out" http_load.js responder)
  rpid=$(cat "$dir/responder.out.pid")
  sinkport=$(start_node "$dir/sink.out" smpp_load.js sink --count "$count")
  sinkpid=$(cat "$dir/sink.out.pid")
  start_quzd "PLUGIN=filter" "PLUGIN filter <\nURL=http://127.0.0.1:$rport/plugin\nINSTANCES=$instances\n>" \
    "$sinkport" $((instances + 2))
  read -r s e _ < <(load /bin/send 8 "" 0)
  through=$(rate "$s" "$e")
  # The same load straight to the endpoint.
  webport=$rport
  read -r s e _ < <(load /bin/send 8 "" 0)
  straight=$(rate "$s" "$e")
  printf 'INSTANCES %d: %8.0f calls/s through quzd, %8.0f requests/s straight to the endpoint, ratio %.2f\n' \
    "$instances" "$through" "$straight" "$(echo "if ($straight > 0) $through / $straight else 0" | bc -l)"
  cleanup
done
