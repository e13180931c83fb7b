#!/usr/bin/env python3
"""Clients of quzd's incoming connectors for the listener tests: hostile
ones (silent, slow, flooding, not reading, oversized) and a plain one that
logs in and submits a message, for SMPP, UCP, CIMD2, OIS, yrp, HTTP and
SMTP. The frames are built here from the protocols' wire descriptions,
sharing nothing with the gateway's codecs. Every event is printed as one
JSON line on standard output.

  hostile_clients.py silent --port N --count K
      Opens K connections that send nothing; {"type":"open","count":K}
      once all are connected, then {"type":"closed","open":O} each time
      the server closes one. Runs until it is stopped (or --timeout seconds pass).

  hostile_clients.py slowloris --port N --count K
      K HTTP connections that send a request head one byte a second
      (never finishing it); {"type":"open","count":K}; runs until it is
      stopped (or --timeout seconds pass).

  hostile_clients.py keepalive --port N --count K --path P
      K HTTP/1.1 connections, each sending one GET of P at once; waits for
      every answer and prints {"type":"answers","status":{"200":n,...},
      "unanswered":u}: u connections ended without a status line. The
      answered connections stay open, idle, until it is stopped (or --timeout seconds pass).

  hostile_clients.py hold --proto PROTO --port N --user U --password P
      Logs in (HTTP: sends the head of a POST whose body never comes) and
      stays, printing {"type":"held"}.

  hostile_clients.py client --proto PROTO --port N --user U --password P
      Logs in (SMPP, UCP, CIMD2, OIS, yrp) and submits one message to
      4670000001: {"type":"login","ok":B,"code":C}, then
      {"type":"submit","ok":B,"code":C,"id":I} (I: the message id the
      answer gives, SMPP, UCP, CIMD2 and OIS); for HTTP one GET of
      /bin/send, for SMTP one mail (AUTH PLAIN when --user is given).

  hostile_clients.py stream --proto PROTO --port N --user U --password P
                     (--count K | --go FILE) [--window W] [--rate R]
      An application (SMPP, UCP, CIMD2, OIS) that submits messages to
      4670100000, 4670100001, ..., with at most W (default 20) unanswered,
      beginning at most R new ones a second (no limit by default): K of
      them, or with --go new ones until FILE exists. When its session ends,
      every message not yet accepted is sent again on a new session (with
      --go once FILE exists), until each one has been accepted:
      {"type":"session","n":S,"answered":A} as each session starts, and at
      the end {"type":"stream","begun":K,"answered":A,"sessions":S,
      "resent":R} (R: submissions sent again).

  hostile_clients.py noread --proto PROTO --port N --user U --password P
                     [--bytes B]
      Logs in, then writes requests that are each answered (keep-alives,
      pipelined GETs, NOOPs) without ever reading an answer, until B bytes
      (default 100 MB) are written or no byte could be written for five
      seconds: {"type":"written","bytes":W,"stalled":S}. Then it waits,
      still not reading, until it is stopped (or --timeout seconds pass) or the server closes
      the connection ({"type":"closed"}).

  hostile_clients.py split --proto PROTO --port N --user U --password P
                     --go FILE
      Logs in (yrp; SMTP: EHLO, and AUTH PLAIN when --user is given) and
      sends one submission to 4670000001 but its last bytes (yrp: the
      frame's end byte; SMTP: the CR LF after the mail's final dot),
      printing {"type":"split"}; once FILE exists (within 120 s) it sends
      them and prints {"type":"submit","ok":B,"answer":TEXT}.

  hostile_clients.py bigframe --proto PROTO --port N [--size B]
                     [--user U --password P]
      Sends one frame (or line, or body) of B bytes (default 8 MB) that
      never ends, as fast as the server takes it, and reports
      {"type":"bigframe","sent":W,"closed":C,"answer":TEXT}: what was
      written before the server closed the connection or stopped reading
      for ten seconds, and what it answered. yrp: option lines without the
      end byte; HTTP: a POST of /bin/send with that Content-Length (the
      answer is read first); SMTP: MAIL with SIZE=99999949999, RCPT and
      DATA; SMPP, UCP, CIMD2, OIS: a frame whose header announces (or whose
      bytes reach) that size.

  With --tls every connection speaks TLS (python's ssl module, checking
  no certificate), except those of silent, which never start a handshake.
"""
import argparse
import base64
import json
import os
import select
import socket
import ssl
import struct
import sys
import time


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


