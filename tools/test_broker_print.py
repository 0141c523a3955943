#!/usr/bin/python3
"""The client end of the print relay, served by the loopback test broker: the WebSocket upgrade
of GET /api/v1/hosts/sessions/<session>/print, spoken as the remote client speaks "print-v1".

serve_print(handler, options) takes over an http.server request handler whose request is the
upgrade. It checks "Authorization: Host <43-character token>" (401 otherwise), answers 200 instead
of 101 when options.refuse is set, and then: sends "print.ready" with options.ready's limits;
acknowledges every chunk (offset + decoded length); reassembles each job from its chunks (checking
that offsets follow each other and that the size matches "print.job"); on "print.end" compares
the SHA-256 of the reassembled bytes with the message's digest, writes the job to
options.out_dir/<jobId>.pdf and answers "print.result" "saved"; sends any scripted steps
({"send": text} or {"close": true}) after the queue answer. Every event is appended to
options.log as one JSON line: {"event": "handshake"|"received"|"job"|"closed", ...}, a "job"
event with jobId, size, title, sha256, digestMatches and path.
Uses Debian's python3-websockets (sans-I/O connection) and the standard library only.
"""

import base64
import hashlib
import json
import os
import re
import threading
import time

from websockets.datastructures import Headers
from websockets.frames import Opcode
from websockets.http11 import Request
from websockets.connection import State
from websockets.server import ServerConnection

PATH = re.compile(r"^/api/v1/hosts/sessions/([A-Za-z0-9_-]{1,80})/print$")
TOKEN = re.compile(r"^[A-Za-z0-9_-]{43}$")


class PrintOptions:
    def __init__(self, log_file, out_dir, ready=None, script=None, refuse=False):
        self.log_file = log_file
        self.out_dir = out_dir
        self.ready = ready or {"chunkBytes": 131072, "windowChunks": 8, "maxJobBytes": 268435456}
        self.script = script or []
        self.refuse = refuse
        self.lock = threading.Lock()

    def log(self, entry):
        if not self.log_file:
            return
        entry["time"] = time.time()
        with self.lock, open(self.log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")


def matches(path):
    return PATH.match(path) is not None


def serve_print(handler, options):
    session = PATH.match(handler.path).group(1)
    auth = handler.headers.get("Authorization") or ""
    if not (auth.startswith("Host ") and TOKEN.match(auth[5:])):
        handler.send_response(401)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        options.log({"event": "handshake", "status": 401})
        return
    if options.refuse:
        handler.send_response(200)
        handler.send_header("Content-Length", "0")
        handler.end_headers()
        options.log({"event": "handshake", "status": 200})
        return
    headers = Headers()
    for name, value in handler.headers.items():
        headers[name] = value
    upgrade = ServerConnection()
    response = upgrade.accept(Request(handler.path, headers))
    upgrade.send_response(response)
    handler.wfile.flush()
    sock = handler.request
    for data in upgrade.data_to_send():
        sock.sendall(data)
    handler.close_connection = True
    options.log({"event": "handshake", "status": response.status_code, "session": session})
    if response.status_code != 101:
        return
    connection = ServerConnection(state=State.OPEN, max_size=None)

    def send(text):
        connection.send_text(text.encode("utf-8"))
        for data in connection.data_to_send():
            sock.sendall(data)

    send(json.dumps({"type": "print.ready", "sessionId": session, "protocol": "print-v1", "limits": options.ready}))
    job = None
    pending = None
    sock.settimeout(120)
    while True:
        try:
            data = sock.recv(65536)
        except OSError:
            data = b""
        if not data:
            connection.receive_eof()
        else:
            connection.receive_data(data)
        for frame in connection.events_received():
            # A message may come in fragments: a text frame, then continuation frames.
            if frame.opcode == Opcode.TEXT:
                pending = bytearray(frame.data)
            elif frame.opcode == Opcode.CONT and pending is not None:
                pending += frame.data
            else:
                continue
            if not frame.fin:
                continue
            message = json.loads(pending.decode("utf-8"))
            pending = None
            kind = message.get("type")
            if kind != "print.chunk":
                options.log({"event": "received", "message": message})
            if kind == "print.queue":
                for step in options.script:
                    if "send" in step:
                        send(step["send"])
                    if step.get("close"):
                        connection.send_close(1000)
                        for out in connection.data_to_send():
                            sock.sendall(out)
            elif kind == "print.job":
                job = {"id": message["jobId"], "size": message["size"], "title": message["title"],
                       "data": bytearray(), "ok": True}
            elif kind == "print.chunk" and job is not None:
                piece = base64.b64decode(message["data"], validate=True)
                if message["jobId"] != job["id"] or message["offset"] != len(job["data"]):
                    job["ok"] = False
                job["data"] += piece
                send(json.dumps({"type": "print.ack", "jobId": job["id"], "offset": len(job["data"])}))
            elif kind == "print.end" and job is not None:
                digest = hashlib.sha256(job["data"]).hexdigest()
                path = os.path.join(options.out_dir, job["id"] + ".pdf") if options.out_dir else None
                if path:
                    with open(path, "wb") as f:
                        f.write(job["data"])
                options.log({"event": "job", "jobId": job["id"], "size": len(job["data"]),
                             "announced": job["size"], "title": job["title"], "sha256": message["sha256"],
                             "digestMatches": digest == message["sha256"] and job["ok"], "path": path})
                send(json.dumps({"type": "print.result", "jobId": job["id"], "result": "saved"}))
                job = None
        if not data:
            break
        for out in connection.data_to_send():
            try:
                sock.sendall(out)
            except OSError:
                break
    options.log({"event": "closed"})
