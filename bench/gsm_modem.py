#!/usr/bin/python3
"""A GSM modem in PDU mode that answers at once, for the GSM throughput
benchmark: the master side of a pseudo-terminal pair whose slave quzd
opens as its MODEM.

    gsm_modem.py COUNT

Prints {"type":"listening","device":"pts/N"} first (the slave's name below
/dev), answers every command with OK at once (its store is empty), answers
AT+CMGS with the "> " prompt, takes the PDU up to Ctrl-Z and answers
+CMGS and OK. When COUNT PDUs have come it prints
{"type":"sink_done","count":COUNT,"last":<ms since the epoch>}.
"""
import json
import os
import select
import sys
import time
import tty


def main():
    count = int(sys.argv[1])
    master, slave = os.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)
    os.close(slave)
    print(json.dumps({"type": "listening", "device": name[len("/dev/"):]}, separators=(",", ":")), flush=True)
    line = b""
    pdu = None
    taken = 0
    while True:
        ready, _, _ = select.select([master], [], [], 1.0)
        if not ready:
            continue
        try:
            data = os.read(master, 4096)
        except OSError:
            # Nobody holds the slave (between quzd's closes and opens).
            time.sleep(0.05)
            continue
        out = b""
        for byte in data:
            c = bytes([byte])
            if pdu is not None:
                if c == b"\x1a":
                    taken += 1
                    out += b"\r\n+CMGS: %d\r\n\r\nOK\r\n" % (taken % 256)
                    pdu = None
                    if taken == count:
                        os.write(master, out)
                        out = b""
                        print(json.dumps({"type": "sink_done", "count": taken,
                                          "last": int(time.time() * 1000)}, separators=(",", ":")), flush=True)
                else:
                    pdu += c
                continue
            if c == b"\n":
                continue
            if c != b"\r":
                line += c
                continue
            if line.startswith(b"AT+CMGS="):
                out += b"\r\n> "
                pdu = b""
            else:
                out += b"\r\nOK\r\n"
            line = b""
        if out:
            os.write(master, out)


if __name__ == "__main__":
    main()
