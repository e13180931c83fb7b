#!/usr/bin/env bash
# Throwaway MariaDB server for the SQL tests.
#
#   mariadb.sh start DIR [OWNER_PID [MARIADBD_OPTION...]]
#                                      create DIR, initialise a data directory
#                                      in it, start mariadbd (with the extra
#                                      options) on a Unix socket and a free
#                                      port on 127.0.0.1, and print SOCKET=,
#                                      PORT=, PID= and DIR= lines
#   mariadb.sh stop DIR                stop that server and remove DIR
#   mariadb.sh halt DIR                stop that server, keeping DIR (an outage)
#   mariadb.sh resume DIR              start it again on the same port and data
#
# The server listens on loopback only, keeps everything under DIR and has a
# root account without password plus the account quz/quzpass with all
# rights on the database "quz". With OWNER_PID a watcher stops the server
# and removes DIR once that process is gone, so a test program that crashes
# leaves nothing behind. Nothing reads standard input.
set -u

die() {
  echo "mariadb.sh: $*" >&2
  exit 1
}

find_bin() {
  local name
  for name in "$@"; do
    if command -v "$name" >/dev/null 2>&1; then
      command -v "$name"
      return 0
    fi
    for dir in /usr/sbin /usr/bin /usr/local/sbin /usr/local/bin; do
      if [ -x "$dir/$name" ]; then
        echo "$dir/$name"
        return 0
      fi
    done
  done
  return 1
}

free_port() {
  if command -v python3 >/dev/null 2>&1; then
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
  else
    echo $((20000 + RANDOM % 40000))
  fi
}

# stop_server DIR: ends the server whose pid file lies in DIR, waiting for it
# to go (it is killed when it does not end within 20 s).
stop_server() {
  local dir=$1 pid i
  [ -f "$dir/mariadbd.pid" ] || return 0
  pid=$(cat "$dir/mariadbd.pid" 2>/dev/null)
  [ -n "$pid" ] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 200); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  return 0
}

cmd_start() {
  local dir=$1 owner=${2:-}
  shift 2 2>/dev/null || shift $#
  local extra=("$@")
  local mariadbd installdb client port pid attempt user_opt=() i
  mariadbd=$(find_bin mariadbd mysqld) || die "mariadbd not found (install mariadb-server)"
  installdb=$(find_bin mariadb-install-db mysql_install_db) || die "mariadb-install-db not found"
  client=$(find_bin mariadb mysql) || die "mariadb client not found"

  mkdir -p "$dir" || die "cannot create $dir"
  dir=$(cd "$dir" && pwd)
  # A root-run server must be told to stay root; it refuses otherwise.
  [ "$(id -u)" -eq 0 ] && user_opt=(--user=root)

  # Every server keeps its temporary files to itself: servers started side
  # by side would otherwise collide on names in the shared /tmp.
  mkdir -p "$dir/tmp" || die "cannot create $dir/tmp"
  "$installdb" --no-defaults --datadir="$dir/data" "${user_opt[@]}" \
    --auth-root-authentication-method=normal --skip-test-db --tmpdir="$dir/tmp" \
    </dev/null >"$dir/install.log" 2>&1 || {
    cat "$dir/install.log" >&2
    die "mariadb-install-db failed"
  }

  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    rm -f "$dir/error.log"
    # The command line, for a resume after a halt.
    declare -p mariadbd dir port user_opt extra >"$dir/server.args"
    "$mariadbd" --no-defaults --datadir="$dir/data" "${user_opt[@]}" \
      --socket="$dir/mariadbd.sock" --port="$port" --bind-address=127.0.0.1 \
      --pid-file="$dir/mariadbd.pid" --log-error="$dir/error.log" --tmpdir="$dir/tmp" \
      --skip-log-bin --skip-name-resolve --innodb-buffer-pool-size=16M \
      --innodb-log-file-size=8M --character-set-server=utf8mb4 \
      --max-connections=200 "${extra[@]}" </dev/null >/dev/null 2>&1 &
    pid=$!
    for i in $(seq 1200); do  # up to 2 minutes on a loaded machine
      if "$client" --no-defaults -S "$dir/mariadbd.sock" -uroot -e 'SELECT 1' </dev/null >/dev/null 2>&1; then
        break
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      break
    fi
    wait "$pid" 2>/dev/null
    pid=""
    grep -q 'Address already in use\|Do you already have another' "$dir/error.log" 2>/dev/null || break
  done
  if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
    cat "$dir/error.log" >&2 2>/dev/null
    rm -rf "$dir"
    die "mariadbd did not start"
  fi
  echo "$pid" >"$dir/mariadbd.pid"

  "$client" --no-defaults -S "$dir/mariadbd.sock" -uroot </dev/null >/dev/null 2>&1 -e "
    CREATE DATABASE quz CHARACTER SET utf8mb4;
    CREATE USER 'quz'@'localhost' IDENTIFIED BY 'quzpass';
    CREATE USER 'quz'@'127.0.0.1' IDENTIFIED BY 'quzpass';
    GRANT ALL ON quz.* TO 'quz'@'localhost';
    GRANT ALL ON quz.* TO 'quz'@'127.0.0.1';
    GRANT PROCESS, CONNECTION ADMIN ON *.* TO 'quz'@'localhost';
    GRANT PROCESS, CONNECTION ADMIN ON *.* TO 'quz'@'127.0.0.1';" || {
    stop_server "$dir"
    rm -rf "$dir"
    die "could not create the test account"
  }

  if [ -n "$owner" ]; then
    # Watcher: detached from our standard streams so the caller's read of
    # our output ends when we do.
    (
      trap '' HUP
      while kill -0 "$owner" 2>/dev/null && [ -d "$dir" ]; do
        sleep 1
      done
      if [ -d "$dir" ]; then
        stop_server "$dir"
        rm -rf "$dir"
      fi
    ) </dev/null >/dev/null 2>&1 &
  fi

  echo "SOCKET=$dir/mariadbd.sock"
  echo "PORT=$port"
  echo "PID=$pid"
  echo "DIR=$dir"
}

