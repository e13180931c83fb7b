#!/usr/bin/python3
# A plugin script server for the tests: dials the gateway's pair socket
# (libnng through ctypes), announces itself with ALIVE and answers each
# request from its script file, a JSON document:
#
#   {"mask": [1, 9],                 calls announced in ALIVE ("mask_value": n for a raw mask)
#    "mode": "normal",               normal | slow | gated | not_alive | crash_once | bad_cbor | late | exit_ignored
#    "delay": 1.0,                   seconds before each reply in slow mode
#    "go": "/path/file",             gated mode: each reply waits until this file exists
#    "record": "/path/file",         every start and received message appended as one JSON line
#    "replies": {"before_receive": {"result": 3}, "cmd:10": {...}, "f": [{...}, {...}]}}
#
# A reply is looked up by "<function name>:op<n>" (n: the request's
# "operation" argument, as URL-handler dialogues carry it), then by the
# function name, then by "cmd:<n>"; a list gives its elements to successive
# requests (the last one repeats). Replies carry cmd = request + 1 and
# status 0 unless they say otherwise. In a reply's "args" "data" text,
# "{status}" and "{id}" become the request's "message" status and id (the
# outcome of the receive that an after-receive call reports).
# Modes: slow waits before replying; gated waits (up to 120 s) for the
# "go" file before each reply; not_alive sends a CALL_RESP first;
# crash_once kills itself on its first request (a marker file next to the
# record remembers it); bad_cbor answers bytes that are not CBOR; late
# follows its first reply with 20 replies nobody asked for (result 99,
# route "stale"), touches "<record>.late" once they are sent and then
# answers nothing until it is killed; exit_ignored stays up after EXIT.
import ctypes
import json
import os
import signal
import sys
import time

import cbor2

nng = ctypes.CDLL("libnng.so.1")


class Socket(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint32)]


NNG_FLAG_ALLOC = 1


def send(sock, obj):
    data = obj if isinstance(obj, bytes) else cbor2.dumps(obj)
    rv = nng.nng_send(sock, ctypes.c_char_p(data), ctypes.c_size_t(len(data)), 0)
    if rv != 0:
        raise SystemExit("nng_send returned %d" % rv)


def recv(sock):
    buf = ctypes.c_void_p()
    size = ctypes.c_size_t()
    rv = nng.nng_recv(sock, ctypes.byref(buf), ctypes.byref(size), NNG_FLAG_ALLOC)
    if rv != 0:
        raise SystemExit(0)
    data = ctypes.string_at(buf, size.value)
    nng.nng_free(buf, size)
    return cbor2.loads(data)


def plain(value):
    if isinstance(value, bytes):
        return value.decode("latin-1")
    if isinstance(value, dict):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, list):
        return [plain(v) for v in value]
    return value


def main():
    url, script, name = sys.argv[1], sys.argv[2], sys.argv[3]
    with open(script) as f:
        conf = json.load(f)
    record = conf.get("record")
    mode = conf.get("mode", "normal")

    def note(obj):
        if record:
            with open(record, "a") as f:
                f.write(json.dumps(obj, sort_keys=True) + "\n")

    note({"start": {"argv": sys.argv[1:], "env": dict(os.environ), "pid": os.getpid(), "name": name,
                    "fds": sorted(int(x) for x in os.listdir("/proc/self/fd"))}})
    sock = Socket()
    if nng.nng_pair0_open(ctypes.byref(sock)) != 0:
        raise SystemExit("nng_pair0_open failed")
    rv = nng.nng_dial(sock, url.encode(), None, 0)
    if rv != 0:
        raise SystemExit("nng_dial returned %d" % rv)
    mask = conf.get("mask_value", 0)
    for n in conf.get("mask", []):
        mask |= 1 << n
    if mode == "not_alive":
        send(sock, {"cmd": 5, "result": 7})
    else:
        send(sock, {"cmd": 1, "function_mask": mask})
    counts = {}
    while True:
        msg = recv(sock)
        note({"pid": os.getpid(), "msg": plain(msg)})
        cmd = msg.get("cmd", 0)
        if cmd == 2:
            if mode == "exit_ignored":
                continue
            return
        if cmd not in (4, 6, 8, 10, 12):
            continue
        if mode == "crash_once" and record and not os.path.exists(record + ".crashed"):
            open(record + ".crashed", "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
        if mode == "slow":
            time.sleep(conf.get("delay", 1.0))
        if mode == "gated":
            end = time.time() + 120
            while not os.path.exists(conf["go"]) and time.time() < end:
                time.sleep(0.02)
        if mode == "bad_cbor":
            send(sock, b"\xff\x00 not cbor")
            continue
        replies = conf.get("replies", {})
        args = msg.get("args") or {}
        key = "%s:op%s" % (msg.get("function_name"), args.get("operation"))
        if key not in replies:
            key = msg.get("function_name")
        if key not in replies:
            key = "cmd:%d" % cmd
        reply = replies.get(key, {})
        if isinstance(reply, list):
            i = counts.get(key, 0)
            counts[key] = i + 1
            reply = reply[min(i, len(reply) - 1)] if reply else {}
        out = {"cmd": cmd + 1}
        out.update(reply)
        data = (out.get("args") or {}).get("data")
        if isinstance(data, str) and "{" in data:
            received = args.get("message") or {}
            out["args"] = dict(out["args"])
            out["args"]["data"] = data.replace("{status}", str(received.get("status", ""))).replace(
                "{id}", plain(received.get("id", "")))
        send(sock, out)
        if mode == "late":
            # A send returns once the previous message was written: the
            # first 19 have left this process when the mark appears.
            for _ in range(20):
                send(sock, {"cmd": 5, "result": 99, "route": "stale"})
            open(record + ".late", "w").close()
            while True:
                time.sleep(60)


if __name__ == "__main__":
    main()
