#!/usr/bin/env python3
"""A GSM modem in PDU mode on a pseudo-terminal, for trying the modem
sample without a modem, written from the AT command set alone (it shares
nothing with the gateway's own codec).

  python3 gsm_modem.py --log FILE [--timeout S]

Opens a pseudo-terminal pair, prints the slave's name below /dev
("pts/N", what a modem connector's MODEM takes) on standard output and
goes on in the background, detached from the terminal, for S seconds
(default 3600), so that a shell can take the name with $(...). Events are
appended to FILE as one JSON line each:

  {"type":"command","line":"AT+CMGF=0"}   every command line read
  {"type":"sent","reference":N,"length":L,"pdu":HEX,"to":...,"text":...}
      every message taken by AT+CMGS: its PDU as given (service centre
      first) and, for an SMS-SUBMIT it can read, the recipient and text

Answers: AT+CMGS=L prompts with "> ", takes the PDU up to Ctrl-Z and
answers "+CMGS: N" and OK (ESC cancels); AT+CMGL lists an empty store;
every other command is answered OK.

A pseudo-terminal "/dev/pts/N" is locked as "LCK..pts/N" in /var/lock,
so the directory /var/lock/LCK..pts is made first when it is missing.
"""
import json
import os
import select
import sys
import time
import tty

# The GSM default alphabet, as far as a text needs it to be read.
GSM7 = ("@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞ\x1bÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
        "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà")


def septets(data, count, skip_bits):
    out = []
    for i in range(count):
        bit = skip_bits + i * 7
        byte, shift = bit // 8, bit % 8
        v = data[byte] >> shift
        if shift > 1 and byte + 1 < len(data):
            v |= data[byte + 1] << (8 - shift)
        out.append(v & 0x7F)
    text, escape = "", False
    for s in out:
        if escape:
            text += {0x65: "€", 0x14: "^", 0x28: "{", 0x29: "}", 0x2F: "\\", 0x3C: "[", 0x3D: "~", 0x3E: "]",
                     0x40: "|"}.get(s, "?")
            escape = False
        elif s == 0x1B:
            escape = True
        else:
            text += GSM7[s]
    return text


def read_submit(pdu):
    """Recipient and text of an SMS-SUBMIT with its service centre first;
    None for anything else."""
    try:
        b = bytes.fromhex(pdu)
        p = 1 + b[0]
        first = b[p]
        if first & 0x03 != 0x01:
            return None
        p += 2  # first octet, message reference
        digits = b[p]
        kind = b[p + 1]
        raw = b[p + 2:p + 2 + (digits + 1) // 2]
        to = "".join("%x%x" % (o & 0x0F, o >> 4) for o in raw)[:digits]
        if kind & 0x70 == 0x10:
            to = "+" + to
        p += 2 + (digits + 1) // 2
        dcs = b[p + 1]
        p += 2
        vpf = (first >> 3) & 0x03
        p += {0: 0, 2: 1}.get(vpf, 7)
        udl = b[p]
        ud = b[p + 1:]
        header = ud[0] + 1 if first & 0x40 else 0
        if dcs & 0x0C == 0x00:
            skip = (header * 8 + 6) // 7 * 7 if header else 0
            text = septets(ud, udl - skip // 7, skip)
        elif dcs & 0x0C == 0x08:
            text = ud[header:udl].decode("utf-16-be", "replace")
        else:
            text = ud[header:udl].decode("latin-1")
        return to, text
    except (IndexError, ValueError):
        return None


def main():
    args = sys.argv[1:]
    if "--log" not in args:
        sys.exit("usage: gsm_modem.py --log FILE [--timeout S]")
    log_path = args[args.index("--log") + 1]
    timeout = int(args[args.index("--timeout") + 1]) if "--timeout" in args else 3600
    try:
        os.makedirs("/var/lock/LCK..pts", exist_ok=True)
    except OSError as e:
        print("cannot make /var/lock/LCK..pts (%s): the gateway cannot lock the device" % e, file=sys.stderr)
    master, slave = os.openpty()
    tty.setraw(slave)
    name = os.ttyname(slave)[len("/dev/"):]
    print(name, flush=True)
    log = open(log_path, "a", buffering=1)
    if os.fork() > 0:
        os._exit(0)
    os.setsid()
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)

    def say(event):
        log.write(json.dumps(event) + "\n")
        log.flush()

    end = time.monotonic() + timeout
    line, pdu, in_pdu, reference = b"", b"", False, 0
    while time.monotonic() < end:
        ready, _, _ = select.select([master], [], [], 1.0)
        if not ready:
            continue
        try:
            data = os.read(master, 1024)
        except OSError:
            time.sleep(0.1)
            continue
        reply = b""
        for c in data:
            if in_pdu:
                if c == 0x1B:
                    in_pdu = False
                    reply += b"\r\nOK\r\n"
                elif c == 0x1A:
                    in_pdu = False
                    reference = (reference + 1) % 256
                    text = pdu.decode("latin-1").strip()
                    event = {"type": "sent", "reference": reference, "length": length, "pdu": text}
                    read = read_submit(text)
                    if read is not None:
                        event["to"], event["text"] = read
                    say(event)
                    reply += b"\r\n+CMGS: %d\r\n\r\nOK\r\n" % reference
                else:
                    pdu += bytes([c])
                continue
            if c == 0x0A:
                continue
            if c != 0x0D:
                line += bytes([c])
                continue
            command = line.decode("latin-1")
            line = b""
            say({"type": "command", "line": command})
            if command.upper().startswith("AT+CMGS="):
                in_pdu, pdu = True, b""
                length = int(command[8:] or "0")
                reply += b"\r\n> "
            else:
                reply += b"\r\nOK\r\n"
        if reply:
            os.write(master, reply)


if __name__ == "__main__":
    main()
