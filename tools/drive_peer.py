#!/usr/bin/python3
"""A drive-v1 client for the host's tests: the client side of a session's drive relay, serving
shares from a local folder. Written from the channel's message catalogue, independently of the
host.

As a module of the loopback test broker (tools/test_broker.py --drive-root/--drive-script/
--drive-log) it serves GET /api/v1/hosts/sessions/<id>/drive. Run on its own, it is that broker
with plain HTTP and the drive relay only wanted:
    python3 tools/drive_peer.py --root DIR [--script JSON] [--log FILE] [--lifetime S]
prints {"port": N, "origin": "http://127.0.0.1:N"} and serves until the lifetime ends.

The upgrade must carry "Authorization: Host <43 characters>" and "X-Zorvane-Drive-Open:
drive.open-v1" (else 401). The client then sends "drive.ready" and its shares, and answers the
ten operations ("stat", "list", "read", "write", "create", "rename", "delete", "touch", "setsize",
"flush") on <root>/<share folder>/<path>, with the thirteen error codes. Every step is appended
to the log as one JSON line: {"event": "handshake"|"received"|"request"|"sent"|"closed", ...}.

The script (a JSON object):
  "shares": [{"id", "name", "readOnly", "folder"}]   default one share "a" named "Docs";
            "folder" (default the id) is created under the root
  "ready": members merged over the ready message (e.g. {"notices": true} or bad limits)
  "sessionId": the ready message's session id (default: the relay path's)
  "before": messages sent before "drive.ready"; "after": messages sent after the shares.
            A message is a JSON text, or {"binary": hex}, or {"size": n} for an n-byte text
            (an oversize frame), or {"waitMs": n} for a pause
  "noReady": send nothing by itself (only "before")
  "errors": {path: code} answers every request on that path with the code
  "opErrors": {"op:path": code} answers only that operation on that path with the code
  "pageErrors": {"path@cursor": code} answers the "list" of that path at that cursor with the
             code, or never when the code is null
  "extraEntries": {path: [entry, ...]} adds these entry objects to the first page of that
             folder's listing, as they stand (e.g. a name a real folder cannot hold here)
  "delayMs": waits this long before each answer
  "reverse": n holds the answers to reads and writes until n of them wait, then answers them
             newest first
  "never": list of ops never answered ("*" for all)
  "oversize": list of ops answered with a 70 000-byte text instead
  "badReplies": {"op:path": members} merges these members over the reply to that operation on
             that path, as they stand (e.g. an "entry" the host cannot take)
  "longReads": list of paths whose read data come one byte longer than asked
  "closeAfter": closes the relay when this many requests arrived (without answering the last)
"""

import argparse
import json
import os
import re
import struct
import sys
import threading
import time

from websockets.connection import State
from websockets.server import ServerConnection

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import test_broker_channel as channel  # noqa: E402  (Debian's python3-websockets)

PATH = re.compile(r"^/api/v1/hosts/sessions/([A-Za-z0-9_-]{1,80})/drive$")
TOKEN_ALPHABET = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
ERROR_CODES = ("drive_not_found", "drive_exists", "drive_not_empty", "drive_read_only", "drive_denied",
               "drive_link_refused", "drive_invalid_path", "drive_share_unknown", "drive_busy", "drive_no_space",
               "drive_is_directory", "drive_not_directory", "drive_io_failed")
CHANGES = {"write", "create", "rename", "delete", "touch", "setsize"}
CHUNK = 262144
PAGE = 200  # entries per list page at most
PAGE_BYTES = 60000  # and their text at most, well inside one 65 536-byte message
LISTINGS_KEPT = 64  # folders whose sorted names are kept between the pages of a listing
MAX_TIME = 253402300799999


