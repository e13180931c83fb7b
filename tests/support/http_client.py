#!/usr/bin/env python3
"""HTTP clients for the submission tests of quzd's incoming HTTP connector.

Every mode prints one JSON object on standard output.

  http_client.py raw PORT HEXBYTES [--shut]
      Writes the bytes (hexadecimal) on one connection, optionally shuts the
      writing side, and reads until the server closes or 30 s pass:
      {"status": first status code, "statuses": [...], "closed": bool, "body": text}.
  http_client.py keepalive PORT COUNT QUERY
      COUNT GET requests of /bin/send?QUERY on one kept-alive connection
      (http.client): {"ok": answers with result 0, "statuses": [distinct],
      "connections": 1}.
  http_client.py parallel PORT CLIENTS COUNT QUERY
      CLIENTS threads, each sending COUNT requests on its own kept-alive
      connection: {"ok": answers with result 0 in all, "failed": n}.
  http_client.py stall PORT QUERY
      Opens a connection that sends half a request line and stalls, then
      submits one message on a second connection:
      {"status": status of the second, "ok": bool}.
  http_client.py post PORT PATH CONTENTTYPE BODYFILE
      POSTs the file's bytes: {"status": n, "body": text}.
  http_client.py split PORT HEXFIRST HEXREST GOFILE
      Writes the first bytes on one connection and prints {"sent": 1};
      once the file GOFILE exists (within 120 s) writes the rest and reads
      as raw does (until the connection closes, for up to 90 s: past the
      server's half minute for a request head), printing what raw prints.
"""
import os
import http.client
import json
import socket
import sys
import threading
import time


def read_all(sock, limit=30.0):
    sock.settimeout(limit)
    data = b""
    closed = False
    end = time.time() + limit
    while time.time() < end:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        except ConnectionResetError:
            closed = True
            break
        if not chunk:
            closed = True
            break
        data += chunk
    return data, closed


def statuses_of(data):
    out = []
    for line in data.split(b"\r\n"):
        if line.startswith(b"HTTP/1."):
            parts = line.split(b" ")
            if len(parts) > 1 and parts[1].isdigit():
                out.append(int(parts[1]))
    return out


def raw(port, hexbytes, shut):
    sock = socket.create_connection(("127.0.0.1", port))
    payload = bytes.fromhex(hexbytes)
    try:
        sock.sendall(payload)
    except (BrokenPipeError, ConnectionResetError):
        pass
    if shut:
        sock.shutdown(socket.SHUT_WR)
    data, closed = read_all(sock)
    sock.close()
    sts = statuses_of(data)
    print(json.dumps({"status": sts[0] if sts else 0, "statuses": sts, "closed": closed,
                      "body": data.decode("latin-1")}))


def results_ok(body):
    # Text answers: id, result, text per recipient.
    lines = body.split("\r\n")
    n = 0
    for rec in lines:
        parts = rec.split("\n")
        if len(parts) == 3 and parts[1] == "0":
            n += 1
    return n


def keepalive(port, count, query):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    ok = 0
    statuses = set()
    for _ in range(count):
        conn.request("GET", "/bin/send?" + query)
        res = conn.getresponse()
        body = res.read().decode("latin-1")
        statuses.add(res.status)
        ok += results_ok(body)
    conn.close()
    print(json.dumps({"ok": ok, "statuses": sorted(statuses)}))


def parallel(port, clients, count, query):
    lock = threading.Lock()
    totals = {"ok": 0, "failed": 0}

    def run(k):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        ok = 0
        failed = 0
        for i in range(count):
            try:
                conn.request("GET", "/bin/send?%s&MESSAGE=c%dm%d" % (query, k, i))
                res = conn.getresponse()
                ok += results_ok(res.read().decode("latin-1"))
            except Exception:  # counted, and the connection is opened again
                failed += 1
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        conn.close()
        with lock:
            totals["ok"] += ok
            totals["failed"] += failed

    threads = [threading.Thread(target=run, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps(totals))


def stall(port, query):
    stalled = socket.create_connection(("127.0.0.1", port))
    stalled.sendall(b"GET /bin/se")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    conn.request("GET", "/bin/send?" + query)
    res = conn.getresponse()
    body = res.read().decode("latin-1")
    conn.close()
    stalled.close()
    print(json.dumps({"status": res.status, "ok": results_ok(body) == 1}))


def post(port, path, ctype, bodyfile):
    with open(bodyfile, "rb") as f:
        body = f.read()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request("POST", path, body=body, headers={"Content-Type": ctype})
    res = conn.getresponse()
    data = res.read().decode("latin-1")
    conn.close()
    print(json.dumps({"status": res.status, "body": data}))


def split(port, first, rest, gofile):
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(bytes.fromhex(first))
    print(json.dumps({"sent": 1}), flush=True)
    end = time.time() + 120
    while not os.path.exists(gofile) and time.time() < end:
        time.sleep(0.02)
    try:
        sock.sendall(bytes.fromhex(rest))
    except (BrokenPipeError, ConnectionResetError):
        pass
    data, closed = read_all(sock, 90.0)
    sock.close()
    sts = statuses_of(data)
    print(json.dumps({"status": sts[0] if sts else 0, "statuses": sts, "closed": closed,
                      "body": data.decode("latin-1")}))


def main():
    mode = sys.argv[1]
    port = int(sys.argv[2])
    if mode == "raw":
        raw(port, sys.argv[3], "--shut" in sys.argv[4:])
    elif mode == "keepalive":
        keepalive(port, int(sys.argv[3]), sys.argv[4])
    elif mode == "parallel":
        parallel(port, int(sys.argv[3]), int(sys.argv[4]), sys.argv[5])
    elif mode == "stall":
        stall(port, sys.argv[3])
    elif mode == "post":
        post(port, sys.argv[3], sys.argv[4], sys.argv[5])
    elif mode == "split":
        split(port, sys.argv[3], sys.argv[4], sys.argv[5])
    else:
        sys.exit("unknown mode " + mode)


if __name__ == "__main__":
    main()
