#!/usr/bin/env python3
"""Raw SMTP dialogues against an SMTP server, for the cases a mail client
library would never produce. Every reply line the server sends is printed
as "S: <line>", what is sent as "C: <text>", and "CLOSED" when the server
ends the connection.

  smtp_probe.py PORT SCENARIO [USER PASSWORD]

Scenarios: pipelined-starttls, split-command, size, long-line,
stalled-data, dot-in-body, bad-auth, drop-after-greeting, half-close,
bad-utf8-address.
"""
import base64
import socket
import ssl
import sys
import time

port = int(sys.argv[1])
scenario = sys.argv[2]
user = sys.argv[3] if len(sys.argv) > 3 else ''
password = sys.argv[4] if len(sys.argv) > 4 else ''

sock = socket.create_connection(('127.0.0.1', port), timeout=60)
buf = b''


def out(text):
    print(text, flush=True)


def read_reply():
    """One whole reply (every line up to one without '-'); None at EOF."""
    global buf
    lines = []
    while True:
        while b'\n' not in buf:
            try:
                chunk = sock.recv(65536)
            except (ConnectionResetError, socket.timeout, ssl.SSLError):
                chunk = b''
            if not chunk:
                out('CLOSED')
                return None
            buf += chunk
        line, buf = buf.split(b'\n', 1)
        line = line.rstrip(b'\r').decode('latin-1')
        out('S: ' + line)
        lines.append(line)
        if len(line) < 4 or line[3] != '-':
            return lines


def send(data):
    out('C: ' + data.decode('latin-1').replace('\r\n', '\\r\\n')[:200])
    sock.sendall(data)


def login():
    send(b'EHLO probe\r\n')
    read_reply()
    if user:
        token = base64.b64encode(b'\0' + user.encode() + b'\0' + password.encode())
        send(b'AUTH PLAIN ' + token + b'\r\n')
        read_reply()


read_reply()
if scenario == 'drop-after-greeting':
    # Gone before saying anything.
    sock.close()
    out('DROPPED')
    sys.exit(0)
if scenario == 'pipelined-starttls':
    send(b'EHLO probe\r\n')
    read_reply()
    # RSET travels in the same write as STARTTLS, before the handshake.
    send(b'STARTTLS\r\nRSET\r\n')
    read_reply()
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    sock = ctx.wrap_socket(sock)
    buf = b''
    out('TLS')
    send(b'NOOP\r\n')
    read_reply()
    send(b'MAIL FROM:<a@example.com>\r\n')
    read_reply()
    send(b'EHLO probe\r\n')
    read_reply()
elif scenario == 'split-command':
    login()
    sock.sendall(b'MAIL FROM:<a@exa')
    out('C: MAIL FROM:<a@exa')
    time.sleep(2)
    send(b'mple.com>\r\n')
    read_reply()
    send(b'RSET\r\n')
    read_reply()
elif scenario == 'size':
    login()
    send(b'MAIL FROM:<a@example.com> SIZE=1000000000000\r\n')
    read_reply()
elif scenario == 'long-line':
    login()
    send(b'NOOP ' + b'x' * 100000 + b'\r\n')
    while read_reply() is not None:
        pass
    sys.exit(0)
elif scenario == 'stalled-data':
    login()
    send(b'MAIL FROM:<a@example.com>\r\n')
    read_reply()
    send(b'RCPT TO:<4670000001@sms.example.com>\r\n')
    read_reply()
    send(b'DATA\r\n')
    read_reply()
    send(b'Subject: stalled\r\n\r\nhello\r\n')
    # Nothing more: the server must give up on the mail and close.
    while read_reply() is not None:
        pass
    sys.exit(0)
elif scenario == 'dot-in-body':
    login()
    send(b'MAIL FROM:<a@example.com>\r\n')
    read_reply()
    send(b'RCPT TO:<4670000001@sms.example.com>\r\n')
    read_reply()
    send(b'DATA\r\n')
    read_reply()
    # A bare-LF dot line and a NUL are data: only CR LF . CR LF ends it.
    send(b'Subject: dots\r\n\r\nfirst\n.\nMAIL FROM:<evil@example.com>\r\nsecond\x00.\r\n.\r\n')
    read_reply()
elif scenario == 'half-close':
    # The whole dialogue in one write, then the end of our sending side
    # (as nc -N does): every command is still answered.
    token = base64.b64encode(b'\0' + user.encode() + b'\0' + password.encode())
    send(b'EHLO probe\r\nAUTH PLAIN ' + token + b'\r\nMAIL FROM:<a@example.com>\r\n'
         b'RCPT TO:<4670000001@sms.example.com>\r\nDATA\r\nSubject: half\r\n\r\nclosed after\r\n.\r\n'
         b'QUIT\r\n')
    sock.shutdown(socket.SHUT_WR)
    while read_reply() is not None:
        pass
    sys.exit(0)
elif scenario == 'bad-utf8-address':
    login()
    # A Latin-1 byte is no UTF-8: such an address is refused, never cut.
    send(b'MAIL FROM:<me\xe9@example.com>\r\n')
    read_reply()
    send(b'MAIL FROM:<a@example.com>\r\n')
    read_reply()
    for rcpt in (b'bob\xe9@example.com', b'bob@ex\xe9mple.com', b'b\xc3\xb6b@example.com'):
        send(b'RCPT TO:<' + rcpt + b'>\r\n')
        read_reply()
    send(b'RSET\r\n')
    read_reply()
elif scenario == 'bad-auth':
    send(b'EHLO probe\r\n')
    read_reply()
    token = base64.b64encode(b'\0' + user.encode() + b'\0' + password.encode())
    send(b'AUTH PLAIN ' + token + b'\r\n')
    read_reply()
    send(b'AUTH LOGIN\r\n')
    read_reply()
    send(base64.b64encode(user.encode()) + b'\r\n')
    read_reply()
    send(base64.b64encode(password.encode()) + b'\r\n')
    read_reply()
    send(b'MAIL FROM:<a@example.com>\r\n')
    read_reply()
send(b'QUIT\r\n')
read_reply()
