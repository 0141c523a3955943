#!/usr/bin/python3
"""The WebClient service of the simulated machine: the WebDAV redirector through which a
session's network drives reach the host's loopback WebDAV server.

Install it in the simulated service manager ($ROOT/machine/services.json) as

    "WebClient": {"command": ["/usr/bin/python3", "<tree>/tools/simulated_webclient.py"],
                  "startType": 3, "state": 1}

and a start through the manager runs it: it reports itself running (accepting stop) under the
manager's lock, the way a service's status report is recorded, and answers controls on the
manager's socket $ROOT/run/services/webclient.sock (12 bytes in, a 4-byte result out). Stop
reports it stopped and ends it.

While it runs it is the redirector: a program of the session reads a file of a mapped drive by
sending the file's network path on $ROOT/run/webclient-redirector.sock as one line,

    \\\\localhost@PORT\\TOKEN\\folder\\name.txt

and the service fetches it from the WebDAV server itself (GET, from its own process, as the
real redirector does), answering the status as a decimal line followed by the body (0 when the
server gave no answer).

    simulated_webclient.py --read '\\localhost@PORT\TOKEN\name.txt'

is such a program: it prints what the running service answered (exit 1 when none runs).

    simulated_webclient.py --run PROGRAM [ARGUMENT...]

runs an outside WebDAV client (curl, litmus, cadaver, rclone, a Python peer) as the redirector
of the simulated machine instead: this process records itself as the running WebClient service
of the installed entry, as the service's status report would, and then becomes the program
(the process stays the same). Standard library only.
"""

import fcntl
import http.client
import json
import os
import select
import socket
import struct
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unix_sockets  # noqa: E402 - a socket path of any length

NAME = "WebClient"
RUNNING, STOPPED = 4, 1
ACCEPT_STOP = 1
CONTROL_STOP, CONTROL_INTERROGATE = 1, 4
FETCH_TIMEOUT = 20


def root():
    return os.environ["ZORVANE_LINUX_ROOT"]


def start_time(pid):
    with open("/proc/%d/stat" % pid) as f:
        text = f.read()
    return int(text[text.rindex(")") + 2:].split()[19])


def record(state, accepts):
    """One read-modify-write of services.json under the manager's lock file."""
    run = os.path.join(root(), "run")
    os.makedirs(run, exist_ok=True)
    with open(os.path.join(run, "services.lock"), "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        path = os.path.join(root(), "machine", "services.json")
        with open(path) as f:
            services = json.load(f)
        entry = next(v for k, v in services["services"].items() if k.lower() == NAME.lower())
        entry.update({"state": state, "controlsAccepted": accepts, "checkPoint": 0, "waitHint": 0,
                      "win32ExitCode": 0, "serviceExitCode": 0})
        if state == STOPPED:
            entry.update({"processId": 0, "processStart": 0})
        else:
            entry.update({"processId": os.getpid(), "processStart": start_time(os.getpid())})
        with open(path + ".new", "w") as f:
            json.dump(services, f)
        os.replace(path + ".new", path)


def redirector_socket():
    return os.path.join(root(), "run", "webclient-redirector.sock")


def fetch(network_path):
    """GET of one file of a mapped drive: (status, body); status 0 when the server gave none."""
    parts = network_path.lstrip("\\").split("\\")
    host, _, port = parts[0].partition("@")
    target = "/" + "/".join(urllib.parse.quote(p, safe="") for p in parts[1:])
    c = http.client.HTTPConnection(host, int(port), timeout=FETCH_TIMEOUT)
    try:
        c.request("GET", target)
        r = c.getresponse()
        return r.status, r.read()
    except (OSError, http.client.HTTPException, ValueError):
        return 0, b""
    finally:
        c.close()


def serve_read(connection):
    with connection:
        connection.settimeout(FETCH_TIMEOUT)
        line = b""
        try:
            while not line.endswith(b"\n") and len(line) < 4096:
                piece = connection.recv(4096)
                if not piece:
                    return
                line += piece
            status, body = fetch(line.decode("utf-8").strip())
            connection.sendall(b"%d\n" % status + body)
        except (OSError, ValueError):
            pass


def answer_control(connection, close_listeners):
    """One control of the manager; True when it stopped the service."""
    with connection:
        message = b""
        while len(message) < 12:
            piece = connection.recv(12 - len(message))
            if not piece:
                break
            message += piece
        if len(message) < 12:
            return False
        control, _, _ = struct.unpack("<III", message)
        if control == CONTROL_STOP:
            close_listeners()
            record(STOPPED, 0)
            connection.sendall(struct.pack("<I", 0))
            return True
        # 1052 ERROR_INVALID_SERVICE_CONTROL for anything but interrogate.
        connection.sendall(struct.pack("<I", 0 if control == CONTROL_INTERROGATE else 1052))
        return False


def listen_unix(path, mode=None):
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    unix_sockets.bind(listener, path)
    if mode is not None:
        os.chmod(path, mode)
    listener.listen(4)
    return listener


def run_as_redirector(program):
    if not program:
        print("simulated_webclient.py --run: name the program to run", file=sys.stderr)
        return 2
    try:
        record(RUNNING, ACCEPT_STOP)
    except (OSError, ValueError, KeyError, StopIteration):
        print("simulated_webclient.py --run: no WebClient service installed under %s" % root(), file=sys.stderr)
        return 2
    os.execv(program[0], program)
    return 2


def read_through_service(network_path):
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(FETCH_TIMEOUT * 2)
            unix_sockets.connect(s, redirector_socket())
            s.sendall(network_path.encode("utf-8") + b"\n")
            answer = b""
            while True:
                piece = s.recv(65536)
                if not piece:
                    break
                answer += piece
    except OSError as failure:
        print("simulated_webclient.py --read: %s" % failure, file=sys.stderr)
        return 1
    sys.stdout.buffer.write(answer)
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--run":
        return run_as_redirector(sys.argv[2:])
    if len(sys.argv) == 3 and sys.argv[1] == "--read":
        return read_through_service(sys.argv[2])
    if os.environ.get("ZORVANE_SCM_SERVICE", "").lower() != NAME.lower():
        print("simulated_webclient.py: start it through the simulated service manager", file=sys.stderr)
        return 2
    folder = os.path.join(root(), "run", "services")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    control_path = os.path.join(folder, NAME.lower() + ".sock")  # the manager lower-cases the name
    control = listen_unix(control_path)
    reads = listen_unix(redirector_socket(), 0o600)
    record(RUNNING, ACCEPT_STOP)

    def close_listeners():
        for listener, path in ((control, control_path), (reads, redirector_socket())):
            listener.close()
            try:
                os.unlink(path)
            except OSError:
                pass

    while True:
        ready, _, _ = select.select([control, reads], [], [])
        if reads in ready:
            connection, _ = reads.accept()
            serve_read(connection)
        if control in ready:
            connection, _ = control.accept()
            if answer_control(connection, close_listeners):
                return 0


if __name__ == "__main__":
    sys.exit(main())
