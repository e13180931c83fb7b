#!/usr/bin/env python3
"""An application that pipelines: after its login it writes a burst of
submissions and one last small request (a keep-alive where the protocol
has one) in a single write, then sends nothing more and only reads.
Written from the wire layouts of UCP, CIMD2 and OIS alone.

    burst_client.py PROTOCOL PORT USER PASSWORD COUNT [WAIT_S [LAST]]

Prints JSON lines: {"type":"logged_in"}, {"type":"sent","requests":N}
(COUNT submissions and the last request), {"type":"answer","trn":T,
"op":O} for each answer read, then {"type":"done","answered":N} once
every request of the burst is answered, or {"type":"stalled",
"answered":K,"missing":[trns]} when WAIT_S seconds (60 by default) pass
without the rest, or {"type":"closed",...} when the server closes.
LAST "logout" (CIMD2 only) ends the burst with a logout instead.
"""
import json
import select
import socket
import struct
import sys
import time


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


# ---- UCP: STX TRN/LEN/O|R/OT/data checksum ETX ----

def ucp_frame(trn, o_r, op, data):
    body = "%02d/%05d/%s/%02d/%s" % (trn, len(data) + 16, o_r, op, data)
    return ("\x02" + body + "%02X" % (sum(body.encode("latin-1")) & 0xFF) + "\x03").encode("latin-1")


def ucp_frames(buf):
    out = []
    while True:
        start = buf.find(b"\x02")
        end = buf.find(b"\x03", start + 1)
        if start < 0 or end < 0:
            return out, buf
        f = buf[start + 1:end].decode("latin-1").split("/")
        out.append((int(f[0]), f[2], int(f[3]), f[4] if len(f) > 4 else ""))
        buf = buf[end + 1:]


class Ucp:
    def login(self, user, password):
        pw = password.encode("latin-1").hex().upper()
        return 1, ucp_frame(1, "O", 60, "%s/6/5/1/%s//0100//////" % (user, pw))

    def submit(self, trn, dest):
        fields = [""] * 33
        fields[0], fields[1], fields[18] = dest, "4912", "3"
        fields[20] = b"burst".hex().upper()
        return ucp_frame(trn, "O", 51, "/".join(fields) + "/")

    def last(self, trn):
        return ucp_frame(trn, "O", 31, "4912/0539/")  # keep-alive

    def trns(self, count):
        return list(range(2, 2 + count + 1))

    def answers(self, buf):
        frames, rest = ucp_frames(buf)
        return [(trn, op, ack == "A") for trn, o_r, op, ack in frames if o_r == "R"], rest


# ---- CIMD2: STX CC:NNN TAB params checksum ETX ----

def cimd2_frame(code, trn, params):
    s = "\x02%02d:%03d\t%s" % (code, trn, params)
    return (s + "%02X" % (sum(s.encode("latin-1")) % 256) + "\x03").encode("latin-1")


class Cimd2:
    def login(self, user, password):
        return 1, cimd2_frame(1, 1, "010:%s\t011:%s\t" % (user, password))

    def submit(self, trn, dest):
        return cimd2_frame(3, trn, "021:%s\t033:burst\t" % dest)

    def last(self, trn, logout=False):
        return cimd2_frame(2 if logout else 40, trn, "")  # logout or alive

    def trns(self, count):
        return [3 + 2 * i for i in range(count + 1)]

    def answers(self, buf):
        out = []
        while True:
            start = buf.find(b"\x02")
            end = buf.find(b"\x03", start + 1)
            if start < 0 or end < 0:
                return out, buf
            f = buf[start + 1:end].decode("latin-1")
            code, trn = int(f[0:2]), int(f[3:6])
            out.append((trn, code, "\t900:" not in f))
            buf = buf[end + 1:]


# ---- OIS: 10-byte little-endian header (trn, result flag, operation,
# two reserved bytes, body length), then the body ----

def ois_frame(trn, result, op, body):
    return struct.pack("<IBBxxH", trn, result, op, len(body)) + body


def ois_address(digits):
    d = digits.encode("latin-1")
    return bytes([len(d) + 2, 0x91, 1]) + d


class Ois:
    def login(self, user, password):
        u = user.encode("latin-1")
        p = (password + "      ")[:6].encode("latin-1")
        return 1, ois_frame(1, 0, 13, bytes([len(u)]) + u + p)

    def submit(self, trn, dest):
        text = b"burst"
        body = (ois_address(dest) + bytes([2]) + struct.pack("<I", trn) + bytes([1]) + ois_address("4912") +
                bytes([0, 0, 0, 0, 0x08, len(text), len(text)]) + text + struct.pack("<H", 0))
        return ois_frame(trn, 0, 0, body)

    def last(self, trn):
        # No keep-alive in OIS: an enquiry, which the server answers too.
        return ois_frame(trn, 0, 5, b"")

    def trns(self, count):
        return list(range(2, 2 + count + 1))

    def answers(self, buf):
        out = []
        while len(buf) >= 10:
            trn, result, op, length = struct.unpack("<IBBxxH", buf[:10])
            if len(buf) < 10 + length:
                break
            body = buf[10:10 + length]
            if result == 1:
                out.append((trn, op, len(body) > 0 and body[0] == 0))
            buf = buf[10 + length:]
        return out, buf


def main():
    protocol, port, user, password, count = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], int(sys.argv[5])
    wait_s = float(sys.argv[6]) if len(sys.argv) > 6 else 60.0
    logout = len(sys.argv) > 7 and sys.argv[7] == "logout"
    p = {"UCP": Ucp, "CIMD2": Cimd2, "OIS": Ois}[protocol]()
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    buf = b""

    def read_answers(deadline):
        nonlocal buf
        while True:
            got, buf = p.answers(buf)
            if got:
                return got
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([sock], [], [], left)[0]:
                return None
            data = sock.recv(65536)
            if not data:
                return []
            buf += data

    login_trn, frame = p.login(user, password)
    sock.sendall(frame)
    got = read_answers(time.monotonic() + 60)
    if not got or got[0][0] != login_trn or not got[0][2]:
        emit({"type": "login_failed", "answer": got})
        return 2
    emit({"type": "logged_in"})

    trns = p.trns(count)
    burst = b"".join(p.submit(t, "4670%06d" % i) for i, t in enumerate(trns[:-1])) + (p.last(trns[-1], True) if logout else p.last(trns[-1]))
    sock.sendall(burst)
    emit({"type": "sent", "requests": len(trns)})

    # From here on nothing is sent: every answer must come without more
    # input from this side.
    missing = list(trns)
    answered = 0
    deadline = time.monotonic() + wait_s
    while missing:
        got = read_answers(deadline)
        if got is None:
            emit({"type": "stalled", "answered": answered, "missing": missing})
            return 1
        if got == []:
            emit({"type": "closed", "answered": answered, "missing": missing})
            return 1
        for trn, op, ok in got:
            emit({"type": "answer", "trn": trn, "op": op, "ok": ok})
            if trn in missing:
                missing.remove(trn)
                answered += 1
    emit({"type": "done", "answered": answered})
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
