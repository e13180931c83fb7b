#!/usr/bin/python3
"""Runs a program on a pseudo-terminal of a given size and plays a script
against it, for the tests of the interactive tools.

Reads one JSON object on standard input:
  {"argv": [...], "env": {...}, "cols": 80, "rows": 24, "timeout": 30,
   "steps": [["send", "text"], ["expect", "text"], ["capture", "regex"],
             ["until", "text", "wanted", "prompt"], ["run", "cmd"], ["cmdline", ""]]}
"send" writes the text to the terminal (a "\\r" ends a line, "\\x1b[A" is
the up arrow); "expect" waits for the exact text in the output;
"capture" waits for a regular expression and keeps its first group,
which "{0}", "{1}", ... in later texts stand for; "until" sends the text
again each time the prompt follows it, until the wanted text shows; "run"
runs a shell command (a step of the test that happens while the program
runs, such as stopping the server); "cmdline" records the program's
/proc/PID/cmdline. At the end the program is waited for.

Writes into the directory named by its argument: "output", everything
the terminal showed; "status", the exit status ("killed" when there is
none); "failed", the step that timed out (empty when none did);
"cmdline" when asked for.
"""
import io
import json
import os
import subprocess
import sys
import time

import pexpect


def main():
    script = json.load(sys.stdin)
    env = dict(os.environ)
    env.update(script.get("env", {}))
    timeout = script.get("timeout", 30)
    child = pexpect.spawn(script["argv"][0], script["argv"][1:], env=env,
                          dimensions=(script.get("rows", 24), script.get("cols", 80)),
                          encoding="latin-1", timeout=timeout, echo=True)
    child.logfile_read = io.StringIO()
    out = {"failed": None}
    captured = []
    for step in script.get("steps", []):
        kind = step[0]
        step = list(step)
        for i, value in enumerate(captured):
            step = [part.replace("{%d}" % i, value) for part in step]
        arg = step[1]
        if kind == "capture":
            try:
                child.expect(arg)
                captured.append(child.match.group(1))
            except (pexpect.TIMEOUT, pexpect.EOF):
                out["failed"] = arg
                break
        elif kind == "until":
            found = False
            # Polls the server's state: one request every tenth of a
            # second for at most the time-out.
            for _ in range(timeout * 10):
                child.send(arg)
                try:
                    if child.expect_exact([step[2], step[3]]) == 0:
                        found = True
                        break
                except (pexpect.TIMEOUT, pexpect.EOF):
                    break
                time.sleep(0.1)
            if not found:
                out["failed"] = step[2]
                break
        elif kind == "send":
            child.send(arg)
        elif kind == "expect":
            try:
                child.expect_exact(arg)
            except (pexpect.TIMEOUT, pexpect.EOF):
                out["failed"] = arg
                break
        elif kind == "run":
            subprocess.run(arg, shell=True, check=False)
        elif kind == "cmdline":
            with open("/proc/%d/cmdline" % child.pid, "rb") as f:
                out["cmdline"] = f.read().decode("latin-1")
    try:
        child.expect(pexpect.EOF, timeout=timeout)
    except pexpect.TIMEOUT:
        if out["failed"] is None:
            out["failed"] = "<end of output>"
    child.close(force=True)
    # Everything the terminal showed, from the start.
    out["output"] = child.logfile_read.getvalue()
    out["status"] = "killed" if child.exitstatus is None else str(child.exitstatus)
    out["failed"] = out["failed"] or ""
    for name, value in out.items():
        with open(os.path.join(sys.argv[1], name), "w", encoding="latin-1") as f:
            f.write(value)


if __name__ == "__main__":
    main()
