#!/usr/bin/env python3
"""A provider's HTTP service for the tests of outgoing HTTP connectors.

python3's http.server on a free loopback port, printed first as
{"port": N}. Every request is reported as one JSON line: method, target,
path, headers, the query and a form body parsed by urllib.parse, a JSON
body parsed by json, and, for a form whose Content parameter holds an XML
document, that document as text and its SMS2HTTP_MSG elements parsed by
xml.etree.

An optional second argument is the port to listen on (a test that starts
the provider only after quzd has tried to reach it); 0 or none: a free one.

Answers are scripted per path by a JSON file given as the first argument:
{"/path": [answer, ...]}; the answers of a path are used in turn, the last
one again and again; a path without a script answers 200 "ok". An answer:
  status, body, headers    the reply (HTTP/1.1 with Content-Length)
  interim                  a "100 Continue" first
  http10                   HTTP/1.0 without Content-Length, then close
  hang                     no answer at all (the connection stays open)
  reset                    a part of the status line, then a reset
  big                      a body of that many bytes
  close                    "Connection: close" and close after it
  delay                    seconds to wait before answering
Texts "{q:NAME}" in a body become the first value of the request's query
parameter NAME (an HLR provider echoes the message id it was given).
"""
import json
import socket
import struct
import sys
import threading
import time
import urllib.parse
import xml.etree.ElementTree as ET
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SCRIPT = {}
USED = {}
LOCK = threading.Lock()


def next_answer(path):
    with LOCK:
        answers = SCRIPT.get(path)
        if not answers:
            return {}
        n = USED.get(path, 0)
        USED[path] = n + 1
        return answers[min(n, len(answers) - 1)]


def parse_form(body):
    return urllib.parse.parse_qs(body.decode("latin-1"), keep_blank_values=True, encoding="utf-8",
                                 errors="surrogateescape")


class Provider(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def report(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(length) if length > 0 else b""
        path, _, query = self.path.partition("?")
        event = {"method": self.command, "target": self.path, "path": path,
                 "query": urllib.parse.parse_qs(query, keep_blank_values=True, encoding="utf-8",
                                                errors="surrogateescape"),
                 "headers": {k: v for k, v in self.headers.items()}}
        ctype = self.headers.get("Content-Type", "")
        if ctype.startswith("application/json"):
            event["raw"] = body.decode("latin-1")
            event["json"] = json.loads(body.decode("utf-8"))
        elif body:
            event["raw"] = body.decode("latin-1")
            if ctype.startswith("application/x-www-form-urlencoded"):
                event["form"] = parse_form(body)
                content = event["form"].get("Content")
                if content:
                    event["xml"] = content[0]
                    root = ET.fromstring(content[0].encode("utf-8", "surrogateescape"))
                    event["messages"] = [{child.tag: (child.text or "") for child in msg}
                                         for msg in root.findall("SMS2HTTP_MSG")]
        print(json.dumps(event), flush=True)
        self.answer(next_answer(path), event["query"])

    def answer(self, a, query=None):
        if a.get("delay"):
            time.sleep(a["delay"])
        if a.get("hang"):
            # Held until the client gives up and closes.
            try:
                while self.connection.recv(1024):
                    pass
            except OSError:
                pass
            self.close_connection = True
            return
        if a.get("reset"):
            self.wfile.write(b"HTTP/1.1 20")
            self.wfile.flush()
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.connection.close()
            self.close_connection = True
            return
        if a.get("interim"):
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        status = a.get("status", 200)
        if "big" in a:
            body = b"x" * a["big"]
        else:
            text = a.get("body", "ok")
            for name, values in (query or {}).items():
                text = text.replace("{q:%s}" % name, values[0] if values else "")
            body = text.encode("utf-8", "surrogateescape")
        if a.get("http10"):
            self.wfile.write(("HTTP/1.0 %d X\r\n\r\n" % status).encode() + body)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_response(status)
        for k, v in a.get("headers", {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        if a.get("close"):
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    do_GET = report
    do_POST = report

    def log_message(self, *args):
        pass


def main():
    if len(sys.argv) > 1:
        with open(sys.argv[1]) as f:
            SCRIPT.update(json.load(f))
    port = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    server = ThreadingHTTPServer(("127.0.0.1", port), Provider)
    server.daemon_threads = True
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
