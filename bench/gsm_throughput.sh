#!/usr/bin/env bash
# Messages per second through quzd to one GSM modem: a node application
# submits over SMPP to the incoming connector of the sample configuration
# in etc/gsm, quzd sends each message in one AT+CMGS dialogue through the
# one instance of its modem connector to a scripted modem on a
# pseudo-terminal that answers at once (bench/gsm_modem.py). The time runs
# from the first submit_sm to the modem's last PDU. The dialogue itself
# paces a modem: the wait for the "> " prompt ends as soon as it comes, and
# a last line is still awaited for half a second after each OK, so no
# modem goes faster than 2 messages per second; compare with
# smpp_throughput.sh of the same run for the gateway's own speed.
#   bench/gsm_throughput.sh [build-dir] [messages]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
count=${2:-${QUZ_BENCH_GSM_COUNT:-40}}
. "$src/bench/lib_smpp.sh"

# The scripted modem is the run's sink.
cleanup_on_exit

# The modem is a pseudo-terminal slave, /dev/pts/N: its lock file lives in
# "LCK..pts" below the lock directory.
mkdir -p /var/lock/LCK..pts

new_run gsm gsm
cp "$src/etc/gsm/retryscheme" "$dir/"
launch_sink "$dir/modem.out" python3 "$src/bench/gsm_modem.py" "$count"
device=$(sed -n 's/.*"device":"\([^"]*\)".*/\1/p' "$dir/modem.out" | head -1)
appsport=$(free_port)
key=$(key_of 0x55000000 0)
sample_config gsm 2777="$appsport" -- -e "s|^MODEM=.*|MODEM=$device|" -e "s/^LOGLEVEL=.*/LOGLEVEL=WARNING/"
run_quzd
line=$(timeout 600 node "$src/bench/smpp_load.js" load --port "$appsport" --user app1 --password secret1 \
  --count "$count" --sessions 1 --window 100 | tail -1)
wait_for sink_done "$dir/modem.out" 6000
start=$(num "$line" start)
last=$(num "$(grep sink_done "$dir/modem.out" || true)" last)
echo "GSM modem through quzd, one instance, a modem answering at once, $count messages"
if [ -n "$start" ] && [ -n "$last" ] && [ "$last" -gt "$start" ]; then
  printf '%-10s %8d messages  %8.1f s  %10.2f msg/s through (the dialogue allows at most 2)\n' \
    "1 modem" "$count" "$(echo "($last - $start) / 1000" | bc -l)" "$(echo "$count * 1000 / ($last - $start)" | bc -l)"
else
  echo "incomplete (load: ${line:-none}; modem: $(tail -1 "$dir/modem.out"))"
fi
