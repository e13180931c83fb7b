#!/usr/bin/env python3
"""Mail load for the SMTP throughput benchmark: K clients (processes), each
on one kept SMTP session (smtplib), send C mails in all, one recipient per
mail, then print {"type":"load_done","start":<ms>,"end":<ms>,"ok":N}.

  smtp_load.py --port P --count C --clients K --to PATTERN [--user U --password W]

PATTERN holds one %d for the mail's number (e.g. 46700%05d@sms.example.com).
"""
import argparse
import json
import multiprocessing
import smtplib
import sys
import threading
import time


def client(port, first, n, pattern, user, password, ready, result):
    try:
        s = smtplib.SMTP('127.0.0.1', port, timeout=300)
        s.ehlo('bench')
        if user:
            s.login(user, password)
    except (OSError, smtplib.SMTPException) as e:
        # The others must not wait for this one.
        print(json.dumps({'type': 'error', 'message': str(e)}, separators=(',', ':')), flush=True)
        ready.abort()
        result.put(0)
        return
    try:
        ready.wait()
    except threading.BrokenBarrierError:
        s.close()
        result.put(0)
        return
    ok = 0
    for i in range(first, first + n):
        body = b'Subject: bench\r\n\r\nmail number %d\r\n' % i
        try:
            s.sendmail('bench@example.com', [pattern % i], body)
            ok += 1
        except smtplib.SMTPException:
            pass
    try:
        s.quit()
    except smtplib.SMTPException:
        pass
    result.put(ok)


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--port', type=int, required=True)
    p.add_argument('--count', type=int, default=1000)
    p.add_argument('--clients', type=int, default=1)
    p.add_argument('--to', required=True)
    p.add_argument('--user', default='')
    p.add_argument('--password', default='')
    a = p.parse_args()
    ready = multiprocessing.Barrier(a.clients + 1)
    result = multiprocessing.Queue()
    per = a.count // a.clients
    procs = []
    for k in range(a.clients):
        n = per if k < a.clients - 1 else a.count - per * (a.clients - 1)
        pr = multiprocessing.Process(target=client,
                                     args=(a.port, k * per, n, a.to, a.user, a.password, ready, result))
        pr.start()
        procs.append(pr)
    # Every session is logged in before the clock starts.
    try:
        ready.wait()
    except threading.BrokenBarrierError:
        for pr in procs:
            pr.join()
        print(json.dumps({'type': 'load_failed'}, separators=(',', ':')), flush=True)
        sys.exit(1)
    start = int(time.time() * 1000)
    ok = sum(result.get() for _ in procs)
    end = int(time.time() * 1000)
    for pr in procs:
        pr.join()
    print(json.dumps({'type': 'load_done', 'start': start, 'end': end, 'ok': ok}, separators=(',', ':')), flush=True)


if __name__ == '__main__':
    main()
