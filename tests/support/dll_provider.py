#!/usr/bin/env python3
"""A provider's HTTP service for driver-library connectors that use the HTTP
transport: python3's http.server on a free loopback port (printed first as
{"port": N}), serving until it is stopped. Every request is reported on
standard output as one JSON line (method, target, headers, body); the answer
depends on the path:

  /status/NNN  status NNN with body "OK ref-NNN"
  /slow        no answer for 10 s (the client's read time-out)
  /http10      an HTTP/1.0 answer without Content-Length: body "OK ref10",
               then the connection closes
  /cookie      sets the cookie sess=abc, body "OK c1"
  anything else: a message ("m=" in the body or query) is answered
  "OK ref<n>"; a poll ("poll=1") is answered "OK" followed by one line
  "DLR ref<n> 1 <src> <dst>" for every message answered since the last poll.
"""
import json
import sys
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

counter = 0
pending = []


class Provider(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body, headers=()):
        data = body.encode()
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_one(self):
        global counter
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("latin-1") if length > 0 else ""
        event = {"method": self.command, "target": self.path, "protocol": self.request_version,
                 "headers": {k.lower(): v for k, v in self.headers.items()}, "body": body}
        print(json.dumps(event), flush=True)
        path, _, query = self.path.partition("?")
        params = urllib.parse.parse_qs(query + "&" + body)
        if path.startswith("/status/"):
            code = int(path.rsplit("/", 1)[1])
            self.answer(code, "OK ref-%d" % code)
        elif path.startswith("/slow"):
            time.sleep(10)
            self.answer(200, "OK late")
        elif path.startswith("/http10"):
            self.protocol_version = "HTTP/1.0"
            self.close_connection = True
            self.send_response(200)
            self.end_headers()
            self.wfile.write(b"OK ref10")
        elif path.startswith("/cookie"):
            self.answer(200, "OK c1", [("Set-Cookie", "sess=abc; Path=/")])
        elif "poll" in params:
            lines = ["OK"] + ["DLR %s 1 %s %s" % p for p in pending]
            pending.clear()
            self.answer(200, "\n".join(lines))
        elif "m" in params:
            counter += 1
            words = params["m"][0].split(" ")
            pending.append(("ref%d" % counter, "src", words[1] if len(words) > 1 else "dst"))
            self.answer(200, "OK ref%d" % counter)
        else:
            self.answer(200, "OK")

    do_GET = handle_one
    do_POST = handle_one

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Provider)
server.daemon_threads = True
print(json.dumps({"port": server.server_address[1]}), flush=True)
server.serve_forever()
