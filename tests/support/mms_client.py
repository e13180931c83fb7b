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
  mms_client.py send PORT TO TEXT
      One M-Send.req to TO with the text TEXT (a text/plain part) and
      the subject "hello": {"status": HTTP status, "response_status":
      Response-Status of the M-Send.conf ("0x80" accepted), "message_id":
      its Message-ID or null}; exit status 0 when the message was taken.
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


def read_conf(data):
    """Response-Status and Message-ID of an M-Send.conf."""
    status, messageid, i = None, None, 2
    while i < len(data):
        field = data[i]
        if field == 0x93 and i + 1 < len(data) and data[i + 1] < 0x1F:  # a text with its charset
            i += 2 + data[i + 1]
        elif field in (0x98, 0x8B, 0x93):  # text values up to a NUL
            end = data.index(b"\x00", i + 1)
            if field == 0x8B:
                messageid = data[i + 1:end].decode("latin-1")
            i = end + 1
        elif field in (0x8D, 0x92):
            if field == 0x92:
                status = data[i + 1]
            i += 2
        else:
            break
    return status, messageid


def send(port, to, text):
    body = text.encode()
    if len(body) >= 1 << 14:
        sys.exit("the text is too long for this client")
    length = bytes([len(body)]) if len(body) < 128 else bytes([0x80 | (len(body) >> 7), len(body) & 0x7f])
    # One part: its header is the content type alone, text/plain (0x83).
    pdu = (b"\x8c\x80" + b"\x98" + text_string("T1") + b"\x8d\x90"
           + b"\x97" + text_string(to + "/TYPE=PLMN") + b"\x96" + text_string("hello") + b"\x84\xa3"
           + b"\x01" + b"\x01" + length + b"\x83" + body)
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    status, data = post(conn, pdu)
    conn.close()
    response, messageid = read_conf(data) if data[:2] == b"\x8c\x81" else (None, None)
    print(json.dumps({"status": status, "response_status": None if response is None else "0x%02x" % response,
                      "message_id": messageid}))
    sys.exit(0 if status == 200 and response == 0x80 else 1)


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "prefixes":
        prefixes(int(sys.argv[2]), bytes.fromhex(sys.argv[3]))
    elif mode == "send":
        send(int(sys.argv[2]), sys.argv[3], sys.argv[4])
    elif mode == "many":
        many(int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else 1)
    else:
        sys.exit("unknown mode " + mode)
