#!/usr/bin/python3
"""The client end of a tracks session's track relay, served by the loopback test broker: the
WebSocket upgrade of GET /api/v1/hosts/sessions/<session>/tracks.

serve_tracks(handler, options) takes over an http.server request handler whose request is the
upgrade. It checks "Authorization: Host <43-character token>" (401 otherwise), then keeps what
the host sends: every binary message (one "ZRT1" track packet) is appended as it came to
options.out_dir/tracks.zrt1 (tools/zrt1_split.py reads it) and noted in options.out_dir/packets.jsonl
with its header fields; every text message is logged. The client's controls are the lines of
options.commands, a file the test appends JSON lines to ({"send": "<text>"} sends the text on
the current connection, {"close": code} closes it); the file is followed from its start on every
connection. Every event is appended to options.log as one JSON line: {"event": "handshake" |
"received" | "sent" | "closed", ...}; a received text is logged with its "type" and "text".
Uses Debian's python3-websockets (sans-I/O connection) and the standard library only.
"""

import json
import os
import re
import struct
import threading
import time

import test_broker_channel as channel

PATH = re.compile(r"^/api/v1/hosts/sessions/([A-Za-z0-9_-]{1,80})/tracks$")
TOKEN = re.compile(r"^[A-Za-z0-9_-]{43}$")
HEADER = struct.Struct("<4sBBBBIIQI")


class TracksOptions:
    def __init__(self, log_file, out_dir, commands):
        self.log_file = log_file
        self.out_dir = out_dir
        self.commands = commands
        self.lock = threading.Lock()

    def log(self, entry):
        if not self.log_file:
            return
        entry["time"] = time.time()
        with self.lock, open(self.log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def keep(self, packet):
        if not self.out_dir:
            return
        entry = {"bytes": len(packet), "time": time.time()}
        if len(packet) >= HEADER.size:
            magic, kind, flags, track, _, topology, epoch, pts, length = HEADER.unpack_from(packet, 0)
            entry.update({"magic": magic.decode("latin-1"), "kind": kind, "flags": flags, "track": track,
                          "topologyEpoch": topology, "trackEpoch": epoch, "pts": pts, "length": length})
        with self.lock:
            with open(os.path.join(self.out_dir, "tracks.zrt1"), "ab") as f:
                f.write(packet)
            with open(os.path.join(self.out_dir, "packets.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")


def matches(path):
    return PATH.match(path) is not None


class _Relay:
    def __init__(self, sock, options):
        self.sock = sock
        self.options = options
        self.conn = channel.ServerConnection(state=channel.State.OPEN, max_size=None)
        self.write_lock = threading.Lock()
        self.closed = threading.Event()

    def flush(self):
        for chunk in self.conn.data_to_send():
            if chunk:
                self.sock.sendall(chunk)

    def run_step(self, step):
        with self.write_lock:
            if "send" in step:
                self.conn.send_text(step["send"].encode())
            elif "close" in step:
                self.conn.send_close(step["close"], "")
            self.flush()
        self.options.log({"event": "sent", "text": step.get("send", "")[:2000], "close": step.get("close")})

    def follow_commands(self):
        """Runs the command file's lines, old and new, until the connection ends."""
        path = self.options.commands
        at = 0
        while not self.closed.wait(0.05):
            if not path or not os.path.exists(path):
                continue
            with open(path) as f:
                f.seek(at)
                text = f.read()
            lines = text.split("\n")
            at += len(text) - len(lines[-1])  # a line without its end yet waits
            for line in lines[:-1]:
                if not line.strip():
                    continue
                try:
                    step = json.loads(line)
                except ValueError:
                    self.options.log({"event": "bad-command", "text": line[:200]})
                    continue
                try:
                    self.run_step(step)
                except OSError:
                    return

    def on_message(self, is_text, payload):
        if not is_text:
            self.options.keep(payload)
            return
        text = payload.decode("utf-8", "replace")
        try:
            kind = json.loads(text).get("type")
        except (ValueError, AttributeError):
            kind = None
        self.options.log({"event": "received", "type": kind, "bytes": len(payload), "text": text[:4000]})

    def serve(self):
        threading.Thread(target=self.follow_commands, daemon=True).start()
        channel.receive_messages(self.sock, self.conn, self.write_lock, self.flush, self.on_message)
        self.closed.set()
        self.options.log({"event": "closed", "code": self.conn.close_code})


def serve_tracks(handler, options):
    session = PATH.match(handler.path).group(1)
    auth = handler.headers.get("Authorization") or ""
    ok = auth.startswith("Host ") and TOKEN.match(auth[5:]) is not None
    options.log({"event": "handshake", "ok": ok, "session": session})
    if not ok:
        handler.send_response(401)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        return
    channel.accept_websocket(handler)
    _Relay(handler.request, options).serve()
