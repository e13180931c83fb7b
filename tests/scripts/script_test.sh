# What the tests of the check scripts share, sourced by each with its own
# name and arguments:
#
#   . "$(dirname "$0")/script_test.sh" NAME "$@"
#
# sets `check` (the script under test) and `cxx` (the compiler for its
# fixture objects) from CHECK_SCRIPT CXX, and `tmp`, a directory removed at
# exit; `fail MESSAGE` counts a failed case, `finish` prints the verdict and
# exits 1 when any case failed.
set -u

script_test_name=$1
shift
check=${1:?usage: $script_test_name.sh CHECK_SCRIPT CXX}
cxx=${2:?usage: $script_test_name.sh CHECK_SCRIPT CXX}
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$script_test_name: $failures case(s) failed" >&2
    exit 1
  fi
  echo "$script_test_name: all cases passed"
}