END = [0.0]
TLS = [False]


def over(pause):
    """Waits pause seconds; True once the run's time (--timeout) is over."""
    time.sleep(pause)
    return time.time() >= END[0]


CONTEXT = [None]


def tls_context():
    """The one TLS context of the run, made once (slow on a busy machine)."""
    if CONTEXT[0] is None:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        CONTEXT[0] = ctx
    return CONTEXT[0]


def connect(port, tls=None):
    if not (TLS[0] if tls is None else tls):
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s
    # The socket is wrapped before it connects, so that the handshake's
    # first bytes follow the connect at once: a server whose instances are
    # all busy takes a connection that has not spoken for a silent one.
    raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s = tls_context().wrap_socket(raw)
    s.settimeout(30)
    s.connect(("127.0.0.1", port))
    return s


def recv_some(s, timeout):
    s.settimeout(timeout)
    try:
        return s.recv(65536)
    except socket.timeout:
        return None
    except OSError:
        return b""


# ---- SMPP ----

def smpp_pdu(command_id, seq, body=b"", status=0):
    return struct.pack(">IIII", 16 + len(body), command_id, status, seq) + body


def cstr(text):
    return text.encode("latin1") + b"\0"


def smpp_bind(user, password):
    # bind_transceiver: system_id, password, system_type, version 0x34,
    # ton, npi, address_range.
    return smpp_pdu(0x09, 1, cstr(user) + cstr(password) + cstr("") + bytes([0x34, 0, 0]) + cstr(""))


def smpp_submit(seq, dest="4670000001"):
    body = (cstr("") + bytes([1, 1]) + cstr("4670000002") + bytes([1, 1]) + cstr(dest) +
            bytes([0, 0, 0]) + cstr("") + cstr("") + bytes([0, 0, 0, 0]) + bytes([5]) + b"hello")
    return smpp_pdu(0x04, seq, body)


def smpp_read(s, timeout):
    """One PDU: (command_id, status, seq) or None."""
    buf = b""
    deadline = time.time() + timeout
    while len(buf) < 16 or len(buf) < struct.unpack(">I", buf[:4])[0]:
        data = recv_some(s, max(0.05, deadline - time.time()))
        if not data:
            return None
        buf += data
    length, cid, status, seq = struct.unpack(">IIII", buf[:16])
    return cid, status, seq, buf[16:length]


def smpp_message_id(body):
    return body.split(b"\0", 1)[0].decode("latin1")


# ---- UCP ----

def ucp_frame(trn, ot, fields):
    data = "/".join(fields) + "/"
    head = "%02d/%05d/O/%02d/" % (trn, len(data) + 16, ot)
    body = head + data
    return b"\x02" + (body + "%02X" % (sum(body.encode("latin1")) & 0xff)).encode("latin1") + b"\x03"


def ucp_login(user, password):
    # 60: OAdC/OTON/ONPI/STYP/PWD/NPWD/VERS/LADC/LTON/LNPI/OPID/RES1
    pwd = password.encode("latin1").hex().upper()
    return ucp_frame(1, 60, [user, "6", "5", "1", pwd, "", "0100", "", "", "", "", ""])


def ucp_submit(trn, dest="4670000001"):
    msg = "hello".encode("latin1").hex().upper()
    f = [dest, "4670000002"] + [""] * 16 + ["3", "", msg] + [""] * 12
    return ucp_frame(trn, 51, f)


def ucp_alert(trn):
    return ucp_frame(trn, 31, ["4670000002", "0539"])


