#!/usr/bin/python3
"""The USB relay endpoint of the loopback test broker, speaking usb-v1 as the client side with
scripted devices: GET /api/v1/hosts/sessions/<id>/usb.

serve_usb(handler, options) takes over an http.server request handler whose request is the
WebSocket upgrade (Authorization: Host <43-character token>; 401 otherwise). It sends
"usb.ready" for the session of the path, and once the host answers "usb.status" "ready" it
attaches the scripted devices and answers every submit frame as those devices would. Everything
is appended to the log as JSON lines: {"event": "handshake"|"text"|"submit"|"unlink"|"closed", ...}.

The script (a JSON object, --usb-script in test_broker.py):
  "devices": list of "bulk" (vendor class, bulk OUT 0x01 and IN 0x81, echoes what was written,
             else a counting pattern) and "mouse" (the game mouse's 52 descriptor bytes);
             device numbers are 1, 2, ... in list order
  "limits": the usb.ready limits (defaults 262144, 1048576, 32, 4, 64)
  "sessionId": the id sent in usb.ready (default: the path's)
  "attachFirst": send the first usb.attach before usb.ready
  "holdLength": bulk IN submits of this length are never returned (until unlinked)
  "mouseReports": how many mouse polls are answered with a report (X +1 each); later ones are held
  "extra": raw texts to send after the attaches
  "extraFrames": binary messages (hexadecimal) to send after the extra texts
Binary frames (24-byte little-endian header, then payload) are built here with struct,
independently of the host. Uses Debian's python3-websockets (sans-I/O) and the standard library.
"""

import base64
import json
import re
import struct
import threading
import time

from websockets.connection import State
from websockets.server import ServerConnection

import test_broker_channel as channel

PATH = re.compile(r"^/api/v1/hosts/sessions/([A-Za-z0-9_-]{1,80})/usb$")
FRAME = struct.Struct("<BBBBIIi8s")
assert FRAME.size == 24
TOKEN_ALPHABET = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")

MOUSE = bytes.fromhex("120100020000004009120100000101020301"
                      "09022200010100a032" "090400000103000000" "092111010001224f00" "0705810307000" "1")


def bulk_device():
    device = bytes([18, 1, 0, 2, 0, 0, 0, 64, 0x09, 0x12, 0xB0, 0xB0, 0, 1, 1, 2, 3, 1])
    interface = bytes([9, 4, 0, 0, 2, 255, 0, 0, 0])
    endpoints = bytes([7, 5, 0x01, 2, 64, 0, 0]) + bytes([7, 5, 0x81, 2, 64, 0, 0])
    body = interface + endpoints
    config = bytes([9, 2, 9 + len(body), 0, 1, 1, 0, 0x80, 50]) + body
    return device + config


DESCRIPTORS = {"bulk": bulk_device(), "mouse": MOUSE}


