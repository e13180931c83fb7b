#!/usr/bin/env bash
# Messages per second through quzd over SMPP with the LevelDB store (or the
# Tokyo Cabinet files with QUZ_BENCH_BACKEND=TC): the batched application
# of bench/smpp_loadgen.cpp submits to the incoming connector of the sample
# configuration in etc/smpp, quzd queues each message and delivers it over
# the outgoing connector to the same program's centre, which answers at
# once. Window 100 (the application's, and the outgoing connector's
# WINDOWSIZE; receipts to the application go with the sample's window);
# 1 and 8 sessions on each side, at the sample's log level
# (QUZ_BENCH_LOGLEVEL overrides it), once with the sample's IDWINDOW
# and once with the default of 1 (one synced write of the id file per
# reservation); then, with the sample's IDWINDOW, every message asking for
# a receipt (registered delivery): the centre sends one per message and
# quzd carries it back to the application's session
# (QUZ_BENCH_RECEIPTS=0 leaves these rows out, QUZ_BENCH_RECEIPTS=only
# runs only them). Then the same load straight to the sink, the peers' own
# limit on this machine.
# Each row prints:
#   accepted   messages per second from the first submit_sm to the last
#              submit_sm_resp (what quzd took in);
#   delivered  from the first submit_sm to the centre's last arrival, end
#              to end;
#   receipts   from the first submit_sm to the last receipt back at the
#              application; in brackets the rate from the first receipt
#              to the last, and when the first came: quzd holds every
#              receipt DLR_DELAY (1 s by default) before it sends it, so
#              in a short run the first figure is mostly that hold;
#   backlog    messages accepted and not yet at the centre when the last
#              submit_sm_resp went out, and how many seconds of the
#              delivered rate that is;
#   CPU        quzd's CPU time per 1,000 messages, up to the last arrival
#              (with receipts, the last receipt);
#   peak RSS   quzd's VmHWM at the end.
# (Memory, restart and drain of a larger backlog: smpp_backlog.sh.)
# With QUZ_BENCH_CSM=1 the outgoing sessions run the session state
# machine (CSM=1) instead of the instance's serve loop.
# With QUZ_BENCH_PERF=<dir> each run is also recorded by perf (Debian's
# linux-perf) into <dir>/perf-<sessions>-<idwindow>[-receipts].data, call
# graphs included (QUZ_BENCH_PERF_OPTS replaces "-g -F 999"), for
# `perf report`.
#   bench/smpp_throughput.sh [build-dir] [messages]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
count=${2:-${QUZ_BENCH_SMPP_COUNT:-20000}}
. "$src/bench/lib_smpp.sh"

cleanup_on_exit

# Message ids reserved ahead per synced write of the id file: the sample's
# value unless QUZ_BENCH_IDWINDOW (or the second argument) says otherwise;
# "default" removes the key, which leaves the built-in 1.
idwindow() {
  local w=${2:-${QUZ_BENCH_IDWINDOW:-}}
  [ -n "$w" ] || return 0
  sed -i '/^IDWINDOW=/d' "$1"
  [ "$w" = default ] || echo "IDWINDOW=$w" >>"$1"
}

# The store of the runs: the sample's (LevelDB) unless QUZ_BENCH_BACKEND
# names another (TC, LEVELDB).
backend=${QUZ_BENCH_BACKEND:-}
case $backend in
  "" | LEVELDB) store="LevelDB store" ;;
  TC) store="Tokyo Cabinet store" ;;
  *) echo "QUZ_BENCH_BACKEND: TC or LEVELDB, not $backend" >&2; exit 1 ;;
esac
set_backend() {
  [ -z "$backend" ] || sed -i "s/^LOGLEVEL=.*/&\nBACKEND=$backend/" "$1"
}

# The log level of the runs: the sample's unless QUZ_BENCH_LOGLEVEL is set.
loglevel() {
  [ -z "${QUZ_BENCH_LOGLEVEL:-}" ] || sed -i "s/^LOGLEVEL=.*/LOGLEVEL=$QUZ_BENCH_LOGLEVEL/" "$1"
}

# quzd's user and system CPU time so far, in clock ticks.
cpu_ticks() {
  awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0
}

# sink_count_at SINKOUT MS: how many messages the centre had received at
# MS, from its "sink_at" lines (a line every 20 ms while the count moves),
# taken linearly between the lines before and after MS.
sink_count_at() {
  awk -v t="$2" -F'[:,}]' '/"sink_at"/ {
      if ($4 + 0 <= t) { ta = $4; ca = $6 } else if (!after) { after = 1; tb = $4; cb = $6 } }
    END {
      if (after && tb > ta) ca += (cb - ca) * (t - ta) / (tb - ta)
      printf "%d\n", ca }' "$1"
}

