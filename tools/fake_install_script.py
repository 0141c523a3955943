#!/usr/bin/python3
"""Stands in for Windows PowerShell running Install.ps1 in the setup engine's tests.

Started as the setup program starts PowerShell:
    fake_install_script.py -NoProfile -NonInteractive -ExecutionPolicy Bypass -File "<Install.ps1>"
        [switches] -ProgressPipe <name>
The "Install.ps1" it is given is a scenario, one directive a line, replayed in order:
    send <text>          write <text> and a line feed to the pipe (\\r, \\n, \\xNN escapes allowed)
    flood <count>        write <count> bytes of "x" without a line feed
    write-until-closed <code>
                         keep writing lines; once a write fails, exit with <code>
    no-connect           do not connect to the pipe (the directives after it run unconnected)
    spawn-hang <file>    start a process of the same group that hangs, its id written to <file>
    hang                 ignore SIGTERM and sleep for good
    exit <code>          close the pipe and exit with <code>
    recovery:            the directives after it are the -RecoverOnly run's instead
Every start appends its arguments as one JSON line to $ZORVANE_FAKE_SCRIPT_LOG when that is set.
The pipe is the Unix socket $ZORVANE_LINUX_ROOT/run/setup-pipes/<name>.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time


def unescape(text):
    return text.encode("utf-8").decode("unicode_escape").encode("latin-1")


def main(argv):
    log = os.environ.get("ZORVANE_FAKE_SCRIPT_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"argv": argv, "cwd": os.getcwd(), "pid": os.getpid()}) + "\n")
    script = argv[argv.index("-File") + 1]
    pipe_name = argv[argv.index("-ProgressPipe") + 1]
    recovery = "-RecoverOnly" in argv
    with open(script, encoding="utf-8") as f:
        lines = [line.rstrip("\n") for line in f]
    if "recovery:" in lines:
        cut = lines.index("recovery:")
        lines = lines[cut + 1:] if recovery else lines[:cut]
    elif recovery:
        lines = ["exit 0"]

    connection = None
    if "no-connect" not in lines:
        connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        connection.connect(os.path.join(os.environ["ZORVANE_LINUX_ROOT"], "run", "setup-pipes", pipe_name))
    for line in lines:
        verb, _, rest = line.partition(" ")
        if verb == "send":
            connection.sendall(unescape(rest) + b"\n")
        elif verb == "flood":
            connection.sendall(b"x" * int(rest))
        elif verb == "write-until-closed":
            try:
                while True:
                    connection.sendall(b"3|still writing\n")
            except OSError:
                return int(rest)
        elif verb == "spawn-hang":
            child = subprocess.Popen([sys.executable, "-c", "import time\nwhile True: time.sleep(60)"])
            with open(rest, "w", encoding="utf-8") as f:
                f.write(str(child.pid))
        elif verb == "hang":
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            while True:
                time.sleep(60)
        elif verb == "exit":
            if connection:
                connection.close()
            return int(rest)
    if connection:
        connection.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
