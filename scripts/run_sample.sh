#!/usr/bin/env bash
# `make run`: the SMPP sample (etc/smpp) in the foreground, with a message
# centre to deliver to, so that the first command of the README moves a
# message. The centre is the test peer of the npm package "smpp"
# (tests/support/smpp_e2e.js, installed from the committed lock file); it
# accepts everything and sends a receipt for each message. Logs and stores
# go under the run directory, nothing into the source tree.
#
# The settings below have defaults; tests run the script on ports and a
# control key of their own:
#   QUZD          the daemon (default build/quzd)
#   RUNDIR        logs, stores and the centre's events (default build/run)
#   APPS_PORT     where applications bind (default 2776, as etc/smpp says)
#   SMSC_PORT     where the centre listens (default 2775, as etc/smpp says)
set -u

src=$(cd "$(dirname "$0")/.." && pwd)
quzd=${QUZD:-$src/build/quzd}
rundir=${RUNDIR:-$src/build/run}
apps_port=${APPS_PORT:-2776}
smsc_port=${SMSC_PORT:-2775}
sample=$src/etc/smpp

mkdir -p "$rundir/log" "$rundir/spool"
export QUZDIR=$sample QUZLOGDIR=$rundir/log QUZ_SPOOLDIR=$rundir/spool
# Other ports than the sample's reach the server as environment overrides
# of its two connectors' addresses.
[ "$apps_port" = 2776 ] || export QUZ_CONNECTOR_apps__ADDRESS=127.0.0.1:$apps_port
[ "$smsc_port" = 2775 ] || export QUZ_CONNECTOR_smsc__ADDRESS=127.0.0.1:$smsc_port

centre_pid=
# The centre ends with the script, and has ended when the script has: its
# port is free for the next run.
stop_centre() {
  if [ -n "$centre_pid" ]; then
    kill "$centre_pid" 2>/dev/null
    wait "$centre_pid" 2>/dev/null
  fi
  centre_pid=
}
trap stop_centre EXIT

centre_log=$rundir/smsc.log
if ! command -v node >/dev/null 2>&1; then
  echo "make run: node is missing, so no message centre is started ('make deps' installs it)."
elif (exec 3<>"/dev/tcp/127.0.0.1/$smsc_port") 2>/dev/null; then
  echo "make run: something listens on 127.0.0.1:$smsc_port already; it is taken as the message centre."
else
  if [ ! -d "$src/tests/support/node_modules/smpp" ]; then
    echo "make run: installing the npm package of the test message centre (tests/support, npm ci) ..."
    (cd "$src/tests/support" && npm ci --no-audit --no-fund --silent >/dev/null 2>&1) ||
      echo "make run: npm ci failed; no message centre is started."
  fi
  if [ -d "$src/tests/support/node_modules/smpp" ]; then
    node "$src/tests/support/smpp_e2e.js" smsc --port "$smsc_port" --timeout 86400 >"$centre_log" 2>&1 &
    centre_pid=$!
  fi
fi

cat <<EOF
make run: quzd runs the SMPP sample ($sample/server.cfg) in the foreground.
  applications bind to 127.0.0.1:$apps_port (users app1/secret1 and app2/secret2, $sample/users)
  the message centre it delivers to: 127.0.0.1:$smsc_port$([ -n "$centre_pid" ] && echo ", a test centre whose events go to $centre_log")
  logs in $rundir/log, stores in $rundir/spool
Send a first message from another terminal; it prints the answer and the receipt:
  node $src/tests/support/smpp_e2e.js app --port $apps_port --user app1 --password secret1 --wait-receipt
Ctrl-C, or 'make stop' from another terminal, ends it.
EOF

"$quzd" --fg
rc=$?
stop_centre
exit $rc
