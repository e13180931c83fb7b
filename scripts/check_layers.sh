#!/usr/bin/env bash
# Checks, from the object files of a build, that no layer of the library
# calls a layer above it.
#
#   scripts/check_layers.sh [--summary] BUILD_DIR [LAYERS_FILE [SOURCE_DIR]]
#
# The layers, lowest first, and the source paths each owns are written once
# in scripts/layers.txt (LAYERS_FILE), which also lists the few upward calls
# allowed for now. Every object of the library (BUILD_DIR/CMakeFiles/
# quz_*.dir, tests excepted) is read with nm: a symbol it leaves undefined
# and another object defines strongly is a call (or a use of data) from the
# first object's layer into the second's. A call into a higher layer fails
# the check, naming caller, callee and the demangled symbol, unless an
# `allow` line covers it. So that the file cannot go stale, the check also
# fails on an object that maps to no layer, on a layer path that names
# nothing in SOURCE_DIR and on an `allow` line that no call needs any more.
#
# --summary prints, before the verdict, how many symbols each layer takes
# from each other one, and the allowed upward calls one by one.
#
# Weak definitions (inline functions, templates, vtables) belong to every
# object that emits them, so they make no edge; neither do the sanitizers'
# own symbols.
set -u
export LC_ALL=C

summary=0
if [ "${1:-}" = "--summary" ]; then
  summary=1
  shift
fi
build=${1:-}
here=$(cd "$(dirname "$0")" && pwd)
layers=${2:-$here/layers.txt}
src=${3:-$(cd "$here/.." && pwd)}
if [ -z "$build" ] || [ ! -d "$build/CMakeFiles" ]; then
  echo "usage: check_layers.sh [--summary] BUILD_DIR [LAYERS_FILE [SOURCE_DIR]] (a built tree)" >&2
  exit 2
fi
if [ ! -f "$layers" ]; then
  echo "check_layers: no layer file $layers" >&2
  exit 2
fi
for tool in nm c++filt awk join sort; do
  command -v "$tool" >/dev/null 2>&1 || {
    echo "check_layers: $tool not found" >&2
    exit 2
  }
done

tmp=$(mktemp -d) || exit 2
trap 'rm -rf "$tmp"' EXIT

# A path pattern as an anchored regular expression: "dir/" owns everything
# below it, "*" stands for any run of characters within one name.
GLOB='
function pattern_re(p, star,    re, i, c) {
  re = ""
  for (i = 1; i <= length(p); i++) {
    c = substr(p, i, 1)
    if (c == "*" && substr(p, i + 1, 1) == "*") { re = re ".*"; i++ }
    else if (c == "*") re = re star
    else if (index("[](){}.+?|^$\\", c)) re = re "\\" c
    else re = re c
  }
  return re
}
function glob_re(p) { return p ~ /\/$/ ? "^" pattern_re(p, "[^/]*") : "^" pattern_re(p, "[^/]*") "$" }
# A comma-separated list of path patterns, or of symbol patterns (a symbol
# pattern matches the demangled name up to its parameter list).
function paths_re(list,    n, part, i, re) {
  n = split(list, part, ",")
  for (i = 1; i <= n; i++) re = re (i > 1 ? "|" : "") "(" glob_re(part[i]) ")"
  return re
}
function symbols_re(list,    n, part, i, re) {
  n = split(list, part, ",")
  for (i = 1; i <= n; i++) re = re (i > 1 ? "|" : "") "(^" pattern_re(part[i], ".*") "(\\(|$))"
  return re
}
'


