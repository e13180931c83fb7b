#!/usr/bin/env bash
# Runs every benchmark program of a build directory and prints its table.
set -euo pipefail
dir=${1:-build-bench}
for b in "$dir"/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
done
# End-to-end benchmarks that drive quzd with outside peers.
for s in "$(dirname "$0")"/smpp_*.sh "$(dirname "$0")"/ucp_*.sh "$(dirname "$0")"/http_*.sh "$(dirname "$0")"/cimd2_*.sh \
    "$(dirname "$0")"/ois_*.sh "$(dirname "$0")"/gsm_*.sh "$(dirname "$0")"/dll_*.sh \
    "$(dirname "$0")"/mms_*.sh "$(dirname "$0")"/urlhandler_*.sh "$(dirname "$0")"/smtp_*.sh \
    "$(dirname "$0")"/yoz_*.sh "$(dirname "$0")"/routelog_*.sh; do
  [ -f "$s" ] || continue
  echo "== $(basename "$s" .sh)"
  bash "$s" "$dir"
done