class UsbOptions:
    def __init__(self, log_file=None, script=None):
        self.log_file = log_file
        self.script = script or {}
        self.lock = threading.Lock()

    def log(self, entry):
        if not self.log_file:
            return
        entry["time"] = time.time()
        with self.lock, open(self.log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")


class _Client:
    def __init__(self, sock, options, session_id):
        self.sock = sock
        self.options = options
        self.script = options.script
        self.session_id = session_id
        self.conn = ServerConnection(state=State.OPEN, max_size=None)
        self.write_lock = threading.Lock()
        self.devices = {}          # number -> kind
        self.echo = {}             # number -> bytearray written to the bulk device
        self.held = {}             # (number, frame id) -> submit header
        self.mouse_answered = 0

    def flush(self):
        for chunk in self.conn.data_to_send():
            if chunk:
                self.sock.sendall(chunk)

    def send_text(self, value):
        text = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
        with self.write_lock:
            self.conn.send_text(text.encode())
            self.flush()
        self.options.log({"event": "sent", "text": text[:300]})

    def send_frame(self, kind, device, endpoint, ttype, frame_id, length, status, payload=b""):
        with self.write_lock:
            self.conn.send_binary(FRAME.pack(kind, device, endpoint, ttype, frame_id, length, status, b"\0" * 8) + payload)
            self.flush()

    def attach_all(self):
        for number, kind in enumerate(self.script.get("devices", []), 1):
            self.devices[number] = kind
            self.send_text({"type": "usb.attach", "device": number, "speed": "full" if kind == "mouse" else "high",
                            "descriptors": base64.b64encode(DESCRIPTORS[kind]).decode()})
        for text in self.script.get("extra", []):
            self.send_text(text)
        for frame in self.script.get("extraFrames", []):
            with self.write_lock:
                self.conn.send_binary(bytes.fromhex(frame))
                self.flush()
            self.options.log({"event": "sentFrame", "bytes": len(frame) // 2})

    def ready(self):
        limits = {"maxUrbBytes": 262144, "windowBytes": 1048576, "maxInFlight": 32, "maxDevices": 4, "maxAttaches": 64}
        limits.update(self.script.get("limits", {}))
        if self.script.get("attachFirst"):
            self.attach_all()
        self.send_text({"type": "usb.ready", "sessionId": self.script.get("sessionId", self.session_id),
                        "protocol": "usb-v1", "limits": limits})

    def on_text(self, text):
        self.options.log({"event": "text", "text": text[:2000]})
        try:
            message = json.loads(text)
        except ValueError:
            return
        if message.get("type") == "usb.status" and message.get("state") == "ready" and not self.script.get("attachFirst"):
            self.attach_all()

    def on_binary(self, data):
        if len(data) < FRAME.size:
            return
        kind, device, endpoint, ttype, frame_id, length, status, setup = FRAME.unpack_from(data)
        payload = data[FRAME.size:]
        if kind == 3:
            self.options.log({"event": "unlink", "device": device, "id": frame_id, "target": length})
            self.send_frame(4, device, 0, 0, frame_id, length, -104)
            held = self.held.pop((device, length), None)
            if held is not None:
                self.send_frame(2, device, held[0], held[1], length, 0, -104)
            return
        if kind != 1:
            return
        self.options.log({"event": "submit", "device": device, "endpoint": endpoint, "type": ttype, "id": frame_id,
                          "length": length, "setup": setup.hex(), "payload": len(payload)})
        device_kind = self.devices.get(device)
        if device_kind == "mouse" and endpoint == 0x81:
            if self.mouse_answered < self.script.get("mouseReports", 0):
                self.mouse_answered += 1
                self.send_frame(2, device, endpoint, ttype, frame_id, 7, 0, bytes([0, 1, 0, 0, 0, 0, 0]))
            else:
                self.held[(device, frame_id)] = (endpoint, ttype)
            return
        if endpoint & 0x80 == 0:  # OUT
            self.echo.setdefault(device, bytearray()).extend(payload)
            self.send_frame(2, device, endpoint, ttype, frame_id, len(payload), 0)
            return
        if ttype != 0 and length == self.script.get("holdLength"):
            self.held[(device, frame_id)] = (endpoint, ttype)
            return
        if ttype == 0:
            # Control IN the host forwarded: a short answer of up to 4 bytes.
            answer = bytes([0xC0, 0xFF, 0xEE, 0x11])[:length]
            self.send_frame(2, device, endpoint, ttype, frame_id, len(answer), 0, answer)
            return
        buffered = self.echo.get(device)
        if buffered:
            answer = bytes(buffered[:length])
            del buffered[:length]
        else:
            answer = bytes((i * 7 + frame_id) & 0xFF for i in range(length))
        self.send_frame(2, device, endpoint, ttype, frame_id, len(answer), 0, answer)

    def serve(self):
        self.ready()

        def on_message(is_text, payload):
            if is_text:
                self.on_text(payload.decode("utf-8", "replace"))
            else:
                self.on_binary(payload)

        channel.receive_messages(self.sock, self.conn, self.write_lock, self.flush, on_message)
        self.options.log({"event": "closed"})


def matches(path):
    return PATH.match(path) is not None


def serve_usb(handler, options):
    session_id = PATH.match(handler.path).group(1)
    auth = handler.headers.get("Authorization") or ""
    token = auth[len("Host "):] if auth.startswith("Host ") else ""
    ok = len(token) == 43 and set(token) <= TOKEN_ALPHABET
    options.log({"event": "handshake", "ok": ok, "path": handler.path})
    if not ok:
        body = b'{"error":{"code":"unauthorized"}}'
        handler.send_response(401)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)
        return
    channel.accept_websocket(handler)
    _Client(handler.request, options, session_id).serve()
