#!/usr/bin/env python3
"""An MMS centre and push proxy gateway for the tests of outgoing MMS
connectors: python3's http.server on loopback port N (--port N) or on a
free one (printed first as {"port": N}). Every POST is reported as one JSON
line (path, the header fields, the body in hex) and answered by the path's
last part:

  mm1ok    200, M-Send.conf with Response-Status 0x80 and Message-ID "mm1-N"
  mm1bad   200, M-Send.conf with Response-Status 0x81
  eaif     200, empty body with "X-Nokia-Mmsc-message-id: eaif-N"
  mm7ok    200, SubmitRsp with StatusCode 1000 and MessageID "mm7-N"
  mm7      the same
  mm7fail  500, SubmitRsp with StatusCode 3001
  mm7deliver  200, DeliverRsp with StatusCode 1000 (an application's
           answer to a DeliverReq: no MessageID)
  papok    202, push-response with code 1001 and push-id "pap-N"
  papfail  202, push-response with code 2001
  anything else: 200 "ok"

N counts the requests. The server runs until it is killed."""
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
count = [0]


def text_string(s):
    return s.encode() + b"\x00"


def send_conf(status, messageid):
    pdu = b"\x8c\x81" + b"\x98" + text_string("T0") + b"\x8d\x90" + b"\x92" + bytes([status])
    if messageid:
        pdu += b"\x8b" + text_string(messageid)
    return pdu


def submit_rsp(code, messageid, element="SubmitRsp"):
    mid = "<MessageID>%s</MessageID>" % messageid if messageid else ""
    return ('<?xml version="1.0"?><env:Envelope xmlns:env="http://schemas.xmlsoap.org/soap/envelope/">'
            '<env:Header><mm7:TransactionID xmlns:mm7="http://www.3gpp.org/ftp/Specs/archive/23_series/'
            '23.140/schema/REL-5-MM7-1-2">t1</mm7:TransactionID></env:Header><env:Body>'
            '<%s xmlns="http://www.3gpp.org/ftp/Specs/archive/23_series/23.140/schema/REL-5-MM7-1-2">'
            '<MM7Version>5.6.0</MM7Version><Status><StatusCode>%d</StatusCode><StatusText>x</StatusText>'
            '</Status>%s</%s></env:Body></env:Envelope>' % (element, code, mid, element)).encode()


def push_response(code, pushid):
    return ('<?xml version="1.0"?>\n<!DOCTYPE pap PUBLIC "-//WAPFORUM//DTD PAP 2.0//EN" '
            '"http://www.wapforum.org/DTD/pap_2.0.dtd">\n<pap><push-response push-id="%s">'
            '<response-result code="%d" desc="x"/></push-response></pap>' % (pushid, code)).encode()


class Centre(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        with lock:
            count[0] += 1
            n = count[0]
        kind = self.path.rstrip("/").rsplit("/", 1)[-1]
        print(json.dumps({"path": self.path, "headers": {k: v for k, v in self.headers.items()},
                          "body": body.hex()}), flush=True)
        status, ctype, answer, extra = 200, "text/plain", b"ok", {}
        if kind == "mm1ok":
            ctype, answer = "application/vnd.wap.mms-message", send_conf(0x80, "mm1-%d" % n)
        elif kind == "mm1bad":
            ctype, answer = "application/vnd.wap.mms-message", send_conf(0x81, "")
        elif kind == "eaif":
            answer, extra = b"", {"X-Nokia-Mmsc-message-id": "eaif-%d" % n}
        elif kind in ("mm7ok", "mm7"):
            ctype, answer = "text/xml", submit_rsp(1000, "mm7-%d" % n)
        elif kind == "mm7deliver":
            ctype, answer = "text/xml", submit_rsp(1000, "", "DeliverRsp")
        elif kind == "mm7fail":
            status, ctype, answer = 500, "text/xml", submit_rsp(3001, "")
        elif kind == "papok":
            status, ctype, answer = 202, "application/xml", push_response(1001, "pap-%d" % n)
        elif kind == "papfail":
            status, ctype, answer = 202, "application/xml", push_response(2001, "pap-%d" % n)
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(answer)))
        for k, v in extra.items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


port = int(sys.argv[sys.argv.index("--port") + 1]) if "--port" in sys.argv else 0
server = ThreadingHTTPServer(("127.0.0.1", port), Centre)
print(json.dumps({"port": server.server_address[1]}), flush=True)
server.serve_forever()
