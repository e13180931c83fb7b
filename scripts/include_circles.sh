#!/usr/bin/env bash
# Lists the include circles of the library: the groups of files that all
# reach each other, so that a change to one of them may reach every other.
#
#   scripts/include_circles.sh [--files] [SOURCE_DIR]
#
# The graph is read from the sources as text (no build needed). A file
# points at every header it includes, resolved as the build resolves
# `#include "x.h"`: beside the including file, then in its folder's parent
# folders (a subsystem's sub-folders see the subsystem's own headers), then
# in include/. A header points at the sources that define what it declares
# (a function or an extern variable declared in the header and defined at
# the outer level of a .cpp or .c file), so that a header with its sources
# is one module: without that step a circle of calls between modules would
# hide behind their headers, which never include each other back.
#
# The library is every tracked .cpp, .c and .h outside tests/, tools/,
# bench/ and fuzz/ (those include the library but nothing of the library
# includes them). A circle is a strongly connected component of more than
# one file; each is printed with its size and the folders it spans (a
# folder of connector/ is one job of the engine), largest first, then a
# summary line: how many circles span more than one folder (include/ aside)
# and the largest of those. --files lists the files of each circle too.
set -u
export LC_ALL=C

files=0
if [ "${1:-}" = "--files" ]; then
  files=1
  shift
fi
cd "${1:-$(dirname "$0")/..}" || exit 2
command -v python3 >/dev/null 2>&1 || {
  echo "include_circles: python3 not found" >&2
  exit 2
}

if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list=$(git ls-files -- '*.cpp' '*.c' '*.h')
else
  list=$(find . -path ./build\* -prune -o \( -name '*.cpp' -o -name '*.c' -o -name '*.h' \) -print | sed 's|^\./||')
fi

printf '%s\n' "$list" | python3 -c '
import os, re, signal, sys

signal.signal(signal.SIGPIPE, signal.SIG_DFL)  # a reader that stops early (head) ends the listing quietly

show_files = sys.argv[1] == "1"
skip = ("tests/", "tools/", "bench/", "fuzz/")
paths = sorted(p for p in sys.stdin.read().split("\n")
               if p and not p.startswith(skip) and os.path.isfile(p))
known = set(paths)

def strip(text):
    # Comments and string literals out, line structure kept.
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return re.sub(r"\"(?:\\.|[^\"\\\n])*\"", "\"\"", text)

source = {}
for p in paths:
    with open(p, encoding="utf-8", errors="replace") as f:
        source[p] = f.read()

def resolve(p, name):
    d = os.path.dirname(p)
    tried = []
    while True:
        tried.append(os.path.normpath(os.path.join(d, name)))
        if not d:
            break
        d = os.path.dirname(d)
    tried.insert(len(tried) - 1, os.path.normpath(os.path.join("include", name)))
    for t in tried:
        if t in known:
            return t
    return None