# The library's objects, each with its source path relative to SOURCE_DIR
# (CMakeFiles/quz_server.dir/server/acl.cpp.o -> server/acl.cpp). Objects of
# sources that are gone (moved or deleted since the tree was built) are
# leftovers and do not count.
objects=()
while read -r o; do
  rel=${o#*.dir/}
  rel=${rel%.o}
  case "$rel" in tests/*) continue ;; esac
  [ -f "$src/$rel" ] || continue
  objects+=("$o")
  printf '%s\t%s\n' "$o" "$rel" >>"$tmp/objects"
done < <(find "$build/CMakeFiles" -path '*/quz_*.dir/*' -name '*.o' | sort)
if [ ${#objects[@]} -eq 0 ]; then
  echo "check_layers: no library objects under $build; build first" >&2
  exit 2
fi

# The layer file: layer lines, lowest layer first ("NAME PATH...  # what it
# owns"), and allow lines ("allow CALLERS CALLEES SYMBOLS  # reason";
# CALLERS and CALLEES are comma-separated path patterns, SYMBOLS
# comma-separated patterns over the demangled names). Every line needs its
# comment.
awk -v out="$tmp" '
  /^[[:space:]]*(#|$)/ { next }
  {
    line = $0
    sub(/^[[:space:]]+/, "", line)
    sub(/[[:space:]]*#.*/, "", line)
    n = split(line, w, /[[:space:]]+/)
    if (w[1] == "allow") {
      if (n != 4 || $0 !~ /#[[:space:]]*[^[:space:]]/) {
        printf "check_layers: %s:%d: an allow line is \"allow CALLER CALLEE SYMBOL  # reason\"\n", FILENAME, NR > "/dev/stderr"
        bad = 1
      } else
        printf "%d\t%s\t%s\t%s\n", NR, w[2], w[3], w[4] > (out "/allow")
      next
    }
    if (n < 2 || $0 !~ /#[[:space:]]*[^[:space:]]/) {
      printf "check_layers: %s:%d: a layer line is \"NAME PATH...  # what it owns\"\n", FILENAME, NR > "/dev/stderr"
      bad = 1
      next
    }
    if (w[1] in rank) {
      printf "check_layers: %s:%d: layer %s named twice\n", FILENAME, NR, w[1] > "/dev/stderr"
      bad = 1
      next
    }
    rank[w[1]] = ++count
    for (i = 2; i <= n; i++) printf "%s\t%d\t%s\n", w[1], count, w[i] > (out "/paths")
  }
  END { exit bad }
' "$layers" || exit 2
touch "$tmp/allow" "$tmp/paths"
if [ ! -s "$tmp/paths" ]; then
  echo "check_layers: $layers names no layer" >&2
  exit 2
fi

fail=0
# Each layer path names something that exists.
while IFS=$'\t' read -r name _ path; do
  if ! compgen -G "$src/${path%/}" >/dev/null; then
    echo "check_layers: layer $name names $path, which does not exist in $src" >&2
    fail=1
  fi
done <"$tmp/paths"

# Object -> layer: the longest matching path wins, so "server/config/"
# takes its files away from "server/".
awk -F'\t' "$GLOB"'
  FNR == NR { name[++n] = $1; rk[n] = $2; re[n] = glob_re($3); len[n] = length($3); next }
  {
    best = 0
    for (i = 1; i <= n; i++)
      if ($2 ~ re[i] && (best == 0 || len[i] > len[best])) best = i
    if (best == 0) printf "%s\t%s\t-\t0\n", $1, $2
    else printf "%s\t%s\t%s\t%d\n", $1, $2, name[best], rk[best]
  }
' "$tmp/paths" "$tmp/objects" >"$tmp/where"
while IFS=$'\t' read -r _ rel name _; do
  if [ "$name" = "-" ]; then
    echo "check_layers: $rel belongs to no layer in $layers" >&2
    fail=1
  fi
done <"$tmp/where"

# Definitions ("symbol object") and uses ("symbol object") in one pass of nm.
nm -A "${objects[@]}" 2>/dev/null | awk -v defs="$tmp/defs" -v uses="$tmp/uses" '
  {
    # "object:address type symbol"; an undefined symbol has no address.
    if (NF != 3) next
    sym = $3
    if (sym ~ /^(__odr_asan|__asan|__ubsan|__sanitizer|__tsan)/) next
    file = $1
    if ($2 == "U") {
      sub(/:$/, "", file)
      print sym, file > uses
    } else if ($2 ~ /^[TDBRGSu]$/) {
      sub(/:[0-9a-fA-F]+$/, "", file)
      print sym, file > defs
    }
  }'
