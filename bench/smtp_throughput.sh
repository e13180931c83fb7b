#!/usr/bin/env bash
# Mails per second through quzd on the sample configuration in etc/smtp
# (LevelDB store), with python3 smtplib clients (bench/smtp_load.py), each
# on one kept session, one recipient per mail, AUTH PLAIN without TLS.
#  - SMTP in: 1 and 8 clients mail phone numbers; quzd turns each mail
#    into a short message for the node message centre of
#    bench/smpp_load.js behind the outgoing SMPP connector.
#  - SMTP out: 8 clients mail addresses of another domain; the outgoing
#    SMTP connector "relay" with 1 and 8 instances delivers them to the
#    npm smtp-server sink of bench/smtp_sink.js (no TLS, no AUTH).
# Printed: through (first mail to the sink's last), intake (to the last
# "250" answer), and the same clients straight into the mail sink as
# their own ceiling.
#   bench/smtp_throughput.sh [build-dir] [mails]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
count=${2:-${QUZ_BENCH_SMTP_COUNT:-5000}}
quzd=$build/quzd
[ -x "$quzd" ] || { echo "no quzd in $build" >&2; exit 1; }
command -v node >/dev/null || { echo "node is missing" >&2; exit 1; }
. "$src/bench/lib.sh"
cleanup_on_exit

wait_listening() {
  for _ in $(seq 300); do grep -q listening "$1" 2>/dev/null && break; sleep 0.1; done
}

rate() { echo "$count * 1000 / ($2 - $1 + 1)" | bc -l; }

# The same clients straight into the mail sink.
baseline() {
  local clients=$1 out line
  out=$(mktemp)
  node "$src/bench/smtp_sink.js" --count "$count" >"$out" &
  sinkpid=$!
  wait_listening "$out"
  line=$(timeout 600 python3 "$src/bench/smtp_load.py" --port "$(num "$(head -1 "$out")" port)" --count "$count" \
    --clients "$clients" --to 'alice%d@example.org' | tail -1)
  kill "$sinkpid" 2>/dev/null || true
  wait "$sinkpid" 2>/dev/null || true
  sinkpid=
  rm -f "$out"
  rate "$(num "$line" start)" "$(num "$line" end)"
}

# One run: $1 "in" or "out", $2 clients, $3 instances of the relay.
run_one() {
  local way=$1 clients=$2 instances=$3 sinkout mailport line to sinkport
  dir=$(mktemp -d /tmp/quz_bench_smtp_XXXXXX)
  mkdir -p "$dir/log" "$dir/spool"
  cp "$src/etc/smtp/routing" "$src/etc/smtp/users" "$dir/"
  # The sample offers STARTTLS with this key file (the clients do not use it).
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost -keyout "$dir/key.pem" \
    -out "$dir/cert.pem" 2>/dev/null
  cat "$dir/cert.pem" "$dir/key.pem" >"$dir/mail.pem"
  sinkout=$dir/sink.out
  if [ "$way" = in ]; then
    node "$src/bench/smpp_load.js" sink --count "$count" >"$sinkout" &
    to='46700%05d@sms.example.com'
  else
    node "$src/bench/smtp_sink.js" --count "$count" >"$sinkout" &
    to='alice%d@example.org'
  fi
  sinkpid=$!
  wait_listening "$sinkout"
  sinkport=$(num "$(head -1 "$sinkout")" port)
  mailport=$(free_port)
  key=$(printf '0x%08x' $((0x56000000 + (($$ & 0xffff) << 8) + clients * 16 + instances)))
  sed -e "s/^SHMKEY=.*/SHMKEY=$key/" \
      -e "s/^ADDRESS=127.0.0.1:2525/ADDRESS=127.0.0.1:$mailport/" \
      -e "s/^ADDRESS=127.0.0.1:2775/ADDRESS=127.0.0.1:$sinkport/" \
      -e "s/^ADDRESS=127.0.0.1:2526/ADDRESS=127.0.0.1:$sinkport/" \
      -e "s/^INSTANCES=2$/INSTANCES=$instances/" \
      -e '/^XAUTHUSERNAME=quz/d' -e '/^XAUTHPASSWORD=changeme/d' \
      "$src/etc/smtp/server.cfg" >"$dir/server.cfg"
  # The relay of the bench asks for no login: its XAUTH goes too (the
  # incoming connector's comes first and stays).
  awk '/^CONNECTOR relay/{r=1} r && /^XAUTH=$/{next} {print}' "$dir/server.cfg" >"$dir/server.cfg.new"
  mv "$dir/server.cfg.new" "$dir/server.cfg"
  echo "SPOOLDIR=$dir/spool" >>"$dir/server.cfg"
  QUZDIR=$dir QUZLOGDIR=$dir/log "$quzd" --fg >"$dir/quzd.out" 2>&1 &
  qpid=$!
  for _ in $(seq 300); do grep -q "quzd started" "$dir/log/general" 2>/dev/null && break; sleep 0.1; done
  if [ -n "${QUZ_BENCH_PERF:-}" ]; then
    perf record -g -o "$QUZ_BENCH_PERF.$way.$clients.$instances" -p "$qpid" 2>/dev/null &
    perfpid=$!
  fi
  line=$(timeout 600 python3 "$src/bench/smtp_load.py" --port "$mailport" --count "$count" --clients "$clients" \
    --to "$to" --user app1 --password secret1 | tail -1)
  for _ in $(seq 6000); do grep -q sink_done "$sinkout" && break; sleep 0.1; done
  if [ -n "${perfpid:-}" ]; then
    kill -INT "$perfpid" 2>/dev/null || true
    wait "$perfpid" 2>/dev/null || true
    perfpid=
  fi
  local start end ok last
  start=$(num "$line" start)
  end=$(num "$line" end)
  ok=$(num "$line" ok)
  last=$(num "$(grep sink_done "$sinkout" || true)" last)
  cleanup
  if [ -n "$start" ] && [ -n "$last" ] && [ "$last" -gt "$start" ]; then
    local road="to SMPP"
    [ "$way" = out ] && road="to SMTP, $instances instance(s)"
    printf 'SMTP in %d client(s), %-22s %7d mails %7d accepted %8.0f mails/s through %8.0f mails/s intake\n' \
      "$clients" "$road" "$count" "$ok" "$(rate "$start" "$last")" "$(rate "$start" "$end")"
  else
    echo "SMTP $way $clients client(s) $instances instance(s): incomplete (load: ${line:-none}; sink: $(tail -1 "$sinkout" 2>/dev/null))"
  fi
}

echo "SMTP through quzd, LevelDB store, kept sessions, $count mails per run"
run_one in 1 2
run_one in 8 2
run_one out 8 1
run_one out 8 8
printf 'the same clients straight into the mail sink: 1 client %8.0f mails/s, 8 clients %8.0f mails/s\n' \
  "$(baseline 1)" "$(baseline 8)"