edges = {p: set() for p in paths}
include_re = re.compile(r"^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"", re.M)
for p in paths:
    for name in include_re.findall(source[p]):
        h = resolve(p, name)
        if h and h != p:
            edges[p].add(h)

# What each header declares: functions (a name before "(" in an outer
# declaration ending in ";") and extern variables.
decl_fn = re.compile(r"^(?![ \t#}])(?!typedef\b|return\b|using\b|static\b|#)[^;{}()\n]*?\b([A-Za-z_]\w*)[ \t]*\([^;{}]*?\)[^;{}()]*;", re.M)
decl_var = re.compile(r"^extern[ \t]+(?!\"C\")[^;(){}]*?\b([A-Za-z_]\w*)[ \t]*(?:\[[^\]]*\])?[ \t]*;", re.M)
# What each source defines at its outer level: a function (a name before
# "(" whose parameter list is followed by "{") or a variable.
def_fn = re.compile(r"^(?![ \t#}/])(?!static\b|typedef\b|return\b|using\b|namespace\b|template\b|struct\b|extern\b)[^;{}()\n]*?\b([A-Za-z_]\w*)[ \t]*\([^;{}]*?\)[ \t\n]*(?:const[ \t\n]*)?(?:noexcept[ \t\n]*)?\{", re.M)
def_var = re.compile(r"^(?![ \t#}/])(?!static\b|typedef\b|return\b|using\b|namespace\b|template\b|struct\b|extern\b|class\b|enum\b|union\b)[\w:<>,* \t&]*?\b([A-Za-z_]\w*)[ \t]*(?:\[[^\]]*\])*[ \t]*(?:=[^;]*)?;", re.M)

defined = {}
for p in paths:
    if p.endswith(".h"):
        continue
    text = strip(source[p])
    for rx in (def_fn, def_var):
        for name in rx.findall(text):
            defined.setdefault(name, set()).add(p)
keywords = {"if", "while", "for", "switch", "sizeof", "return", "defined", "alignof", "decltype"}
for p in paths:
    if not p.endswith(".h"):
        continue
    text = strip(source[p])
    names = set(decl_fn.findall(text)) | set(decl_var.findall(text))
    for name in names - keywords:
        for s in defined.get(name, ()):
            # A source that does not include the header (directly) still
            # defines what it declares; a test double never counts (tests
            # are not in the graph).
            edges[p].add(s)

# Each file belongs to a subsystem: its top folder, or for a header of
# include/ the top folder of most of the sources that define what it
# declares (none: the header stays out). The circles are counted inside
# each subsystem; the layer check sees the calls between subsystems.
def top(p):
    return p.split("/", 1)[0]
owner = {}
for p in paths:
    if top(p) != "include":
        owner[p] = top(p)
        continue
    votes = {}
    for s in edges[p]:
        if top(s) != "include" and not s.endswith(".h"):
            votes[top(s)] = votes.get(top(s), 0) + 1
    if votes:
        owner[p] = sorted(votes.items(), key=lambda kv: (-kv[1], kv[0]))[0][0]
# A header that declares nothing of its own (types, macros, or an
# umbrella of other headers) is no module, but it passes on what it
# includes: whoever includes it reaches those headers as if it included
# them itself, so that an umbrella cannot hide a circle.
def passed_on(h, seen):
    out = set()
    for q in edges[h]:
        if q in seen:
            continue
        seen.add(q)
        if q.endswith(".h") and q not in owner:
            out |= passed_on(q, seen)
        else:
            out.add(q)
    return out
for p in paths:
    through = [q for q in edges[p] if q.endswith(".h") and q not in owner]
    for q in through:
        edges[p] |= passed_on(q, {p, q})
for p in paths:
    edges[p] = set(q for q in edges[p] if p in owner and owner.get(q) == owner[p])

# Tarjan, iterative.
index, low, on, stack, comps = {}, {}, set(), [], []
counter = 0
for root in paths:
    if root in index:
        continue
    work = [(root, iter(sorted(edges[root])))]
    index[root] = low[root] = counter; counter += 1
    stack.append(root); on.add(root)
    while work:
        v, it = work[-1]
        advanced = False
        for w in it:
            if w not in index:
                index[w] = low[w] = counter; counter += 1
                stack.append(w); on.add(w)
                work.append((w, iter(sorted(edges[w]))))
                advanced = True
                break
            elif w in on:
                low[v] = min(low[v], index[w])
        if advanced:
            continue
        work.pop()
        if work:
            low[work[-1][0]] = min(low[work[-1][0]], low[v])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop(); on.discard(w); comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                comps.append(sorted(comp))

comps.sort(key=lambda c: (-len(c), c[0]))
for n, comp in enumerate(comps, 1):
    folders = {}
    for f in comp:
        d = os.path.dirname(f) + "/"
        folders[d] = folders.get(d, 0) + 1
    spans = ", ".join("%s (%d)" % (d, folders[d]) for d in sorted(folders))
    print("circle %d: %d files in %d folders: %s" % (n, len(comp), len(folders), spans))
    if show_files:
        for f in comp:
            print("  " + f)
largest = len(comps[0]) if comps else 0
# A circle of one folder with the include/ headers it defines is one
# module or one job; a circle across two folders ties their jobs together.
spanning = [c for c in comps if len(set(os.path.dirname(f) for f in c if top(f) != "include")) > 1]
print("include_circles: %d circles, the largest of %d files, %d files in circles of %d;"
      " %d span more than one folder besides include/ (the largest of %d files)"
      % (len(comps), largest, sum(len(c) for c in comps), len(paths), len(spanning),
         max([len(c) for c in spanning] or [0])))
' "$files"
