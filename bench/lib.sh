# Shared by the end-to-end benchmark scripts (sourced, never run): the npm
# "smpp" package for the node peers, a free loopback port, and the value of
# a numeric key in a JSON line, the clean-up of a run, and the steps of a
# run: its key and configuration, quzd started and killed, waiting for a
# line, the rate and memory rows.
support=$src/tests/support
# (The marker, written after a complete install, is what the tests look
# for too: npm ci empties node_modules before it fills it.)
if [ ! -f "$support/node_modules/.quz-installed" ] || [ ! -d "$support/node_modules/smpp" ]; then
  flock "$support/.npm.lock" sh -c "cd '$support' && { { [ -f node_modules/.quz-installed ] && [ -d node_modules/smpp ]; } || { npm ci --no-audit --no-fund && touch node_modules/.quz-installed; }; }" >&2
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
num() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" <<<"$1"; }

# The run's server and sink (qpid, sinkpid), control segment (key) and
# scratch directory (dir): cleanup ends whatever of them is set, between
# runs or when the script ends or is stopped (cleanup_on_exit). A script
# with more to end defines a cleanup of its own after this file.
cleanup() {
  for p in $qpid $sinkpid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -n "$key" ] && ipcrm -M "$key" 2>/dev/null || true
  [ -n "$dir" ] && rm -rf "$dir"
  qpid= sinkpid= key= dir=
}
cleanup_on_exit() {
  dir= sinkpid= qpid= key=
  trap cleanup EXIT
  trap 'exit 1' INT TERM
}

# A control-segment key of this script: key_of BASE SERIAL (a run's own
# serial, so that runs of one script never share a segment).
key_of() { printf '0x%08x' $(($1 + (($$ & 0xffff) << 8) + $2)); }

# wait_for TEXT FILE TENTHS: polls FILE until it holds TEXT, for at most
# TENTHS tenths of a second; the caller reads the outcome from the file.
wait_for() {
  local _
  for _ in $(seq "$3"); do grep -q "$1" "$2" 2>/dev/null && return 0; sleep 0.1; done
  return 0
}

# new_run NAME SAMPLE: the scratch directory of a run (dir) with log/ and
# the routing and users files of the sample in etc/SAMPLE.
new_run() {
  dir=$(mktemp -d "/tmp/quz_bench_$1_XXXXXX")
  mkdir -p "$dir/log"
  cp "$src/etc/$2/routing" "$src/etc/$2/users" "$dir/"
}

