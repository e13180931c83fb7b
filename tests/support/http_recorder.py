#!/usr/bin/env python3
"""A provider's HTTP service for the request tests of outgoing HTTP
connectors: python3's http.server on a free loopback port (printed first as
{"port": N}); every request is answered 200 "ok" and reported as one JSON
line: method, path, the query and a form body parsed by urllib.parse, and a
JSON body parsed by json."""
import json
import sys
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer


class Recorder(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def report(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        path, _, query = self.path.partition("?")
        event = {"method": self.command, "path": path,
                 "query": urllib.parse.parse_qs(query, keep_blank_values=True, encoding="utf-8",
                                                errors="surrogateescape"),
                 "content_type": self.headers.get("Content-Type", "")}
        if event["content_type"].startswith("application/json"):
            event["json"] = json.loads(body.decode("utf-8"))
        elif body:
            event["form"] = urllib.parse.parse_qs(body.decode("latin-1"), keep_blank_values=True,
                                                  encoding="utf-8", errors="surrogateescape")
        print(json.dumps(event), flush=True)
        self.send_response(200)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"ok")

    do_GET = report
    do_POST = report

    def log_message(self, *args):
        pass


server = HTTPServer(("127.0.0.1", 0), Recorder)
print(json.dumps({"port": server.server_address[1]}), flush=True)
server.timeout = 60
server.handle_request()
server.handle_request()
