#!/usr/bin/env bash
# Fails when the foundation includes a header of a higher subsystem.
#
#   scripts/check_foundation_includes.sh [SOURCE_DIR]
#
# The foundation calls nothing above it, so its sources (foundation/*.cpp,
# foundation/*.h) and its shared headers in include/ may include only
# system headers, the foundation's private headers beside its sources and
# the include/ headers listed below. Everything else in include/ belongs
# to a higher subsystem (or is new): including it is an error, so a new
# foundation header must be added to the list on purpose. A listed header
# that no longer exists is an error too, so the list cannot go stale.
set -u

cd "${1:-$(dirname "$0")/..}" || exit 2

# The include/ headers of the foundation: the ones that declare what
# foundation/*.cpp defines, and the types they need.
FOUNDATION_HEADERS="
  buff.h cond.h deadline.h domain.h errorfilter.h listtype.h logrotate.h
  md5.h mutex.h pbuf.h pool.h prefault.h refcount.h rwlock.h std.h tcp.h threadtype.h
  scoped.h tree.h url.h valueunit.h vbuftype.h version.h xlog.h xmltime.h xssl.h
  xstring.h xtime.h
"

is_foundation_header() {
  local h
  for h in $FOUNDATION_HEADERS; do
    [ "$h" = "$1" ] && return 0
  done
  return 1
}

fail=0
files=()
for f in foundation/*.cpp foundation/*.h; do
  [ -f "$f" ] && files+=("$f")
done
if [ ${#files[@]} -eq 0 ]; then
  echo "check_foundation_includes: no foundation sources under $(pwd)" >&2
  exit 2
fi
for h in $FOUNDATION_HEADERS; do
  if [ -f "include/$h" ]; then
    files+=("include/$h")
  else
    echo "check_foundation_includes: listed foundation header include/$h does not exist" >&2
    fail=1
  fi
done

# Prints what an included name refers to: "own" (the foundation's), "up"
# (a header of a higher subsystem) or "system" (anything not in the tree).
classify() {
  local file=$1 name=$2 target
  if [[ "$name" != */* ]]; then
    [ -f "foundation/$name" ] && { echo own; return; }
    if [ -f "include/$name" ]; then
      is_foundation_header "$name" && echo own || echo up
      return
    fi
    echo system
    return
  fi
  # A path: followed from the including file's directory.
  target=$(realpath -m "$(dirname "$file")/$name")
  if [ ! -f "$target" ]; then
    echo system
  elif [[ "$target" == "$root/foundation/"* ]]; then
    echo own
  elif [[ "$target" == "$root/include/"* ]] && is_foundation_header "${target#"$root/include/"}"; then
    echo own
  else
    echo up
  fi
}

root=$(pwd)
for f in "${files[@]}"; do
  while IFS=: read -r line name; do
    [ -n "$name" ] || continue
    if [ "$(classify "$f" "$name")" = up ]; then
      echo "$f:$line: includes \"$name\", a header of a higher subsystem" >&2
      fail=1
    fi
  done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"][^>"]+[>"]' "$f" |
    sed -E 's/^([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*[<"]([^>"]+)[>"].*/\1:\2/')
done

if [ "$fail" -ne 0 ]; then
  echo "check_foundation_includes: the foundation must not include headers of higher subsystems;" \
    "hand it what it needs through a setter or a registered callback" >&2
  exit 1
fi
echo "check_foundation_includes: foundation includes only its own headers (${#files[@]} files)"
