#!/usr/bin/env bash
# Prints the `ctest -j` value for a build: JOBS cores, each worth the
# build's QUZ_TEST_CPU_SLOTS CTest slots (cmake/QuzTests.cmake). A test
# that keeps a core busy takes that many slots, a whole-process test that
# mostly waits on quzd and its peers one, so the waiting tests run side by
# side while the busy ones still run one per core.
#
#   scripts/ctest_jobs.sh BUILD_DIR JOBS
set -euo pipefail
build=$1
jobs=$2
slots=$(sed -n 's/^QUZ_TEST_CPU_SLOTS:[A-Z]*=//p' "$build/CMakeCache.txt" 2>/dev/null)
echo $((jobs * ${slots:-1}))