def ucp_read(s, timeout):
    """One record's text between STX and ETX, or None."""
    buf = b""
    deadline = time.time() + timeout
    while b"\x03" not in buf:
        data = recv_some(s, max(0.05, deadline - time.time()))
        if not data:
            return None
        buf += data
    start = buf.find(b"\x02")
    return buf[start + 1:buf.find(b"\x03")].decode("latin1")


def ucp_ack(text):
    parts = text.split("/")
    return len(parts) > 4 and parts[2] == "R" and parts[4] == "A", parts[5] if len(parts) > 5 else ""


def ucp_message_id(text):
    """The SM field of a positive submission answer (address:time stamp)."""
    parts = text.split("/")
    return parts[6] if len(parts) > 6 else ""


# ---- CIMD2 ----

def cimd2_frame(op, trn, params):
    text = "%02d:%03d\t" % (op, trn) + "".join("%s:%s\t" % (no, v) for no, v in params)
    return b"\x02" + (text + "%02X" % ((2 + sum(text.encode("latin1"))) & 0xff)).encode("latin1") + b"\x03"


def cimd2_submit(trn, dest="4670000001"):
    return cimd2_frame(3, trn, [("021", dest), ("033", "hello")])


def cimd2_read(s, timeout):
    text = ucp_read(s, timeout)
    if text is None:
        return None
    items = text.split("\t")
    op = int(items[0].split(":")[0])
    params = {}
    for item in items[1:]:
        if ":" in item:
            k, v = item.split(":", 1)
            params[k] = v
    return op, params


# ---- OIS ----

def ois_frame(trn, result, op, body):
    return struct.pack("<IBBBBH", trn, result, op, 0, 0, len(body)) + body


def ois_login(user, password):
    u = user.encode("latin1")
    return ois_frame(1, 0, 13, bytes([len(u)]) + u + (password + "      ")[:6].encode("latin1"))


def ois_address(digits):
    d = digits.encode("latin1")
    return bytes([len(d) + 2, 0x80 | (1 << 4), 1]) + d


def ois_submit(trn, dest="4670000001"):
    t = b"hello"
    body = (ois_address(dest) + bytes([2]) + struct.pack("<I", 1) + bytes([1]) + ois_address("4670000002") +
            bytes([0, 0, 0, 0, 0x08, len(t), len(t)]) + t + struct.pack("<H", 0))
    return ois_frame(trn, 0, 0, body)


def ois_read(s, timeout):
    buf = b""
    deadline = time.time() + timeout
    while len(buf) < 10 or len(buf) < 10 + struct.unpack("<H", buf[8:10])[0]:
        data = recv_some(s, max(0.05, deadline - time.time()))
        if not data:
            return None
        buf += data
    trn, result, op, _, _, length = struct.unpack("<IBBBBH", buf[:10])
    return op + 100 * result, buf[10] if length > 0 else -1


# ---- answers to submissions, one protocol or another ----

def answer_of(p, buf):
    """The first whole frame at the front of buf as (key, ok, id, code,
    rest): key is the submission's sequence or transaction number, None
    for a frame that answers no submission; None while the frame is
    incomplete."""
    if p == "smpp":
        if len(buf) < 16 or len(buf) < struct.unpack(">I", buf[:4])[0]:
            return None
        length, cid, status, seq = struct.unpack(">IIII", buf[:16])
        key = seq if cid == 0x80000004 else None
        return key, status == 0, smpp_message_id(buf[16:length]), status, buf[length:]
    if p == "ois":
        if len(buf) < 10 or len(buf) < 10 + struct.unpack("<H", buf[8:10])[0]:
            return None
        trn, result, op, _, _, length = struct.unpack("<IBBBBH", buf[:10])
        body = buf[10:10 + length]
        code = body[0] if body else -1
        ok = code == 0 and len(body) >= 5
        key = trn if result == 1 and op == 0 else None
        return key, ok, str(struct.unpack("<I", body[1:5])[0]) if ok else "", code, buf[10 + length:]
    end = buf.find(b"\x03")
    if end < 0:
        return None
    text = buf[buf.find(b"\x02") + 1:end].decode("latin1")
    rest = buf[end + 1:]
    if p == "ucp":
        parts = text.split("/")
        if len(parts) < 5 or parts[2] != "R" or parts[3] != "51":
            return None, False, "", None, rest
        ok, code = ucp_ack(text)
        return int(parts[0]), ok, ucp_message_id(text) if ok else "", code, rest
    items = text.split("\t")
    head = items[0].split(":")
    params = dict(item.split(":", 1) for item in items[1:] if ":" in item)
    if int(head[0]) != 53:
        return None, False, "", None, rest
    return int(head[1]), "900" not in params, params.get("060", ""), params.get("900", 0), rest


