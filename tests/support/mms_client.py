#!/usr/bin/env python3
"""Clients of quzd's incoming MMS connectors for the end-to-end tests.
Every mode prints one JSON object on standard output.

  mms_client.py prefixes PORT HEXBYTES
      POSTs every proper prefix of the bytes (the empty one included) as an
      MM1 PDU, each on a connection of its own: {"statuses": {status: count}}.
  mms_client.py many PORT COUNT [CLIENTS]
      COUNT M-Send.req, each with its own Subject "m<i>", over kept-alive
      connections from CLIENTS threads (default 1):
      {"ok": answers 200 with Response-Status 0x80, "failed": n}.
"""
import http.client
import json
import sys
import threading

MM1 = "application/vnd.wap.mms-message"


def text_string(s):
    return s.encode() + b"\x00"


def send_req(i, body_size=0):
    text = (b"hello %d " % i) + b"x" * max(0, body_size)
    pdu = (b"\x8c\x80" + b"\x98" + text_string("T%d" % i) + b"\x8d\x90"
           + b"\x97" + text_string("+4670000%03d/TYPE=PLMN" % (i % 1000))
           + b"\x96" + text_string("m%d" % i) + b"\x84\xa3")
    part = b"\x01" + bytes([1]) + (len(text).to_bytes(1, "big") if len(text) < 128 else
                                   bytes([0x80 | (len(text) >> 7), len(text) & 0x7f])) + b"\x83" + text
    return pdu + part


def post(conn, body):
    conn.request("POST", "/", body=body, headers={"Content-Type": MM1})
    res = conn.getresponse()
    data = res.read()
    return res.status, data


def prefixes(port, data):
    counts = {}
    for n in range(len(data)):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        try:
            status, _ = post(conn, data[:n])
        except Exception:
            status = -1
        conn.close()
        counts[str(status)] = counts.get(str(status), 0) + 1
    print(json.dumps({"statuses": counts}))


def many(port, count, clients):
    ok = [0]
    failed = [0]
    lock = threading.Lock()

    def worker(first):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
        for i in range(first, count, clients):
            try:
                status, data = post(conn, send_req(i))
                good = status == 200 and b"\x92\x80" in data
            except Exception:
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
                good = False
            with lock:
                if good:
                    ok[0] += 1
                else:
                    failed[0] += 1
        conn.close()

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print(json.dumps({"ok": ok[0], "failed": failed[0]}))


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "prefixes":
        prefixes(int(sys.argv[2]), bytes.fromhex(sys.argv[3]))
    elif mode == "many":
        many(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    else:
        sys.exit("unknown mode " + mode)
