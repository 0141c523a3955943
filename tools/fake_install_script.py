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
    mkdir <folder>       create the folder and its parents (mode 0755), as the script makes its
                         stage folder
    request <text>       write the request line and read its one reply line
    place <manifest> <token>
                         one placement: "place-v1" for host-stage, version 1.0.0 and the token,
                         one "file" request per manifest line ("<size> <sha256> <relative path>"),
                         then "commit" and its reply
    require-ok           when the last reply was an error, report its code as a failure
                         ("-1|<code>") and exit 1
    recovery:            the directives after it are the -RecoverOnly run's instead
Every start appends its arguments as one JSON line to $ZORVANE_FAKE_SCRIPT_LOG when that is set,
and every reply it reads one line to $ZORVANE_FAKE_SCRIPT_REPLIES when that is set.
The pipe is the Unix socket $ZORVANE_LINUX_ROOT/run/setup-pipes/<name>, reached through its folder
when the path is longer than a socket address holds.
Under Wine its Windows build, fake_install_script.exe (tools/fake_install_script_win32.cpp), reads
the same scenario files with the directives that need no Linux machine.
"""

import json
import os
import signal
import socket
import subprocess
import sys
import time

# Tests start this script through a link of another name: its module lies beside the file itself.
sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
import unix_sockets  # noqa: E402 - a socket path of any length


def connect_pipe(path):
    """Connects to the Unix socket at path, of any length, as the setup program binds it."""
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    unix_sockets.connect(connection, path)
    return connection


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
        connection = connect_pipe(os.path.join(os.environ["ZORVANE_LINUX_ROOT"], "run", "setup-pipes", pipe_name))
    replies_log = os.environ.get("ZORVANE_FAKE_SCRIPT_REPLIES")
    reader = connection.makefile("rb") if connection else None
    last_reply = [b""]

    def request(text):
        connection.sendall(text.encode("utf-8") + b"\n")

    def read_reply():
        reply = reader.readline()
        last_reply[0] = reply
        if replies_log:
            with open(replies_log, "ab") as f:
                f.write(reply if reply.endswith(b"\n") else reply + b"\n")

    for line in lines:
        verb, _, rest = line.partition(" ")
        if verb == "mkdir":
            os.makedirs(rest, mode=0o755, exist_ok=True)
            os.chmod(os.path.dirname(rest), 0o755)
            os.chmod(rest, 0o755)
        elif verb == "request":
            request(rest)
            read_reply()
        elif verb == "place":
            manifest, token = rest.split(" ")
            request("-6|place-v1|host-stage|1.0.0|" + token)
            with open(manifest, encoding="utf-8") as f:
                for entry in f:
                    size, digest, relative = entry.rstrip("\n").split(" ", 2)
                    request("-6|file|%s|%s|%s" % (size, digest, relative))
            request("-6|commit")
            read_reply()
        elif verb == "require-ok":
            reply = last_reply[0].decode("utf-8").rstrip("\n")
            if not reply.startswith("payload-v1|ok"):
                connection.sendall(("-1|" + reply.split("|")[2] + "\n").encode("utf-8"))
                connection.close()
                return 1
        elif verb == "send":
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