class DriveOptions:
    def __init__(self, root=None, log_file=None, script=None):
        self.root = root
        self.log_file = log_file
        self.script = script or {}
        self.lock = threading.Lock()

    def log(self, entry):
        if not self.log_file:
            return
        entry["time"] = time.time()
        with self.lock, open(self.log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")


class Refusal(Exception):
    def __init__(self, code):
        super().__init__(code)
        self.code = code


def _millis(seconds):
    return max(0, min(MAX_TIME, int(seconds * 1000)))


class _Client:
    def __init__(self, sock, options, session_id):
        self.sock = sock
        self.options = options
        self.script = options.script
        self.session_id = session_id
        self.conn = ServerConnection(state=State.OPEN, max_size=None)
        self.write_lock = threading.Lock()
        self.shares = {}
        self.held = []
        self.requests = 0
        self.closed = False
        self.listings = {}  # folder -> its sorted names, for the listings in progress
        self.listing_lock = threading.Lock()
        for share in self.script.get("shares", [{"id": "a", "name": "Docs", "readOnly": False}]):
            folder = os.path.join(options.root or ".", share.get("folder", share["id"]))
            os.makedirs(folder, exist_ok=True)
            self.shares[share["id"]] = (folder, bool(share.get("readOnly", False)), share)

    # ---- sending ----

    def flush(self):
        for chunk in self.conn.data_to_send():
            if chunk:
                self.sock.sendall(chunk)

    def send_text(self, value):
        text = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
        with self.write_lock:
            if self.closed:
                return
            self.conn.send_text(text.encode())
            self.flush()
        self.options.log({"event": "sent", "text": text[:300]})

    def send_binary(self, data):
        with self.write_lock:
            if self.closed:
                return
            self.conn.send_binary(data)
            self.flush()
        self.options.log({"event": "sent", "binary": len(data)})

    def send_scripted(self, message):
        if isinstance(message, dict) and "waitMs" in message:
            time.sleep(message["waitMs"] / 1000.0)
        elif isinstance(message, dict) and "binary" in message:
            self.send_binary(bytes.fromhex(message["binary"]))
        elif isinstance(message, dict) and "size" in message:
            self.send_text("x" * message["size"])
        else:
            self.send_text(message)

    def close(self):
        with self.write_lock:
            if self.closed:
                return
            self.closed = True
            try:
                self.conn.send_close(1000)
                self.flush()
            except Exception:
                pass
        try:
            self.sock.shutdown(2)
        except OSError:
            pass

    # ---- the file operations ----

    def local(self, share, path):
        if share not in self.shares:
            raise Refusal("drive_share_unknown")
        folder, read_only, _ = self.shares[share]
        if path == "":
            return folder, read_only
        parts = path.split("/")
        if any(p in ("", ".", "..") or "\\" in p or "\0" in p for p in parts):
            raise Refusal("drive_invalid_path")
        return os.path.join(folder, *parts), read_only

    @staticmethod
    def entry(name, full, root=False):
        try:
            st = os.stat(full)
        except FileNotFoundError:
            raise Refusal("drive_not_found")
        directory = os.path.isdir(full)
        e = {"name": name, "dir": directory, "size": 0 if directory else st.st_size,
             "modified": _millis(st.st_mtime), "created": _millis(st.st_ctime),
             "readOnly": not os.access(full, os.W_OK)}
        if root:
            vfs = os.statvfs(full)
            total = vfs.f_blocks * vfs.f_frsize
            e["space"] = {"free": min(total, vfs.f_bavail * vfs.f_frsize), "total": total}
        return e

    def sorted_names(self, full, cursor):
        """The folder's names in code-point order, sorted once per listing: at its first page,
        and kept for the later cursors of that listing (a few folders at a time)."""
        with self.listing_lock:
            names = self.listings.pop(full, None) if cursor else None
            if names is None:
                names = sorted(os.listdir(full))
            self.listings[full] = names
            while len(self.listings) > LISTINGS_KEPT:
                self.listings.pop(next(iter(self.listings)))
            return names

    def operate(self, op, share, path, request, data=None):
        full, read_only = self.local(share, path)
        if op in CHANGES and read_only:
            raise Refusal("drive_read_only")
        exists = os.path.lexists(full)
        if op == "stat":
            return {"entry": self.entry("" if path == "" else path.rsplit("/", 1)[-1], full, path == "")}
        if op == "list":
            if not exists:
                raise Refusal("drive_not_found")
            if not os.path.isdir(full):
                raise Refusal("drive_not_directory")
            cursor = int(request.get("cursor", 0))
            names = self.sorted_names(full, cursor)
            entries, at, size = [], cursor, 0
            # A page ends at PAGE entries or before its text would pass PAGE_BYTES (long names).
            while at < len(names) and len(entries) < PAGE:
                try:
                    e = self.entry(names[at], os.path.join(full, names[at]))
                except Refusal:
                    at += 1  # deleted since the listing began
                    continue
                size += len(json.dumps(e)) + 1
                if entries and size > PAGE_BYTES:
                    break
                entries.append(e)
                at += 1
            reply = {"entries": entries}
            if cursor == 0:
                reply["entries"] += self.script.get("extraEntries", {}).get(path, [])
            if at < len(names):
                reply["next"] = at
            return reply
        if op == "read":
            if not exists:
                raise Refusal("drive_not_found")
            if os.path.isdir(full):
                raise Refusal("drive_is_directory")
            with open(full, "rb") as f:
                f.seek(int(request["offset"]))
                return f.read(int(request["length"]))
        if op == "write":
            if exists and os.path.isdir(full):
                raise Refusal("drive_is_directory")
            if not os.path.isdir(os.path.dirname(full)):
                raise Refusal("drive_not_found")
            mode = "wb" if request.get("truncate") or not exists else "r+b"
            with open(full, mode) as f:
                f.seek(int(request["offset"]))
                f.write(data)
            return {}
        if op == "create":
            if not os.path.isdir(os.path.dirname(full)):
                raise Refusal("drive_not_found")
            if request.get("dir"):
                if exists:
                    raise Refusal("drive_exists")
                os.mkdir(full)
            elif exists and os.path.isdir(full):
                raise Refusal("drive_is_directory")
            elif exists and not request.get("truncate"):
                raise Refusal("drive_exists")
            else:
                open(full, "wb").close()
            return {}
        if not exists:
            raise Refusal("drive_not_found")
        if op == "rename":
            target, _ = self.local(share, request.get("to", ""))
            if os.path.lexists(target):
                if not request.get("replace"):
                    raise Refusal("drive_exists")
                if os.path.isdir(target) and os.listdir(target):
                    raise Refusal("drive_not_empty")
                if os.path.isdir(target):
                    os.rmdir(target)
            if not os.path.isdir(os.path.dirname(target)):
                raise Refusal("drive_not_found")
            os.replace(full, target)
            return {}
        if op == "delete":
            if os.path.isdir(full):
                if os.listdir(full):
                    raise Refusal("drive_not_empty")
                os.rmdir(full)
            else:
                os.unlink(full)
            return {}
        if op == "touch":
            seconds = int(request["modified"]) / 1000.0
            os.utime(full, (seconds, seconds))
            return {}
        if op == "setsize":
            if os.path.isdir(full):
                raise Refusal("drive_is_directory")
            os.truncate(full, int(request["size"]))
            return {}
        if op == "flush":
            return {}
        raise Refusal("drive_io_failed")

    def answer(self, request_id, op, share, path, request, data=None):
        forced = self.script.get("errors", {}).get(path) or self.script.get("opErrors", {}).get("%s:%s" % (op, path))
        try:
            if forced:
                raise Refusal(forced)
            result = self.operate(op, share, path, request, data)
        except Refusal as refusal:
            result = refusal
        except OSError:
            result = Refusal("drive_io_failed")
        if isinstance(result, Refusal):
            return {"type": "drive.response", "id": request_id, "ok": False, "error": result.code}
        if isinstance(result, (bytes, bytearray)):
            if path in self.script.get("longReads", []):
                result = bytes(result) + b"+"
            return struct.pack("<BI", 1, request_id) + bytes(result)
        reply = {"type": "drive.response", "id": request_id, "ok": True}
        reply.update(result)
        reply.update(self.script.get("badReplies", {}).get("%s:%s" % (op, path), {}))
        return reply

    def deliver(self, reply, op):
        delay = self.script.get("delayMs", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if op in self.script.get("oversize", []):
            self.send_text("x" * 70000)
        elif isinstance(reply, bytes):
            self.send_binary(reply)
        else:
            self.send_text(reply)

    def on_request(self, request_id, op, share, path, request, data=None):
        self.requests += 1
        self.options.log({"event": "request", "id": request_id, "op": op, "share": share, "path": path,
                          "offset": request.get("offset"), "length": request.get("length", len(data or b"")),
                          "truncate": request.get("truncate")})
        if self.script.get("closeAfter") and self.requests >= self.script["closeAfter"]:
            self.close()
            return
        never = self.script.get("never", [])
        if "*" in never or op in never:
            return
        page_key = "%s@%s" % (path, request.get("cursor", 0))
        if op == "list" and page_key in self.script.get("pageErrors", {}):
            code = self.script["pageErrors"][page_key]
            if code is None:
                return
            self.deliver({"type": "drive.response", "id": request_id, "ok": False, "error": code}, op)
            return
        reply = self.answer(request_id, op, share, path, request, data)
        wanted = self.script.get("reverse", 0)
        if wanted and op in ("read", "write"):
            self.held.append((reply, op))
            if len(self.held) >= wanted:
                held, self.held = self.held, []
                for r, o in reversed(held):
                    self.deliver(r, o)
            return
        self.deliver(reply, op)

    # ---- the channel ----

    def on_text(self, text):
        self.options.log({"event": "received", "text": text[:2000]})
        try:
            message = json.loads(text)
        except ValueError:
            return
        if message.get("type") == "drive.request":
            self.on_request(message.get("id"), message.get("op"), message.get("share"), message.get("path"), message)

    def on_binary(self, data):
        if len(data) < 7 or data[0] != 2:
            self.options.log({"event": "received", "binary": len(data)})
            return
        _, request_id, length = struct.unpack_from("<BIH", data)
        header = json.loads(data[7:7 + length].decode())
        payload = data[7 + length:]
        self.on_request(request_id, header.get("op"), header.get("share"), header.get("path"), header, payload)

    def start(self):
        for message in self.script.get("before", []):
            self.send_scripted(message)
        if self.script.get("noReady"):
            return
        ready = {"type": "drive.ready", "protocol": "drive-v1",
                 "sessionId": self.script.get("sessionId", self.session_id),
                 "limits": {"chunkBytes": CHUNK, "maxInFlight": 8}, "openProtocol": "drive.open-v1"}
        ready.update(self.script.get("ready", {}))
        self.send_text(ready)
        self.send_text({"type": "drive.shares", "shares": [
            {"id": i, "name": s.get("name", i), "readOnly": bool(s.get("readOnly", False))}
            for i, (_, _, s) in self.shares.items()]})
        for message in self.script.get("after", []):
            self.send_scripted(message)

    def serve(self):
        # The scripted messages go out from their own thread, so the host's answers are read
        # while the script pauses.
        starter = threading.Thread(target=self.start, daemon=True)
        starter.start()

        def on_message(is_text, payload):
            if is_text:
                self.on_text(payload.decode("utf-8", "replace"))
            else:
                self.on_binary(payload)

        channel.receive_messages(self.sock, self.conn, self.write_lock, self.flush, on_message)
        self.closed = True
        self.options.log({"event": "closed"})


def matches(path):
    return PATH.match(path) is not None


def serve_drive(handler, options):
    session_id = PATH.match(handler.path).group(1)
    auth = handler.headers.get("Authorization") or ""
    token = auth[len("Host "):] if auth.startswith("Host ") else ""
    open_header = handler.headers.get("X-Zorvane-Drive-Open")
    ok = len(token) == 43 and set(token) <= TOKEN_ALPHABET and open_header == "drive.open-v1"
    options.log({"event": "handshake", "ok": ok, "path": handler.path, "open": open_header})
    if not ok:
        body = b'{"error":{"code":"unauthorized"}}'
        handler.send_response(401)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)
        return
    channel.accept_websocket(handler)
    _Client(handler.request, options, session_id).serve()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--root", required=True, help="the folder whose subfolders are the shares")
    parser.add_argument("--script", default="{}", help="the client's script (JSON, see above)")
    parser.add_argument("--log", help="drive relay events, one JSON line each")
    parser.add_argument("--lifetime", default="120", help="seconds before stopping")
    args = parser.parse_args()
    import test_broker
    sys.argv = [os.path.join(HERE, "test_broker.py"), "--plain", "--health", "http-profile", "--lifetime",
                args.lifetime, "--drive-root", args.root, "--drive-script", args.script]
    if args.log:
        sys.argv += ["--drive-log", args.log]
    return test_broker.main()


if __name__ == "__main__":
    sys.exit(main())