def read_answer(s, p, timeout):
    """(key, ok, id, code) of the next frame that answers a submission, or None."""
    buf = b""
    deadline = time.time() + timeout
    while True:
        got = answer_of(p, buf)
        while got is not None and got[0] is None:
            buf = got[4]
            got = answer_of(p, buf)
        if got is not None:
            return got[:4]
        data = recv_some(s, max(0.05, deadline - time.time()))
        if not data:
            return None
        buf += data


def submission(p, key, dest):
    if p == "smpp":
        return smpp_submit(key, dest)
    if p == "ucp":
        return ucp_submit(key, dest)
    if p == "cimd2":
        return cimd2_submit(key, dest)
    return ois_submit(key, dest)


def keys(p):
    """The sequence or transaction numbers of a session's submissions, in
    the ranges the protocol gives them (after the login's)."""
    k = 1
    while True:
        k += 1
        if p == "ucp":
            yield 2 + k % 98          # two digits
        elif p == "cimd2":
            yield 3 + 2 * (k % 126)   # odd three-digit packet numbers
        else:
            yield k


# ---- yrp ----

def yrp_frame(op, options):
    return b"\x02" + ("%03d\n" % op).encode() + b"".join(("%03d:%s\n" % (k, v)).encode("latin1")
                                                        for k, v in options) + b"\x03"


def yrp_read(s, timeout):
    text = ucp_read(s, timeout)
    if text is None:
        return None
    lines = text.split("\n")
    op = int(lines[0][:3])
    options = {}
    for line in lines[1:]:
        if ":" in line:
            k, v = line.split(":", 1)
            options[int(k)] = v
    return op, options


# ---- the plain client ----