# sample_config SAMPLE OLD=NEW... [-- SED-ARGS...]: etc/SAMPLE/server.cfg
# as the run's configuration ($dir/server.cfg) with the run's control
# segment ($key) and each listener or peer the sample puts on loopback
# port OLD moved to port NEW; SED-ARGS (-e EXPR ...) change more.
sample_config() {
  local sample=$1
  local edits=(-e "s/^SHMKEY=.*/SHMKEY=$key/")
  shift
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    edits+=(-e "s/^ADDRESS=127.0.0.1:${1%%=*}/ADDRESS=127.0.0.1:${1#*=}/")
    shift
  done
  [ $# -eq 0 ] || shift
  sed "${edits[@]}" "$@" "$src/etc/$sample/server.cfg" >"$dir/server.cfg"
}

# launch_sink OUT COMMAND...: the sink (or centre) of a run in the
# background (sinkpid), its output in OUT, once it says it is listening.
launch_sink() {
  local out=$1
  shift
  "$@" >"$out" &
  sinkpid=$!
  wait_for listening "$out" 100
}

# quzd in the foreground on $dir/server.cfg (its pid in qpid), once its
# general log says it has started (looked at every 10 ms: what a run reads
# right after a start, such as its CPU time, is read close to it), or once
# it has ended or a minute has passed: then it says so on standard error
# and the caller reads the outcome from the log.
run_quzd() {
  local _
  QUZDIR=$dir QUZLOGDIR=$dir/log "$quzd" --fg >>"$dir/quzd.out" 2>&1 &
  qpid=$!
  for _ in $(seq 6000); do
    grep -q "quzd started" "$dir/log/general" 2>/dev/null && return 0
    kill -0 "$qpid" 2>/dev/null || break
    sleep 0.01
  done
  echo "quzd did not start: $(tail -3 "$dir/quzd.out")" >&2
}

# kill_quzd: quzd ($qpid) ended hard, as a crash.
kill_quzd() {
  kill -9 "$qpid" 2>/dev/null || true
  wait "$qpid" 2>/dev/null || true
  qpid=
}

# vm_kb PID [FIELD]: VmRSS (or FIELD of /proc/PID/status, such as VmHWM)
# of process PID in kB, 0 once it is gone.
vm_kb() {
  local kb
  kb=$(awk -v f="^${2:-VmRSS}:" '$0 ~ f {print $2}' "/proc/$1/status" 2>/dev/null || true)
  echo "${kb:-0}"
}

# report_rate LABEL SHORT LOADLINE SINKOUT [SUFFIX]: the row of a run of
# $count messages from the load's last line and the sink's sink_done line.
# Through: first submission to the sink's last answer; intake: first
# submission to the application's last answer. SHORT names the run when
# it did not complete.
report_rate() {
  local label=$1 short=$2 line=$3 sinkout=$4 suffix=${5:-} start end ok last
  start=$(num "$line" start)
  end=$(num "$line" end)
  ok=$(num "$line" ok)
  last=$(num "$(grep sink_done "$sinkout" || true)" last)
  if [ -n "$start" ] && [ -n "$last" ] && [ "$last" -gt "$start" ]; then
    printf '%s %8d messages  %8d accepted  %8.1f s  %10.0f msg/s through  %10.0f msg/s intake%s\n' \
      "$label" "$count" "$ok" "$(echo "($last - $start) / 1000" | bc -l)" \
      "$(echo "$count * 1000 / ($last - $start)" | bc -l)" "$(echo "$count * 1000 / ($end - $start + 1)" | bc -l)" \
      "$suffix"
  else
    echo "$short: incomplete (load: ${line:-none}; sink: $(tail -1 "$sinkout"))"
  fi
}

# queue_load SECONDS LOAD...: LOAD (a command) submits messages to the
# running quzd ($qpid) behind a message centre that is not there, within
# SECONDS. Sets idle (quzd's VmRSS before, kB), line (the load's last
# line), ok (the messages it saw accepted), ms (its time), and rss and hwm
# (quzd's VmRSS and VmHWM once all are acknowledged, kB; 0 when quzd is
# gone).
queue_load() {
  local limit=$1 t0 t1
  shift
  idle=$(vm_kb "$qpid")
  t0=$(date +%s%3N)
  line=$(timeout "$limit" "$@" | tail -1)
  t1=$(date +%s%3N)
  ms=$((t1 - t0))
  ok=$(num "$line" ok)
  rss=$(vm_kb "$qpid")
  hwm=$(vm_kb "$qpid" VmHWM)
}

# queued_memory N LOAD...: quzd's resident memory with N messages queued
# behind a message centre that is not there (queue_load). quzd is then
# ended hard (shutting down with a full queue is not what is measured)
# and the run cleaned up.
queued_memory() {
  local n=$1 line idle ok ms rss hwm
  shift
  queue_load 1800 "$@"
  if [ -n "$ok" ] && [ "$rss" -gt 0 ]; then
    printf '%8d queued (%d accepted in %.1f s) behind a stopped centre: VmRSS %d MiB, VmHWM %d MiB (%d MiB at start, %.0f bytes per message)\n' \
      "$n" "$ok" "$(echo "$ms / 1000" | bc -l)" $((rss / 1024)) $((hwm / 1024)) $((idle / 1024)) \
      "$(echo "($rss - $idle) * 1024 / ($ok + 1)" | bc -l)"
  else
    echo "queued $n: incomplete (load: ${line:-none})"
  fi
  kill_quzd
  cleanup
}
