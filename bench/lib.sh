# Shared by the end-to-end benchmark scripts (sourced, never run): the npm
# "smpp" package for the node peers, a free loopback port, and the value of
# a numeric key in a JSON line, and the clean-up of a run.
support=$src/tests/support
# (The marker, written after a complete install, is what the tests look
# for too: npm ci empties node_modules before it fills it.)
if [ ! -f "$support/node_modules/.quz-installed" ] || [ ! -d "$support/node_modules/smpp" ]; then
  flock "$support/.npm.lock" sh -c "cd '$support' && { { [ -f node_modules/.quz-installed ] && [ -d node_modules/smpp ]; } || { npm ci --no-audit --no-fund && touch node_modules/.quz-installed; }; }" >&2
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
num() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" <<<"$1"; }

# The run's server and sink (qpid, sinkpid), control segment (key) and
# scratch directory (dir): cleanup ends whatever of them is set, between
# runs or when the script ends or is stopped (cleanup_on_exit). A script
# with more to end defines a cleanup of its own after this file.
cleanup() {
  for p in $qpid $sinkpid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [ -n "$key" ] && ipcrm -M "$key" 2>/dev/null || true
  [ -n "$dir" ] && rm -rf "$dir"
  qpid= sinkpid= key= dir=
}
cleanup_on_exit() {
  dir= sinkpid= qpid= key=
  trap cleanup EXIT
  trap 'exit 1' INT TERM
}
