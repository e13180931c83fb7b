#!/usr/bin/env bash
# The placeholder check on a small fixture tree: a subsystem "sub" with a
# pending.cpp and a real module beside it. A placeholder defined again by
# the real module fails, and so does one that has the name of a real
# function with another signature (C++ or extern "C"), naming both files;
# placeholders of functions not built yet pass and are counted.
#
#   tests/scripts/test_check_pending.sh CHECK_SCRIPT CXX
. "$(dirname "$0")/script_test.sh" test_check_pending "$@"

# Writes the fixture for one case from the two sources and compiles them
# where a build tree keeps them; the check is run from the fixture's own
# scripts/ so that it takes the fixture as its source tree.
fixture() {
  local pending=$1 real=$2
  rm -rf "$tmp/src" "$tmp/build"
  mkdir -p "$tmp/src/sub" "$tmp/src/scripts" "$tmp/build/CMakeFiles/quz_sub.dir/sub"
  cp "$check" "$tmp/src/scripts/check_pending.sh"
  printf '%s\n' "$pending" >"$tmp/src/sub/pending.cpp"
  printf '%s\n' "$real" >"$tmp/src/sub/real.cpp"
  for f in pending real; do
    "$cxx" -c "$tmp/src/sub/$f.cpp" -o "$tmp/build/CMakeFiles/quz_sub.dir/sub/$f.cpp.o" || {
      echo "cannot compile the fixture with $cxx" >&2
      exit 2
    }
  done
}

# Runs the check on the fixture; sets out and rc.
run_check() {
  out=$(bash "$tmp/src/scripts/check_pending.sh" "$tmp/build" 2>&1)
  rc=$?
}

expect_fail() {
  local what=$1
  shift
  run_check
  [ "$rc" -eq 1 ] || fail "$what: exit $rc, expected 1: $out"
  local word
  for word in "$@"; do
    grep -qF -- "$word" <<<"$out" || fail "$what: the report lacks \"$word\": $out"
  done
}

# The same C++ function defined twice.
fixture 'void sub_open(int *h) { *h = 0; }' 'void sub_open(int *h) { *h = 1; }'
expect_fail "same signature" "sub_open(int*) is defined in quz_sub.dir/sub/pending.cpp" \
  "quz_sub.dir/sub/real.cpp"

# The real function took other parameters: its placeholder stayed behind.
fixture 'void sub_login(int *h, const char *port) { (void)h; (void)port; }' \
  'void sub_login(int *h, int port) { *h = port; }'
expect_fail "C++ signature" "sub_login(int*, char const*) in quz_sub.dir/sub/pending.cpp" \
  "sub_login(int*, int) in quz_sub.dir/sub/real.cpp" "with another signature"

# The same with an extern "C" real function, whose symbol is its bare name.
fixture 'void sub_login(int *h, const char *port) { (void)h; (void)port; }' \
  'extern "C" void sub_login(int *h, int port) { *h = port; }'
expect_fail "C signature" "sub_login(int*, char const*) in quz_sub.dir/sub/pending.cpp" \
  "sub_login in quz_sub.dir/sub/real.cpp" "with another signature"

# A placeholder of a function still to come, beside real functions whose
# names only share a prefix with it.
fixture 'int sub_count(const char *name) { (void)name; return 0; }' \
  'int sub_count_all(const char *name) { return name != nullptr; } int sub_counter;'
run_check
[ "$rc" -eq 0 ] || fail "placeholder still to come: exit $rc: $out"
grep -qE 'sub +1 functions, 0 variables' <<<"$out" || fail "placeholder still to come: no count: $out"

finish