# run_one SESSIONS [IDWINDOW] [receipts]
run_one() {
  local sessions=$1 window=${2:-} receipts=${3:-} sinkout appsport smscport line cpu0 cpu1 hwm
  new_run smpp smpp
  sinkout=$dir/sink.out
  launch_sink "$sinkout" "$smppgen" sink --count "$count"
  smscport=$(num "$(head -1 "$sinkout")" port)
  appsport=$(free_port)
  local serial=$sessions
  [ -z "$receipts" ] || serial=$((sessions + 100))
  key=$(key_of 0x53000000 "$serial")
  local csm=()
  [ -z "${QUZ_BENCH_CSM:-}" ] || csm=(-e "/^TYPE=OUTGOING/,/^>/s/^WINDOWSIZE=.*/&\nCSM=1/")
  sample_config smpp 2776="$appsport" 2775="$smscport" -- -e "s/^INSTANCES=1\$/INSTANCES=$sessions/" \
    -e "/^TYPE=OUTGOING/,/^>/s/^WINDOWSIZE=.*/WINDOWSIZE=100/" "${csm[@]}"
  loglevel "$dir/server.cfg"
  set_backend "$dir/server.cfg"
  idwindow "$dir/server.cfg" "$window"
  run_quzd
  cpu0=$(cpu_ticks "$qpid")
  local perfpid=
  if [ -n "${QUZ_BENCH_PERF:-}" ]; then
    perf record -q ${QUZ_BENCH_PERF_OPTS:--g -F 999} -p "$qpid" \
      -o "$QUZ_BENCH_PERF/perf-$sessions-${window:-sample}${receipts:+-receipts}.data" >/dev/null 2>&1 &
    perfpid=$!
  fi
  # A load that hits its time bound still leaves the "incomplete" row.
  # With receipts the load ends once every receipt is back.
  line=$(timeout 600 "$smppgen" load --port "$appsport" --user app1 --password secret1 \
    --count "$count" --sessions "$sessions" --window 100 ${receipts:+--receipts} | tail -1) || true
  wait_for sink_done "$sinkout" 6000
  cpu1=$(cpu_ticks "$qpid")
  hwm=$(vm_kb "$qpid" VmHWM)
  if [ -n "$perfpid" ]; then kill -INT "$perfpid" 2>/dev/null || true; wait "$perfpid" 2>/dev/null || true; fi
  local label start end ok last rfirst rend got atend backlog through rtext rown
  printf -v label '%-10s IDWINDOW %-7s %-11s' "$sessions session(s)" "${window:-sample}" \
    "$([ -n "$receipts" ] && echo receipts || echo no receipts)"
  start=$(num "$line" start)
  end=$(num "$line" end)
  ok=$(num "$line" ok)
  got=$(num "$line" receipts)
  rfirst=$(num "$line" receipts_first)
  rend=$(num "$line" receipts_end)
  last=$(num "$(grep sink_done "$sinkout" || true)" last)
  if [ -z "$start" ] || [ -z "$last" ] || [ "$last" -le "$start" ] || { [ -n "$receipts" ] && [ "${got:-0}" -lt "$count" ]; }; then
    echo "$sessions session(s), IDWINDOW ${window:-sample}${receipts:+, receipts}: incomplete" \
      "(load: ${line:-none}; sink: $(grep -v sink_at "$sinkout" | tail -1))"
    cleanup
    return
  fi
  through=$(echo "$count * 1000 / ($last - $start)" | bc -l)
  rtext=- rown=
  if [ -n "$receipts" ]; then
    rtext=$(printf '%.0f' "$(echo "$count * 1000 / ($rend - $start)" | bc -l)")
    if [ -n "$rfirst" ] && [ "$rfirst" -gt 0 ] && [ "$rend" -gt "$rfirst" ]; then
      rown=$(printf ' (%.0f/s from the first, at %.2f s)' "$(echo "$count * 1000 / ($rend - $rfirst)" | bc -l)" \
        "$(echo "($rfirst - $start) / 1000" | bc -l)")
    fi
  fi
  atend=$(sink_count_at "$sinkout" "$end")
  backlog=$((ok - atend))
  [ "$backlog" -ge 0 ] || backlog=0
  printf '%s %8d msgs %8.0f/s accepted %8.0f/s delivered %9s receipts/s%s  backlog %7d (%4.2f s)  %6.1f ms CPU per 1000  %5d MiB peak RSS\n' \
    "$label" "$count" "$(echo "$ok * 1000 / ($end - $start + 1)" | bc -l)" "$through" \
    "$rtext" "$rown" \
    "$backlog" "$(echo "$backlog / $through" | bc -l)" \
    "$(echo "($cpu1 - $cpu0) * 1000 / $(getconf CLK_TCK) * 1000 / $count" | bc -l)" $((hwm / 1024))
  cleanup
}

# The peers' own limit on this machine: the same load straight to the
# sink, with no quzd between them, beside the runs through quzd.
run_direct() {
  local sessions=$1 sinkout line label
  dir=$(mktemp -d /tmp/quz_bench_smpp_direct_XXXXXX)
  sinkout=$dir/sink.out
  launch_sink "$sinkout" "$smppgen" sink --count "$count"
  line=$(timeout 600 "$smppgen" load --port "$(num "$(head -1 "$sinkout")" port)" \
    --user app1 --password secret1 --count "$count" --sessions "$sessions" --window 100 | tail -1) || true
  wait_for sink_done "$sinkout" 6000
  printf -v label '%-10s %-17s' "$sessions session(s)" "sink's own limit"
  report_rate "$label" "$sessions session(s), straight to the sink" "$line" "$sinkout"
  cleanup
}

echo "SMPP through quzd, $store, window 100, $count messages per run, log level ${QUZ_BENCH_LOGLEVEL:-of the sample}${QUZ_BENCH_CSM:+, session state machine towards the centre}"
receipts=${QUZ_BENCH_RECEIPTS:-1}
if [ "$receipts" != only ]; then
  for window in "" default; do
    [ -n "${QUZ_BENCH_ONLY8:-}" ] || run_one 1 "$window"
    run_one 8 "$window"
  done
fi
if [ "$receipts" != 0 ]; then
  [ -n "${QUZ_BENCH_ONLY8:-}" ] || run_one 1 "" receipts
  run_one 8 "" receipts
fi
[ -n "${QUZ_BENCH_ONLY8:-}" ] || run_direct 1
run_direct 8
