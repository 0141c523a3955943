#!/usr/bin/python3
"""The printing process of the simulated Windows spooler, for the host's print tests.

    python3 tools/print_spooler.py ROOT FILE [--printer NAME] [--wait SECONDS] [--go]

Registers itself in ROOT/machine/spooler.json as the running Spooler service's process (the one
the host's job listener admits), waits until the printer NAME (default: the session printer)
exists on a RAW TCP/IP port to 127.0.0.1, then sends FILE to that port in one TCP connection, as
the Standard TCP/IP port monitor sends a finished job, and closes it. With --go it first reads
one line from standard input, so that a test can start it, learn its process id and let it print
when ready. Prints one JSON line: {"pid": N, "port": P, "bytes": B}. Gives up after --wait
seconds. The spooler file is read and replaced under the lock file ROOT/run/spooler.lock, as the
Linux bindings do. Standard library only.
"""

import argparse
import fcntl
import json
import os
import socket
import sys
import time

SESSION_PRINTER = "Zorvane 프린터 (내 PC)"
SERVICE_RUNNING = 4


def locked(root, change):
    """Runs change(spooler) under the lock and writes the result back when it returns True."""
    os.makedirs(os.path.join(root, "run"), exist_ok=True)
    path = os.path.join(root, "machine", "spooler.json")
    with open(os.path.join(root, "run", "spooler.lock"), "a+") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        with open(path, encoding="utf-8") as f:
            spooler = json.load(f)
        if change(spooler):
            temporary = path + ".new"
            with open(temporary, "w", encoding="utf-8") as f:
                json.dump(spooler, f, ensure_ascii=False)
            os.replace(temporary, path)
        return spooler


def register(spooler):
    spooler.setdefault("service", {"startType": 2})
    spooler["service"]["state"] = SERVICE_RUNNING
    spooler["service"]["processId"] = os.getpid()
    return True


def printer_port(spooler, name):
    for printer in spooler.get("printers", []):
        if printer.get("name", "").lower() != name.lower():
            continue
        for port in spooler.get("ports", []):
            if port.get("name", "").lower() == printer.get("port", "").lower() and port.get("host") == "127.0.0.1":
                return port.get("port")
    return None


def root_argument(text):
    # As the simulated machine's tools: a ROOT that starts with "-" is an option mistyped.
    if not text or text.startswith("-"):
        raise argparse.ArgumentTypeError("a ROOT is a folder that does not start with \"-\": %r" % text)
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("root", type=root_argument)
    parser.add_argument("file")
    parser.add_argument("--printer", default=SESSION_PRINTER)
    parser.add_argument("--wait", type=float, default=30.0)
    parser.add_argument("--go", action="store_true")
    args = parser.parse_args()
    locked(args.root, register)
    if args.go:
        sys.stdin.readline()
    deadline = time.monotonic() + args.wait
    port = None
    while port is None:
        port = printer_port(locked(args.root, lambda s: False), args.printer)
        if port is None:
            if time.monotonic() > deadline:
                print(json.dumps({"pid": os.getpid(), "error": "no printer"}), flush=True)
                return 1
            time.sleep(0.05)
    with open(args.file, "rb") as f:
        data = f.read()
    with socket.create_connection(("127.0.0.1", port), timeout=args.wait) as connection:
        connection.sendall(data)
        connection.shutdown(socket.SHUT_WR)
        connection.recv(1)  # the listener closes once it has the whole job
    print(json.dumps({"pid": os.getpid(), "port": port, "bytes": len(data)}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