def run_client(a):
    if a.go:
        # Started ahead and let go by the test: its start-up, its TLS
        # context too, is behind it when it connects.
        if TLS[0]:
            tls_context()
        emit({"type": "ready"})
        end = time.time() + a.timeout
        while not os.path.exists(a.go) and time.time() < end:
            time.sleep(0.01)
    s = connect(a.port)
    p = a.proto
    if p == "smpp":
        s.sendall(smpp_bind(a.user, a.password))
        r = smpp_read(s, 30)
        emit({"type": "login", "ok": r is not None and r[1] == 0, "code": None if r is None else r[1]})
        if r is None or r[1] != 0:
            return 1
        s.sendall(smpp_submit(2))
        r = smpp_read(s, 90)
        emit({"type": "submit", "ok": r is not None and r[0] == 0x80000004 and r[1] == 0,
              "code": None if r is None else r[1], "id": None if r is None else smpp_message_id(r[3])})
    elif p == "ucp":
        s.sendall(ucp_login(a.user, a.password))
        r = ucp_read(s, 30)
        ok, code = ucp_ack(r) if r else (False, None)
        emit({"type": "login", "ok": ok, "code": code if not ok else 0, "raw": r})
        if not ok:
            return 1
        s.sendall(ucp_submit(2))
        r = ucp_read(s, 90)
        ok, code = ucp_ack(r) if r else (False, None)
        emit({"type": "submit", "ok": ok, "code": code if not ok else 0, "raw": r,
              "id": ucp_message_id(r) if ok else None})
    elif p == "cimd2":
        s.sendall(cimd2_frame(1, 1, [("010", a.user), ("011", a.password)]))
        r = cimd2_read(s, 30)
        ok = r is not None and r[0] == 51 and "900" not in r[1]
        emit({"type": "login", "ok": ok, "code": None if r is None else r[1].get("900", 0)})
        if not ok:
            return 1
        s.sendall(cimd2_submit(3))
        r = cimd2_read(s, 90)
        ok = r is not None and r[0] == 53 and "900" not in r[1]
        emit({"type": "submit", "ok": ok, "code": None if r is None else r[1].get("900", 0),
              "id": None if r is None else r[1].get("060")})
    elif p == "ois":
        s.sendall(ois_login(a.user, a.password))
        r = ois_read(s, 30)
        ok = r is not None and r == (113, 0)
        emit({"type": "login", "ok": ok, "code": None if r is None else r[1]})
        if not ok:
            return 1
        s.sendall(ois_submit(2))
        got = read_answer(s, p, 90)
        ok = got is not None and got[0] == 2 and got[1]
        emit({"type": "submit", "ok": ok, "code": None if got is None else got[3], "id": None if got is None else got[2]})
    elif p == "yrp":
        s.sendall(yrp_frame(1, [(22, a.user), (23, a.password)]))
        r = yrp_read(s, 30)
        ok = r is not None and r[0] == 101 and r[1].get(40, "0") == "0"
        emit({"type": "login", "ok": ok, "code": None if r is None else r[1].get(40, "0")})
        if not ok:
            return 1
        s.sendall(yrp_frame(2, [(8, "4670000001"), (2, "4670000002"), (16, "68656c6c6f")]))
        r = yrp_read(s, 30)
        ok = r is not None and r[0] == 102 and r[1].get(40, "0") == "0"
        emit({"type": "submit", "ok": ok, "code": None if r is None else r[1].get(40, "0")})
    else:
        emit({"type": "usage"})
        return 2
    return 0


def login(s, a):
    """Logs in on s; True when accepted."""
    p = a.proto
    if p == "smpp":
        s.sendall(smpp_bind(a.user, a.password))
        r = smpp_read(s, 30)
        return r is not None and r[1] == 0
    if p == "ucp":
        s.sendall(ucp_login(a.user, a.password))
        r = ucp_read(s, 30)
        return r is not None and ucp_ack(r)[0]
    if p == "cimd2":
        s.sendall(cimd2_frame(1, 1, [("010", a.user), ("011", a.password)]))
        r = cimd2_read(s, 30)
        return r is not None and r[0] == 51 and "900" not in r[1]
    if p == "ois":
        s.sendall(ois_login(a.user, a.password))
        return ois_read(s, 30) == (113, 0)
    if p == "yrp":
        s.sendall(yrp_frame(1, [(22, a.user), (23, a.password)]))
        r = yrp_read(s, 30)
        return r is not None and r[0] == 101 and r[1].get(40, "0") == "0"
    if p == "smtp":
        greeting = recv_some(s, 30)
        s.sendall(b"EHLO hostile\r\n")
        got = b""
        while b"\r\n250 " not in b"\r\n" + got:
            data = recv_some(s, 30)
            if not data:
                return False
            got += data
        if a.user:
            token = base64.b64encode(b"\0" + a.user.encode() + b"\0" + a.password.encode()).decode()
            s.sendall(("AUTH PLAIN " + token + "\r\n").encode())
            data = recv_some(s, 30)
            return data is not None and data.startswith(b"235")
        return greeting is not None and greeting.startswith(b"220")
    return True  # HTTP has no session login


