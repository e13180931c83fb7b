#!/usr/bin/env bash
# What the route log in the database costs: the SMPP load of
# smpp_throughput.sh (8 sessions, window 100, the sample in etc/smpp at its
# log level) once with the local route-log store of the sample and once
# with ROUTELOGDB=1 on the tables of sql/quz.sql in a throwaway MariaDB
# (tests/support/mariadb.sh), each row with its intake rate, and the ratio
# of the database run to the local one (the machine may be shared: only
# ratios of runs made side by side count). QUZ_BENCH_BASELINE=DIR (a build
# directory with quzd and smpp_loadgen of another version, e.g. the main
# branch) runs the same pair with that build as well, first, so that one
# invocation shows both ratios.
#   bench/routelog_throughput.sh [build-dir] [messages]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
count=${2:-${QUZ_BENCH_ROUTELOG_COUNT:-20000}}
. "$src/bench/lib_smpp.sh"

dbdir=
cleanup_all() {
  cleanup
  [ -n "$dbdir" ] && bash "$src/tests/support/mariadb.sh" stop "$dbdir" >/dev/null 2>&1
  dbdir=
  return 0
}
cleanup_on_exit
trap cleanup_all EXIT

# The database: quz/quzpass on a free port, with the tables of the script.
dbdir=$(mktemp -d /tmp/quz_bench_routelog_db_XXXXXX)
rmdir "$dbdir"
dbinfo=$(bash "$src/tests/support/mariadb.sh" start "$dbdir" $$)
dbport=$(sed -n 's/^PORT=//p' <<<"$dbinfo")
dbsock=$(sed -n 's/^SOCKET=//p' <<<"$dbinfo")
reset_tables() {
  mariadb --no-defaults -S "$dbsock" -uroot -e "DROP DATABASE quz; CREATE DATABASE quz CHARACTER SET utf8mb4"
  mariadb --no-defaults -S "$dbsock" -uroot quz <"$src/sql/quz.sql"
}

# run_one QUZD ROUTELOGDB: the intake rate (messages per second) of one
# run, with its row printed.
run_one() {
  local quzd=$1 db=$2 sinkout appsport smscport line start end label
  new_run routelog smpp
  sinkout=$dir/sink.out
  launch_sink "$sinkout" "$smppgen" sink --count "$count"
  smscport=$(num "$(head -1 "$sinkout")" port)
  appsport=$(free_port)
  key=$(key_of 0x53000000 $((db + 1)))
  sample_config smpp 2776="$appsport" 2775="$smscport" -- -e "s/^INSTANCES=1\$/INSTANCES=8/" \
    -e "s/^WINDOWSIZE=.*/WINDOWSIZE=100/"
  if [ "$db" = 1 ]; then
    reset_tables
    printf 'ROUTELOGDB=1\nDBPROFILE=main\nDB main <\nTYPE=MYSQL\nHOST=127.0.0.1\nPORT=%s\nUSERNAME=quz\nPASSWORD=quzpass\nDBNAME=quz\n>\n' \
      "$dbport" >>"$dir/server.cfg"
  fi
  run_quzd
  line=$(timeout 600 "$smppgen" load --port "$appsport" --user app1 --password secret1 \
    --count "$count" --sessions 8 --window 100 | tail -1) || true
  wait_for sink_done "$sinkout" 6000
  printf -v label '%-9s %-22s' "$3" "$([ "$db" = 1 ] && echo "route log in MariaDB" || echo "local route-log store")"
  report_rate "$label" "$3 ROUTELOGDB=$db" "$line" "$sinkout" >&2
  start=$(num "$line" start)
  end=$(num "$line" end)
  cleanup
  [ -n "$start" ] && [ -n "$end" ] && echo "$count * 1000 / ($end - $start + 1)" | bc -l || echo 0
}

pair() {
  local quzd=$1 name=$2 local_rate db_rate
  smppgen=$(dirname "$quzd")/smpp_loadgen
  local_rate=$(run_one "$quzd" 0 "$name")
  db_rate=$(run_one "$quzd" 1 "$name")
  printf '%-9s intake with the route log in MariaDB / with the local store: %.2f\n' "$name" \
    "$(echo "$db_rate / ($local_rate + 0.000001)" | bc -l)"
}

echo "Route log: SMPP through quzd, 8 sessions, window 100, $count messages per run" >&2
if [ -n "${QUZ_BENCH_BASELINE:-}" ]; then
  base=${QUZ_BENCH_BASELINE}
  case $base in /*) ;; *) base=$src/$base ;; esac
  pair "$base/quzd" baseline
fi
pair "$quzd" this
