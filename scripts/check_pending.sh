#!/usr/bin/env bash
# Checks the placeholders in the subsystems' pending.cpp files, from the
# object files of a build.
#
#   scripts/check_pending.sh BUILD_DIR
#
# A pending.cpp holds only temporary bodies of functions (and state) whose
# real modules are still to come. The library is one static archive, so a
# symbol defined both in a pending.cpp and in another object would let the
# linker pick either without a word: that fails here, naming both files.
# So does a placeholder that has the name of a real function with another
# signature: the real one was built with other parameters, and the
# placeholder, which nothing calls any more, was left behind.
# Every test, tool and library object of the build counts as "another
# object". On success the number of placeholders left per subsystem is
# printed (functions and variables defined in its pending.cpp).
set -u

build=${1:-}
if [ -z "$build" ] || [ ! -d "$build/CMakeFiles" ]; then
  echo "usage: check_pending.sh BUILD_DIR (a configured and built tree)" >&2
  exit 2
fi
command -v nm >/dev/null 2>&1 || {
  echo "check_pending: nm not found (binutils)" >&2
  exit 2
}

tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT

# Objects of sources that are gone (a module moved or deleted since the
# tree was built) are left over from earlier builds and do not count. The
# source of a batch of test files compiled as one (Unity/) lies beside its
# object in the build tree.
src=$(cd "$(dirname "$0")/.." && pwd)
objects=()
while read -r o; do
  rel=${o#"$build"/CMakeFiles/*.dir/}
  case $rel in
    Unity/*) [ -f "${o%.o}" ] && objects+=("$o") ;;
    *) [ -f "$src/${rel%.o}" ] && objects+=("$o") ;;
  esac
done < <(find "$build/CMakeFiles" -name '*.o' | sort)
if [ ${#objects[@]} -eq 0 ]; then
  echo "check_pending: no object files under $build; build first" >&2
  exit 2
fi
# Every pending.cpp of the tree must have been compiled, or its
# placeholders would go unchecked.
for p in "$src"/*/pending.cpp; do
  [ -f "$p" ] || continue
  sub=$(basename "$(dirname "$p")")
  if [ ! -f "$build/CMakeFiles/quz_$sub.dir/$sub/pending.cpp.o" ]; then
    echo "check_pending: $sub/pending.cpp has no object in $build; build first" >&2
    exit 2
  fi
done

# Global definitions, "symbol type object" per line, in one pass of nm.
# Sanitizer bookkeeping (one per instrumented variable) is no definition of
# ours.
nm -A --defined-only -g "${objects[@]}" 2>/dev/null | awk -v strip="$build/CMakeFiles/" '
  {
    # "object:address type symbol"; an undefined address is blank.
    if (NF < 3 || $NF ~ /^(__odr_asan|__asan|__ubsan|__sanitizer)/) next
    file = $1
    sub(/:[0-9a-fA-F]*$/, "", file)
    if (index(file, strip) == 1) file = substr(file, length(strip) + 1)
    print $NF, $(NF - 1), file
  }' | sort -k1,1 >"$tmp/all"

# A placeholder is a strong definition (function, data) in a pending.cpp;
# every definition elsewhere, weak ones (inline functions, templates)
# included, collides with it, since the strong one would win silently.
awk '$3 ~ /\/pending\.cpp\.o$/ && $2 ~ /^[TDBR]$/' "$tmp/all" >"$tmp/pending"
awk '$3 !~ /\/pending\.cpp\.o$/ && $2 ~ /^[TDBRWV]$/ {print $1, $3}' "$tmp/all" >"$tmp/others"

fail=0
while read -r sym file other; do
  echo "check_pending: $(echo "$sym" | c++filt) is defined in ${file%.o} and in ${other%.o}" >&2
  fail=1
done < <(join -j 1 -o 1.1,1.3,2.2 "$tmp/pending" "$tmp/others")

# The same name with another signature is a stale placeholder too: the real
# function was built with other parameters and the placeholder, no longer
# called by anyone, goes unnoticed because its mangled symbol differs.
# Compare the demangled names without their parameter lists; a C symbol
# (extern "C") is its own name.
awk '{print $1}' "$tmp/pending" "$tmp/others" | sort -u >"$tmp/mangled"
c++filt <"$tmp/mangled" | awk '
  {
    # The parameter list ends at the last ")"; walk back to its "(".
    d = $0
    name = d
    for (end = length(d); end > 0 && substr(d, end, 1) != ")"; end--) {}
    depth = 0
    for (i = end; i > 0; i--) {
      c = substr(d, i, 1)
      if (c == ")") depth++
      else if (c == "(" && --depth == 0) { name = substr(d, 1, i - 1); break }
    }
    print name
  }' | paste "$tmp/mangled" - >"$tmp/names"
while IFS=$'\t' read -r psym _ file osym _ other; do
  echo "check_pending: $(echo "$psym" | c++filt) in ${file%.o} has the name of" \
    "$(echo "$osym" | c++filt) in ${other%.o}, with another signature" >&2
  fail=1
done < <(awk -v OFS='\t' '
  FILENAME == ARGV[1] { split($0, f, "\t"); name[f[1]] = f[2]; next }
  FILENAME == ARGV[2] { if ($1 in name) { n = name[$1]; pend[n] = pend[n] SUBSEP $1 SUBSEP $3 } next }
  ($1 in name) && (name[$1] in pend) {
    m = split(pend[name[$1]], p, SUBSEP)
    for (i = 2; i < m; i += 2)
      if (p[i] != $1) print p[i], name[$1], p[i + 1], $1, name[$1], $2
  }' "$tmp/names" "$tmp/pending" "$tmp/others")

report=$(awk '
  {
    sub_ = $3
    sub(/^quz_/, "", sub_)
    sub(/\.dir\/.*/, "", sub_)
    if ($2 == "T") funcs[sub_]++; else vars[sub_]++
    seen[sub_] = 1
  }
  END {
    for (s in seen) printf "  %-12s %3d functions, %d variables\n", s, funcs[s], vars[s]
  }' "$tmp/pending" | sort)

if [ "$fail" -ne 0 ]; then
  echo "check_pending: a function that has its real module must leave pending.cpp" >&2
  exit 1
fi
echo "check_pending: placeholders left in pending.cpp per subsystem:"
echo "$report"