def requests(a, count):
    """count requests that are each answered, as one buffer."""
    p = a.proto
    if p == "smpp":
        return b"".join(smpp_pdu(0x15, 10 + i) for i in range(count))
    if p == "ucp":
        return b"".join(ucp_alert(2 + i % 90) for i in range(count))
    if p == "cimd2":
        return b"".join(cimd2_frame(40, 3 + 2 * (i % 100), []) for i in range(count))
    if p == "ois":
        return b"".join(ois_frame(2 + i, 0, 5, b"") for i in range(count))
    if p == "yrp":
        return b"".join(yrp_frame(13, []) for _ in range(count))
    if p == "http":
        one = ("GET /bin/send?USERNAME=%s&PASSWORD=%s HTTP/1.1\r\nHost: quz\r\n\r\n" % (a.user, a.password)).encode()
        return one * count
    if p == "smtp":
        return b"NOOP\r\n" * count
    raise SystemExit("unknown protocol " + p)


def run_stream(a):
    p = a.proto
    total = 0  # messages begun
    answered = set()
    sent = set()
    sessions = resent = 0
    end = time.time() + a.timeout

    def more():
        """Whether a new message may begin: until --go, or up to --count."""
        if a.go:
            return not os.path.exists(a.go)
        return total < a.count

    while (len(answered) < total or more()) and time.time() < end:
        if sessions > 0 and a.go:
            while not os.path.exists(a.go) and time.time() < end:
                time.sleep(0.02)
        try:
            s = connect(a.port)
            if not login(s, a):
                s.close()
                time.sleep(0.2)
                continue
        except OSError:
            time.sleep(0.2)
            continue
        sessions += 1
        emit({"type": "session", "n": sessions, "answered": len(answered)})
        queue = [i for i in range(total) if i not in answered]
        outstanding = {}
        numbers = keys(p)
        buf = b""
        last_new = 0.0
        alive = True

        def take(s):
            """Reads what came on s and counts its answers; False at the
            session's end."""
            nonlocal buf
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                return False
            buf += data
            got = answer_of(p, buf)
            while got is not None:
                key, ok, _, _, buf = got
                i = outstanding.pop(key, None)
                if i is not None:
                    if ok:
                        answered.add(i)
                    else:
                        queue.append(i)  # refused, so not taken: sent again
                got = answer_of(p, buf)
            return True
        while alive and time.time() < end:
            while len(outstanding) < a.window:
                if queue:
                    i = queue.pop(0)
                elif more() and (a.rate <= 0 or time.time() - last_new >= 1.0 / a.rate):
                    i = total
                    total += 1
                    last_new = time.time()
                else:
                    break
                key = next(numbers)
                outstanding[key] = i
                resent += i in sent
                sent.add(i)
                try:
                    s.sendall(submission(p, key, "46701%05d" % i))
                except OSError:
                    alive = False
                    break
            if not alive or (not queue and not outstanding and not more()):
                break
            readable, _, _ = select.select([s], [], [], 0.02)
            if not readable:
                continue
            if not take(s):
                break  # the session ended: what it did not accept is sent again
        if not alive:
            # A send failed because the session ended, perhaps with answers
            # that came before its end still unread: they count, or their
            # messages would be sent twice.
            while time.time() < end:
                readable, _, _ = select.select([s], [], [], 1.0)
                if not readable or not take(s):
                    break
        s.close()
    emit({"type": "stream", "begun": total, "answered": len(answered), "sessions": sessions, "resent": resent})
    return 0 if len(answered) == total else 1


def run_noread(a):
    s = connect(a.port)
    if not login(s, a):
        emit({"type": "login", "ok": False})
        return 1
    emit({"type": "login", "ok": True})
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    s.setblocking(False)
    chunk = requests(a, 256)
    written = 0
    last_progress = time.time()
    pending = b""
    stalled = False
    while written < a.bytes:
        if not pending:
            pending = chunk
        _, w, _ = select.select([], [s], [], 0.5)
        if w:
            try:
                n = s.send(pending)
            except BlockingIOError:
                n = 0
            except OSError:
                break
            if n > 0:
                written += n
                pending = pending[n:]
                last_progress = time.time()
        if time.time() - last_progress > 5:
            stalled = True
            break
    emit({"type": "written", "bytes": written, "stalled": stalled})
    # Not reading: whether the server has closed the connection is seen in
    # the socket's TCP state (ESTABLISHED is 1).
    while not over(0.5):
        try:
            state = s.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, 8)[0]
        except OSError:
            state = 0
        if state != 1:
            emit({"type": "closed"})
            break
    return 0