touch "$tmp/defs" "$tmp/uses"
sort -k1,1 -u "$tmp/defs" >"$tmp/defs.s"
sort -k1,1 "$tmp/uses" >"$tmp/uses.s"
# "symbol caller callee", then the symbol demangled beside it.
join -j 1 -o 0,1.2,2.2 "$tmp/uses.s" "$tmp/defs.s" >"$tmp/edges"
cut -d' ' -f1 "$tmp/edges" | c++filt >"$tmp/demangled"

# Every edge between two layers: "caller-rank caller-layer caller-path
# callee-rank callee-layer callee-path demangled".
awk -F'\t' '
  FILENAME == ARGV[1] { layer[$1] = $3; rank[$1] = $4; path[$1] = $2; next }
  FILENAME == ARGV[2] { split($0, e, " "); caller[FNR] = e[2]; callee[FNR] = e[3]; next }
  {
    a = caller[FNR]; b = callee[FNR]
    if (layer[a] == "" || layer[b] == "" || layer[a] == layer[b]) next
    printf "%d\t%s\t%s\t%d\t%s\t%s\t%s\n", rank[a], layer[a], path[a], rank[b], layer[b], path[b], $0
  }
' "$tmp/where" "$tmp/edges" "$tmp/demangled" >"$tmp/cross"

# Upward edges against the allow lines; an allow line that matches no edge
# is reported as stale.
awk -F'\t' -v stale="$tmp/stale" "$GLOB"'
  FILENAME == ARGV[1] { line[++n] = $1; pc[n] = paths_re($2); pe[n] = paths_re($3); ps[n] = symbols_re($4); used[n] = 0; next }
  $1 >= $4 { next }
  {
    name = $7
    for (i = 1; i <= n; i++)
      if ($3 ~ pc[i] && $6 ~ pe[i] && name ~ ps[i]) { used[i]++; printf "allowed\t%s\n", $0; next }
    printf "upward\t%s\n", $0
  }
  END { for (i = 1; i <= n; i++) if (!used[i]) print line[i] > stale }
' "$tmp/allow" "$tmp/cross" >"$tmp/verdict"
touch "$tmp/stale"

if [ "$summary" -eq 1 ]; then
  echo "check_layers: symbols taken across layers (caller -> callee: symbols)"
  awk -F'\t' '{ k = sprintf("%02d\t%02d\t%s -> %s", $1, $4, $2, $5); if (!((k, $7) in seen)) { seen[k, $7] = 1; count[k]++ } }
    END { for (k in count) { split(k, p, "\t"); printf "%s\t%s\t  %-32s %4d%s\n", p[1], p[2], p[3], count[k], (p[1] < p[2] ? "  up" : "") } }' \
    "$tmp/cross" | sort -k1,1n -k2,2n | cut -f3-
  echo "check_layers: allowed upward calls"
  awk -F'\t' '$1 == "allowed" { printf "  %s -> %s: %s\n", $4, $7, $8 }' "$tmp/verdict" | sort -u
fi

while IFS=$'\t' read -r _ _ clayer cpath _ elayer epath sym; do
  echo "check_layers: $cpath ($clayer) calls up into $epath ($elayer): $sym" >&2
  fail=1
done < <(awk -F'\t' '$1 == "upward"' "$tmp/verdict" | sort -t$'\t' -k4,4 -k7,7 -k8,8)
while read -r n; do
  echo "check_layers: $layers:$n: this allow line matches no call any more; remove it" >&2
  fail=1
done <"$tmp/stale"

allowed=$(awk -F'\t' '$1 == "allowed"' "$tmp/verdict" | wc -l)
lines=$(wc -l <"$tmp/allow")
if [ "$fail" -ne 0 ]; then
  echo "check_layers: a layer calls only itself and the layers below it; hand a higher layer's" \
    "function down through a table or callback that the higher layer registers at start-up" >&2
  exit 1
fi
echo "check_layers: no upward call outside the $lines allow lines ($allowed calls)" \
  "in ${#objects[@]} objects"
