#!/usr/bin/env bash
# A backlog in quzd's LevelDB store and what it costs: an application
# submits N messages (QUZ_BENCH_SMPP_QUEUED or the second argument,
# default 1,000,000; 0 skips) over 8 sessions to the incoming connector of
# the sample configuration in etc/smpp while the message centre behind the
# outgoing connector is not there. Then, with LOGLEVEL=WARNING:
#   memory    quzd's VmRSS at start and once all N are acknowledged, and
#             the bytes per queued entry;
#   restart   quzd is killed with SIGKILL and started again on the same
#             store with the centre (bench/smpp_loadgen.cpp) now listening: seconds
#             to "quzd started" (the time the line carries: the log is
#             written behind) and to the first delivery, and quzd's CPU
#             time by then (wall time depends on what else the machine
#             runs);
#   drain     messages per second from the first delivery to the last,
#             how many the centre received (N: none lost or doubled), and
#             VmRSS once the queue is empty.
#   bench/smpp_backlog.sh [build-dir] [messages]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
n=${2:-${QUZ_BENCH_SMPP_QUEUED:-1000000}}
[ "$n" -gt 0 ] || exit 0
. "$src/bench/lib_smpp.sh"

cleanup_on_exit

cpu_ms() { awk -v t="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / t)}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# The time in ms that the first line of $1 in the general log carries.
logged_ms() {
  local ts
  ts=$(grep -h "$1" "$dir/log/general" | head -1 | cut -c1-26)
  [ -n "$ts" ] && date -d "$ts" +%s%3N
}
now_ms() { date +%s%3N; }
# quzd started on $dir, or the run ends here (run_quzd said why).
start_quzd() {
  run_quzd
  grep -q "quzd started" "$dir/log/general" 2>/dev/null || exit 1
}

new_run backlog smpp
appsport=$(free_port)
smscport=$(free_port)
key=$(key_of 0x53000000 98)
sample_config smpp 2776="$appsport" 2775="$smscport" -- \
  -e "s/^WINDOWSIZE=.*/WINDOWSIZE=100/" -e "s/^LOGLEVEL=.*/LOGLEVEL=WARNING/"

echo "SMPP backlog of $n messages in the LevelDB store behind a stopped centre, log level WARNING"
start_quzd
queue_load 3600 "$smppgen" load --port "$appsport" --user app1 --password secret1 \
  --count "$n" --sessions 8 --window 100
if [ -z "$ok" ] || [ "$ok" -eq 0 ]; then
  echo "backlog: incomplete (load: ${line:-none})"
  exit 1
fi
printf 'memory   %8d queued (%d accepted in %.1f s, %.0f msg/s): VmRSS %d MiB, %d MiB at start, %.0f bytes per entry\n' \
  "$n" "$ok" "$(echo "$ms / 1000" | bc -l)" "$(echo "$ok * 1000 / ($ms + 1)" | bc -l)" \
  $((rss / 1024)) $((idle / 1024)) "$(echo "($rss - $idle) * 1024 / $ok" | bc -l)"

# Nothing acknowledged may be lost on SIGKILL: the restart finds them all.
kill_quzd
mv "$dir/log/general" "$dir/log/general.1"
sinkout=$dir/sink.out
launch_sink "$sinkout" "$smppgen" sink --count "$ok" --port "$smscport"
t2=$(now_ms)
start_quzd
t3=$(logged_ms "quzd started")
cpu=$(cpu_ms "$qpid")
loaded=$(vm_kb "$qpid")
wait_for sink_first "$sinkout" 6000
first=$(num "$(grep sink_first "$sinkout" || true)" first)
printf 'restart  %8d stored: "quzd started" after %.2f s (%.2f s CPU, VmRSS %d MiB), first delivery after %.2f s\n' \
  "$ok" "$(echo "($t3 - $t2) / 1000" | bc -l)" "$(echo "$cpu / 1000" | bc -l)" $((loaded / 1024)) \
  "$(echo "(${first:-$t2} - $t2) / 1000" | bc -l)"

wait_for sink_done "$sinkout" 36000
last=$(num "$(grep sink_done "$sinkout" || true)" last)
if [ -z "$last" ] || [ -z "$first" ]; then
  echo "drain: incomplete (sink: $(tail -1 "$sinkout"))"
  exit 1
fi
# The entries leave the store after their answers: wait until quzd's
# memory stops moving before reading it.
prev=0 after=$(vm_kb "$qpid")
for _ in $(seq 60); do
  [ "$after" -eq "$prev" ] && break
  sleep 0.5
  prev=$after after=$(vm_kb "$qpid")
done
kill -0 "$sinkpid" 2>/dev/null && kill "$sinkpid"
wait "$sinkpid" 2>/dev/null || true
sinkpid=
got=$(num "$(grep sink_total "$sinkout" || true)" count)
printf 'drain    %8s delivered in %.1f s: %.0f msg/s, VmRSS after %d MiB (%d MiB at start)\n' \
  "$got" "$(echo "($last - $first) / 1000" | bc -l)" "$(echo "$ok * 1000 / ($last - $first + 1)" | bc -l)" \
  $((after / 1024)) $((idle / 1024))