def run_bigframe(a):
    s = connect(a.port)
    p = a.proto
    if a.user and p in ("smpp", "ucp", "cimd2", "ois", "yrp"):
        if not login(s, a):
            emit({"type": "login", "ok": False})
            return 1
    answer = b""
    if p == "http":
        head = ("POST /bin/send HTTP/1.1\r\nHost: quz\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                "Content-Length: %d\r\n\r\n" % a.size).encode()
        s.sendall(head)
        start, filler = b"", b"MESSAGE=" + b"a" * 65528
    elif p == "smtp":
        if not login(s, a):
            emit({"type": "login", "ok": False})
            return 1
        for line in (b"MAIL FROM:<a@b> SIZE=99999949999\r\n", b"RCPT TO:<4670000001@example.com>\r\n", b"DATA\r\n"):
            s.sendall(line)
            data = recv_some(s, 30)
            answer += data or b""
            if not data or data[:1] in (b"4", b"5"):
                emit({"type": "bigframe", "sent": 0, "closed": not data, "answer": answer.decode("latin1")})
                return 0
        start, filler = b"Subject: big\r\n\r\n", b"a" * 998 + b"\r\n"
    elif p == "yrp":
        start, filler = b"\x02002\n", b"016:" + b"41" * 32766 + b"\n"
    elif p == "smpp":
        start, filler = struct.pack(">IIII", a.size, 0x04, 0, 7), b"\0" * 65536
    elif p == "ucp":
        start, filler = b"\x0202/99999/O/51/", b"1" * 65536
    elif p == "cimd2":
        start, filler = b"\x0203:005\t033:", b"a" * 65536
    elif p == "ois":
        # The length field has 16 bits: as large as an operation can be.
        start, filler = b"", struct.pack("<IBBBBH", 7, 0, 0, 0, 0, 65535) + b"\0" * 65535
    else:
        emit({"type": "usage"})
        return 2
    s.setblocking(False)
    pending = start
    sent = 0
    closed = False
    last_progress = time.time()
    while sent < a.size:
        if not pending:
            pending = filler
        r, w, _ = select.select([s], [s], [], 0.5)
        if r:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                closed = True
                break
            answer += data
        if w:
            try:
                n = s.send(pending[:a.size - sent])
            except BlockingIOError:
                n = 0
            except OSError:
                closed = True
                break
            sent += n
            pending = pending[n:]
            if n > 0:
                last_progress = time.time()
        if time.time() - last_progress > 10:
            break
    # What the server still says, up to its close.
    deadline = time.time() + 30
    while not closed and time.time() < deadline:
        r, _, _ = select.select([s], [], [], 0.5)
        if r:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if not data:
                closed = True
                break
            answer += data
    emit({"type": "bigframe", "sent": sent, "closed": closed, "answer": answer[:2000].decode("latin1")})
    return 0


def run_hold(a):
    s = connect(a.port)
    if a.proto == "http":
        # A request whose body never comes: the server holds it in hand.
        s.sendall(b"POST /bin/send HTTP/1.1\r\nHost: quz\r\nContent-Length: 100\r\n\r\n")
    elif not login(s, a):
        emit({"type": "login", "ok": False})
        return 1
    emit({"type": "held"})
    while not over(1):
        pass
    return 0


def run_silent(a):
    socks = [connect(a.port, tls=False) for _ in range(a.count)]
    emit({"type": "open", "count": len(socks)})
    open_ = set(socks)
    while open_ and not over(0):
        r, _, _ = select.select(list(open_), [], [], 0.5)
        for s in r:
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                open_.discard(s)
                s.close()
                emit({"type": "closed", "open": len(open_)})
    while not over(1):
        pass
    return 0


def run_slowloris(a):
    head = b"GET /bin/send?USERNAME=x HTTP/1.1\r\nHost: quz\r\nX-Slow: " + b"a" * 100000
    socks = [connect(a.port) for _ in range(a.count)]
    emit({"type": "open", "count": len(socks)})
    pos = 0
    while not over(1):
        for s in list(socks):
            try:
                s.send(head[pos:pos + 1])
            except OSError:
                socks.remove(s)
                s.close()
                try:
                    s2 = connect(a.port)
                    socks.append(s2)
                except OSError:
                    pass
        pos += 1
    return 0


def run_keepalive(a):
    socks = [connect(a.port) for _ in range(a.count)]
    req = ("GET %s HTTP/1.1\r\nHost: quz\r\n\r\n" % a.path).encode()
    for s in socks:
        s.sendall(req)
    status = {}
    unanswered = 0
    got = {s: b"" for s in socks}
    waiting = set(socks)
    deadline = time.time() + a.timeout
    while waiting and time.time() < deadline:
        r, _, _ = select.select(list(waiting), [], [], 0.5)
        for s in r:
            try:
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                got[s] += data
            if b"\r\n\r\n" in got[s] or not data:
                waiting.discard(s)
                line = got[s].split(b"\r\n", 1)[0].decode("latin1")
                if line.startswith("HTTP/"):
                    code = line.split(" ")[1]
                    status[code] = status.get(code, 0) + 1
                else:
                    unanswered += 1
    unanswered += len(waiting)
    emit({"type": "answers", "status": status, "unanswered": unanswered})
    while not over(1):
        pass
    return 0


def run_split(a):
    s = connect(a.port)
    if not login(s, a):
        emit({"type": "login", "ok": False})
        return 1
    p = a.proto
    if p == "yrp":
        frame = yrp_frame(2, [(8, "4670000001"), (2, "4670000002"), (16, "68656c6c6f")])
    elif p == "smtp":
        for line in (b"MAIL FROM:<a@b>\r\n", b"RCPT TO:<4670000001@example.com>\r\n", b"DATA\r\n"):
            s.sendall(line)
            data = recv_some(s, 30)
            if not data or data[:1] in (b"4", b"5"):
                emit({"type": "submit", "ok": False, "answer": (data or b"").decode("latin1")})
                return 1
        frame = b"Subject: split\r\n\r\nhello\r\n.\r\n"
    else:
        emit({"type": "usage"})
        return 2
    last = 1 if p == "yrp" else 2
    s.sendall(frame[:-last])
    emit({"type": "split"})
    end = time.time() + 120
    while not os.path.exists(a.go) and time.time() < end:
        time.sleep(0.02)
    s.sendall(frame[-last:])
    if p == "yrp":
        r = yrp_read(s, 60)
        ok = r is not None and r[0] == 102 and r[1].get(40, "0") == "0"
        emit({"type": "submit", "ok": ok, "answer": "" if r is None else json.dumps(r)})
    else:
        data = recv_some(s, 60) or b""
        emit({"type": "submit", "ok": data.startswith(b"250"), "answer": data.decode("latin1")})
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--proto", default="")
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--count", type=int, default=1)
    ap.add_argument("--path", default="/")
    ap.add_argument("--bytes", type=int, default=100 * 1024 * 1024)
    ap.add_argument("--size", type=int, default=8 * 1024 * 1024)
    ap.add_argument("--timeout", type=int, default=60)
    ap.add_argument("--go", default="")
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--window", type=int, default=20)
    ap.add_argument("--rate", type=float, default=0)
    a = ap.parse_args()
    END[0] = time.time() + a.timeout
    TLS[0] = a.tls
    modes = {"hold": run_hold, "silent": run_silent, "slowloris": run_slowloris, "keepalive": run_keepalive, "client": run_client,
             "noread": run_noread, "bigframe": run_bigframe, "split": run_split, "stream": run_stream}
    if a.mode not in modes:
        emit({"type": "usage"})
        return 2
    return modes[a.mode](a)


if __name__ == "__main__":
    sys.exit(main())
