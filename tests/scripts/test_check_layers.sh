#!/usr/bin/env bash
# The layer check on a two-object fixture: "low" below "high". An upward
# call (low -> high) must fail and name caller, callee and symbol; the same
# call passes once an allow line covers it; a downward call passes; a stale
# allow line, an object outside every layer and a layer path that names
# nothing fail.
#
#   tests/scripts/test_check_layers.sh CHECK_SCRIPT CXX
set -u

check=${1:?usage: test_check_layers.sh CHECK_SCRIPT CXX}
cxx=${2:?usage: test_check_layers.sh CHECK_SCRIPT CXX}
tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Writes the fixture for one case: DIRECTION is "up" (low calls high) or
# "down" (high calls low); EXTRA is appended to the layer file.
fixture() {
  local direction=$1 extra=${2:-}
  rm -rf "$tmp/src" "$tmp/build"
  mkdir -p "$tmp/src/low" "$tmp/src/high" "$tmp/src/scripts" \
    "$tmp/build/CMakeFiles/quz_low.dir/low" "$tmp/build/CMakeFiles/quz_high.dir/high"
  if [ "$direction" = up ]; then
    printf 'int high_value(int);\nint low_value(int x) { return high_value(x) + 1; }\n' >"$tmp/src/low/low.cpp"
    printf 'int high_value(int x) { return x * 2; }\n' >"$tmp/src/high/high.cpp"
  else
    printf 'int low_value(int x) { return x + 1; }\n' >"$tmp/src/low/low.cpp"
    printf 'int low_value(int);\nint high_value(int x) { return low_value(x) * 2; }\n' >"$tmp/src/high/high.cpp"
  fi
  printf '# fixture\nlow low/  # the lower layer\nhigh high/  # the upper layer\n%s' "$extra" \
    >"$tmp/src/scripts/layers.txt"
  "$cxx" -c "$tmp/src/low/low.cpp" -o "$tmp/build/CMakeFiles/quz_low.dir/low/low.cpp.o" &&
    "$cxx" -c "$tmp/src/high/high.cpp" -o "$tmp/build/CMakeFiles/quz_high.dir/high/high.cpp.o" || {
    echo "cannot compile the fixture with $cxx" >&2
    exit 2
  }
}

# Runs the check on the fixture; EXPECT is the exit code, then regular
# expressions its output must match.
expect() {
  local name=$1 want=$2 rc
  shift 2
  bash "$check" "$tmp/build" "$tmp/src/scripts/layers.txt" "$tmp/src" >"$tmp/out" 2>&1
  rc=$?
  [ "$rc" -eq "$want" ] || fail "$name: exit $rc, expected $want; output: $(cat "$tmp/out")"
  local re
  for re in "$@"; do
    grep -qE "$re" "$tmp/out" || fail "$name: output lacks /$re/: $(cat "$tmp/out")"
  done
}

fixture up
expect "upward call" 1 'low/low\.cpp \(low\) calls up into high/high\.cpp \(high\): high_value\(int\)'

fixture down
expect "downward call" 0 'no upward call outside the 0 allow lines \(0 calls\) in 2 objects'

fixture up $'allow low/low.cpp high/* high_value  # the fixture\'s reason\n'
expect "allowed upward call" 0 'no upward call outside the 1 allow lines \(1 calls\)'

fixture up $'allow low/none.cpp,** high/ other_value,high_val*  # lists of patterns\n'
expect "allow line with pattern lists" 0 'no upward call outside the 1 allow lines \(1 calls\)'

fixture up $'allow low/low.cpp high/* other_value  # covers nothing\n'
expect "allow line for another symbol" 1 'calls up into high/high\.cpp \(high\): high_value\(int\)' \
  'layers\.txt:4: this allow line matches no call any more'

fixture down $'allow low/* high/* *  # nothing goes up\n'
expect "stale allow line" 1 'layers\.txt:4: this allow line matches no call any more'

fixture down $'allow low/* high/*  # no symbol\n'
expect "malformed allow line" 2 'an allow line is'

fixture down
printf '# fixture\nlow low/  # the lower layer\n' >"$tmp/src/scripts/layers.txt"
expect "object outside every layer" 1 'high/high\.cpp belongs to no layer'

fixture down $'gone gone/  # names nothing\n'
expect "layer path that names nothing" 1 'layer gone names gone/, which does not exist'

if [ "$failures" -ne 0 ]; then
  echo "test_check_layers: $failures case(s) failed" >&2
  exit 1
fi
echo "test_check_layers: all cases passed"
