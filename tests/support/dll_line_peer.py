#!/usr/bin/env python3
"""A peer for driver-library connectors that bring their own transport
(the test driver with flags=1): lines over TCP on loopback. It listens on
the port given as the first argument (0 or none: a free one) and prints it
first as {"port": N}.

Each connection is a session, numbered from 1. Every request line is
reported on standard output as one JSON line {"session": S, "line": L,
"logged_in": true|false}, and answered with lines followed by an empty
line:
  LOGIN        "OK"; the session is logged in from then on
  MSG ...      "OK ref<n>" in a logged-in session; before its login
               "FAIL 7 no login" (a peer that insists on its login)
  POLL, NEXT   "OK"
  LOGOUT       "OK", then the session ends
With --hold, the first MSG of this run is not answered at all: the peer
reports {"held": L} and keeps the connection open, as a peer that dies
while it holds a request (the test kills it then).
"""
import json
import socket
import sys
import threading

LOCK = threading.Lock()
STATE = {"sessions": 0, "refs": 0, "held": False}


def report(event):
    with LOCK:
        print(json.dumps(event), flush=True)


def serve(conn, hold):
    with LOCK:
        STATE["sessions"] += 1
        session = STATE["sessions"]
    logged_in = False
    reader = conn.makefile("rb")
    try:
        for raw in reader:
            line = raw.decode("latin-1").rstrip("\r\n")
            if line == "":
                continue
            report({"session": session, "line": line, "logged_in": logged_in})
            word = line.split(" ", 1)[0]
            answer = "OK"
            if word == "LOGIN":
                logged_in = True
            elif word == "MSG":
                with LOCK:
                    hold_this = hold and not STATE["held"]
                    if hold_this:
                        STATE["held"] = True
                    elif logged_in:
                        STATE["refs"] += 1
                        answer = "OK ref%d" % STATE["refs"]
                if hold_this:
                    report({"held": line})
                    continue
                if not logged_in:
                    answer = "FAIL 7 no login"
            conn.sendall((answer + "\n\n").encode())
            if word == "LOGOUT":
                break
    except OSError:
        pass
    finally:
        conn.close()


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 and sys.argv[1] != "--hold" else 0
    hold = "--hold" in sys.argv[1:]
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    report({"port": server.getsockname()[1]})
    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn, hold), daemon=True).start()


main()
