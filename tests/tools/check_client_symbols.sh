#!/usr/bin/env bash
# Checks the archive quzclient and quzstat link: no pending.cpp is in it,
# and no symbol is defined in two of its members (a strong definition
# beside another strong or a weak one), since the linker would pick
# either without a word.
#
#   check_client_symbols.sh ARCHIVE
set -u
archive=${1:-}
if [ -z "$archive" ] || [ ! -f "$archive" ]; then
  echo "usage: check_client_symbols.sh ARCHIVE" >&2
  exit 2
fi
fail=0
if ar t "$archive" | grep -q '^pending\.cpp\.o$'; then
  echo "check_client_symbols: a pending.cpp is linked into $archive" >&2
  fail=1
fi
# "member symbol type" for every global definition; sanitizer bookkeeping
# is not ours.
dups=$(nm -A --defined-only -g "$archive" 2>/dev/null | awk '
  NF >= 3 && $NF !~ /^(__odr_asan|__asan|__ubsan|__sanitizer)/ {
    member = $1
    sub(/:[0-9a-fA-F]*$/, "", member)
    sub(/^.*\[/, "", member)
    sub(/\].*$/, "", member)
    type = $(NF - 1)
    if (type ~ /^[TDBR]$/) strong[$NF] = strong[$NF] " " member
    else if (type ~ /^[WV]$/) weak[$NF] = weak[$NF] " " member
  }
  END {
    for (s in strong) {
      n = split(strong[s], a, " ")
      if (n > 1 || (s in weak)) print s ":" strong[s] (s in weak ? " (weak:" weak[s] ")" : "")
    }
  }')
if [ -n "$dups" ]; then
  echo "check_client_symbols: defined more than once in $archive:" >&2
  echo "$dups" | c++filt >&2
  fail=1
fi
[ "$fail" -eq 0 ] && echo "check_client_symbols: $(ar t "$archive" | wc -l) members, every symbol defined once"
exit "$fail"