# wait_ready DIR PID: until the server answers (0), or it ended (1).
wait_ready() {
  local dir=$1 pid=$2 client i
  client=$(find_bin mariadb mysql) || die "mariadb client not found"
  for i in $(seq 1200); do
    if "$client" --no-defaults -S "$dir/mariadbd.sock" -uroot -e 'SELECT 1' </dev/null >/dev/null 2>&1; then
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

cmd_halt() {
  local dir=$1
  [ -d "$dir" ] || die "no server in $dir"
  stop_server "$dir"
  rm -f "$dir/mariadbd.pid"
}

cmd_resume() {
  local dir=$1 mariadbd port user_opt extra pid
  [ -f "$dir/server.args" ] || die "no server in $dir"
  # shellcheck disable=SC1091
  . "$dir/server.args"
  "$mariadbd" --no-defaults --datadir="$dir/data" "${user_opt[@]}" \
    --socket="$dir/mariadbd.sock" --port="$port" --bind-address=127.0.0.1 \
    --pid-file="$dir/mariadbd.pid" --log-error="$dir/error.log" --tmpdir="$dir/tmp" \
    --skip-log-bin --skip-name-resolve --innodb-buffer-pool-size=16M \
    --innodb-log-file-size=8M --character-set-server=utf8mb4 \
    --max-connections=200 "${extra[@]}" </dev/null >/dev/null 2>&1 &
  pid=$!
  wait_ready "$dir" "$pid" || {
    cat "$dir/error.log" >&2 2>/dev/null
    die "mariadbd did not start again"
  }
  echo "$pid" >"$dir/mariadbd.pid"
}

cmd_stop() {
  local dir=$1
  [ -d "$dir" ] || return 0
  stop_server "$dir"
  rm -rf "$dir"
}

case "${1:-}" in
  start)
    [ $# -ge 2 ] || die "usage: mariadb.sh start DIR [OWNER_PID [MARIADBD_OPTION...]]"
    shift
    cmd_start "$@"
    ;;
  stop)
    [ $# -ge 2 ] || die "usage: mariadb.sh stop DIR"
    cmd_stop "$2"
    ;;
  halt)
    [ $# -ge 2 ] || die "usage: mariadb.sh halt DIR"
    cmd_halt "$2"
    ;;
  resume)
    [ $# -ge 2 ] || die "usage: mariadb.sh resume DIR"
    cmd_resume "$2"
    ;;
  *)
    die "usage: mariadb.sh start DIR [OWNER_PID [MARIADBD_OPTION...]] | stop DIR | halt DIR | resume DIR"
    ;;
esac
