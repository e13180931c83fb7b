# Shared by the end-to-end benchmark scripts (sourced, never run): the npm
# "smpp" package for the node peers, a free loopback port, and the value of
# a numeric key in a JSON line.
support=$src/tests/support
if [ ! -d "$support/node_modules/smpp" ]; then
  flock "$support/.npm.lock" sh -c "cd '$support' && { [ -d node_modules/smpp ] || npm ci --no-audit --no-fund; }" >&2
fi

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
num() { sed -n "s/.*\"$2\":\([0-9.]*\).*/\1/p" <<<"$1"; }
