#!/usr/bin/python3
"""Drives a simulated WinFsp volume of the Linux build the way Windows' I/O would, for tests.

A mounted share of the "--drive-fs" helper listens on $ROOT/run/winfsp-<letter>.sock for
operation lines: one JSON object a line, {"id": N, "op": ...}, answered by {"id": N, "status":
S, ...} (S an NTSTATUS, 0 for success). A "write" line is followed by "bytes" raw bytes, and so
is a "read" answer.

    python3 tools/winfsp_volume.py --root ROOT --letter X COMMAND ARGS...

Commands (paths are Windows names relative to the volume, such as \\docs\\a.txt):
    volume                    prints {"total", "free", "label"}
    mkdir PATH                creates a folder
    put LOCAL PATH            writes a local file in 64 KiB pieces (created or truncated)
    get PATH LOCAL            reads a file in 64 KiB pieces into a local file
    rename PATH NEW           renames (replacing NEW)
    list PATH                 prints the names as a JSON list, "." and ".." left out
    delete PATH               deletes a file or an empty folder
Exit status 0 on success; otherwise the failing step and its status go to standard error.
"""
import argparse
import json
import os
import socket
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unix_sockets  # noqa: E402 - a socket path of any length

PIECE = 65536


class VolumeError(Exception):
    def __init__(self, op, status):
        super().__init__(f"{op} answered 0x{status:08X}")
        self.status = status


class Volume:
    def __init__(self, root, letter, timeout=120):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        unix_sockets.connect(self.sock, os.path.join(root, "run", f"winfsp-{letter}.sock"))
        self.pending = b""
        self.next_id = 1

    def close(self):
        self.sock.close()

    def _read_line(self):
        while b"\n" not in self.pending:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("the volume went away")
            self.pending += chunk
        line, self.pending = self.pending.split(b"\n", 1)
        return json.loads(line)

    def _read_bytes(self, count):
        while len(self.pending) < count:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("the volume went away")
            self.pending += chunk
        data, self.pending = self.pending[:count], self.pending[count:]
        return data

    def call(self, op, data=None, check=True, **members):
        message = {"id": self.next_id, "op": op}
        self.next_id += 1
        message.update(members)
        if data is not None:
            message["bytes"] = len(data)
        self.sock.sendall(json.dumps(message).encode() + b"\n" + (data or b""))
        reply = self._read_line()
        if reply.get("id") != message["id"]:
            raise ConnectionError("an answer to another line")
        payload = self._read_bytes(reply["bytes"]) if op == "read" else b""
        if check and reply["status"] != 0:
            raise VolumeError(op, reply["status"])
        return reply, payload

    def open(self, path, **flags):
        reply, _ = self.call("open", path=path, **flags)
        return reply["handle"]

    def finish(self, handle, delete=False):
        self.call("cleanup", handle=handle, delete=delete)
        self.call("close", handle=handle)

    def mkdir(self, path):
        self.finish(self.open(path, create=True, dir=True))

    def put(self, path, data):
        handle = self.open(path, create=True, truncate=True, file=True)
        for at in range(0, len(data), PIECE):
            reply, _ = self.call("write", data=data[at:at + PIECE], handle=handle, offset=at)
            if reply["written"] != len(data[at:at + PIECE]):
                raise VolumeError("write", reply["status"])
        self.finish(handle)

    def get(self, path):
        handle = self.open(path, file=True)
        out = bytearray()
        while True:
            reply, data = self.call("read", check=False, handle=handle, offset=len(out), length=PIECE)
            if reply["status"] == 0xC0000011:  # the end of the file
                break
            if reply["status"] != 0:
                raise VolumeError("read", reply["status"])
            out += data
        self.finish(handle)
        return bytes(out)

    def rename(self, path, new):
        handle = self.open(path)
        try:
            self.call("rename", handle=handle, **{"from": path, "to": new, "replace": True})
        finally:
            self.finish(handle)

    def list(self, path):
        handle = self.open(path, dir=True)
        names = []
        marker = None
        while True:
            members = {"handle": handle, "length": PIECE}
            if marker is not None:
                members["marker"] = marker
            reply, _ = self.call("list", **members)
            names += [e["name"] for e in reply["entries"]]
            if reply["ended"] or not reply["entries"]:
                break
            marker = reply["entries"][-1]["name"]
        self.finish(handle)
        return [n for n in names if n not in (".", "..")]

    def delete(self, path):
        handle = self.open(path)
        try:
            self.call("set-info", handle=handle, delete=True)
        except VolumeError:
            self.finish(handle)
            raise
        self.finish(handle, delete=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True)
    parser.add_argument("--letter", required=True)
    parser.add_argument("command")
    parser.add_argument("args", nargs="*")
    a = parser.parse_args()
    volume = Volume(a.root, a.letter)
    try:
        if a.command == "volume":
            reply, _ = volume.call("volume")
            print(json.dumps({k: reply[k] for k in ("total", "free", "label")}))
        elif a.command == "mkdir":
            volume.mkdir(a.args[0])
        elif a.command == "put":
            with open(a.args[0], "rb") as f:
                volume.put(a.args[1], f.read())
        elif a.command == "get":
            data = volume.get(a.args[0])
            with open(a.args[1], "wb") as f:
                f.write(data)
        elif a.command == "rename":
            volume.rename(a.args[0], a.args[1])
        elif a.command == "list":
            print(json.dumps(volume.list(a.args[0])))
        elif a.command == "delete":
            volume.delete(a.args[0])
        else:
            parser.error("unknown command " + a.command)
    except (VolumeError, ConnectionError, OSError) as e:
        print(f"{a.command}: {e}", file=sys.stderr)
        return 1
    finally:
        volume.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
