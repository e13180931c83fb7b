#!/usr/bin/env bash
# CALL round trips per second through one plugin-process client and a pool
# of 8, against an echo server in C++ (libnng, libcbor), beside bare NNG
# pair round trips of the same size and the ratio (bench/yoz_roundtrip.cpp).
#   bench/yoz_throughput.sh [build-dir] [calls per thread] [runs]
set -euo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build-bench}
case $build in /*) ;; *) build=$src/$build ;; esac
prog=$build/yoz_roundtrip
[ -x "$prog" ] || { echo "no yoz_roundtrip in $build" >&2; exit 1; }
"$prog" "${2:-${QUZ_BENCH_YOZ_CALLS:-20000}}" "${3:-5}"
