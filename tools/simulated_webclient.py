#!/usr/bin/python3
"""The WebClient service of the simulated machine.

Install it in the simulated service manager ($ROOT/machine/services.json) as

    "WebClient": {"command": ["/usr/bin/python3", "<tree>/tools/simulated_webclient.py"],
                  "startType": 3, "state": 1}

and a start through the manager runs it: it reports itself running (accepting stop) under the
manager's lock, the way a service's status report is recorded, and answers controls on the
manager's socket $ROOT/run/services/webclient.sock (12 bytes in, a 4-byte result out). Stop
reports it stopped and ends it. Standard library only.
"""

import fcntl
import json
import os
import socket
import struct
import sys

NAME = "WebClient"
RUNNING, STOPPED = 4, 1
ACCEPT_STOP = 1
CONTROL_STOP, CONTROL_INTERROGATE = 1, 4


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


def main():
    if os.environ.get("ZORVANE_SCM_SERVICE", "").lower() != NAME.lower():
        print("simulated_webclient.py: start it through the simulated service manager", file=sys.stderr)
        return 2
    folder = os.path.join(root(), "run", "services")
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, NAME.lower() + ".sock")  # the manager lower-cases the name
    if os.path.exists(path):
        os.unlink(path)
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(path)
    listener.listen(4)
    record(RUNNING, ACCEPT_STOP)
    while True:
        connection, _ = listener.accept()
        with connection:
            message = b""
            while len(message) < 12:
                piece = connection.recv(12 - len(message))
                if not piece:
                    break
                message += piece
            if len(message) < 12:
                continue
            control, _, _ = struct.unpack("<III", message)
            if control == CONTROL_STOP:
                listener.close()
                os.unlink(path)
                record(STOPPED, 0)
                connection.sendall(struct.pack("<I", 0))
                return 0
            # 1052 ERROR_INVALID_SERVICE_CONTROL for anything but interrogate.
            connection.sendall(struct.pack("<I", 0 if control == CONTROL_INTERROGATE else 1052))


if __name__ == "__main__":
    sys.exit(main())
