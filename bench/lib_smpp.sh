# What the SMPP load scripts share; sourced after they set src and build:
# the checks for quzd and node, the npm package "smpp" installed from the
# committed lock file when missing, a free loopback port, and the value of
# a numeric key in a JSON line.
quzd=$build/quzd
[ -x "$quzd" ] || { echo "no quzd in $build" >&2; exit 1; }
command -v node >/dev/null || { echo "node is missing" >&2; exit 1; }
support=$src/tests/support
if [ ! -d "$support/node_modules/smpp" ]; then
  flock "$support/.npm.lock" sh -c "cd '$support' && { [ -d node_modules/smpp ] || npm ci --no-audit --no-fund; }" >&2
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
num() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" <<<"$1"; }
