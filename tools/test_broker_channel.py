#!/usr/bin/python3
"""The host channel endpoint of the loopback test broker: GET /api/v1/hosts/channel.

serve_channel(handler, options) takes over an http.server request handler whose request is the
WebSocket upgrade: it checks the handshake headers (Authorization: Host <43-character token>, the
newest issued one once an enrolment issued any, X-Zorvane-Host-Protocol: capabilities-v1; 401
otherwise), acknowledges every "host.capabilities" and "host.heartbeat", runs the scripted steps
after the first capabilities acknowledgement, and appends what happened to the log as JSON lines
({"event": "handshake"|"received"|"sent"|"closed", ...}). test_broker.py can route the path here;
run on its own this file is a small broker with only /healthz and the channel, plain HTTP on
127.0.0.1, that stops after --lifetime seconds.

Script steps (a JSON list): {"send": "<text>"}, {"sendJson": <value>} (the value as a compact JSON
text), {"sendPadded": N} (a text of exactly N bytes),
{"binary": "<text>"}, {"close": code}, {"closeThenReset": code} (the close, and once the host
answers it or goes away, a reset instead of an orderly end of TCP or TLS), {"sleep": seconds},
{"silent": true} (stop acknowledging), {"flood": N} (texts of N bytes through a small send
buffer, about 250 a second, until the connection ends or 30 s pass; logged once as "flooding"),
{"waitBinary": N} (until this connection has brought N binary messages, at most 30 s),
{"once": <step>} (the step on the first connection that reaches it, nothing on later ones),
{"inputs": {"sessionId": S, "count": N, "interval": seconds}} (N sampled pointer inputs of the
session, "sample" 1 to N, one each interval). With --read-rate B the broker reads what the host
sends at B bytes a second through a small receive buffer: a link slower than the host's stream. The
"closed" event says with "peerReset" whether the host ended TCP with a reset. With --answer-resume
every "host.session.resume" that names sessions is answered with one "host.session.resumed" each,
as a broker that takes the resume back does.
With --stdin (--channel-stdin in test_broker.py) more steps arrive on standard input,
one JSON step or list of steps a line, and run on the current connection after its script, so
that a test can act on what it sees. Binary messages from the host are logged with their size and
their first 16 bytes in hex ("head").
Uses Debian's python3-websockets (sans-I/O connection) and the standard library only.
"""

import argparse
import json
import os
import queue
import socket
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from websockets.datastructures import Headers
from websockets.exceptions import InvalidState
from websockets.frames import Opcode
from websockets.http11 import Request
from websockets.connection import State
from websockets.server import ServerConnection

import owned_children  # a peer whose owner cannot end it ends with it

CHANNEL_PATH = "/api/v1/hosts/channel"
TOKEN_ALPHABET = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")


class ChannelOptions:
    def __init__(self, log_file=None, script=None, accept=True, extra_ack=None, quiet=False, media_dir=None,
                 answer_resume=False, read_rate=0):
        self.log_file = log_file
        self.read_rate = read_rate  # bytes a second the broker reads at; 0 unthrottled
        self.answer_resume = answer_resume
        self.once_done = set()  # ids of the "once" steps that ran
        self.media_dir = media_dir
        self.quiet = quiet
        self.script = script or []
        self.accept = accept
        self.extra_ack = extra_ack or {}
        self.lock = threading.Lock()
        self.commands = None  # a queue.Queue of steps once read_commands runs
        self.required_token = None  # when set, the only token the upgrade accepts

    def follow_commands(self, path):
        """Feeds steps from the lines appended to the file at `path`, from its start, as it grows
        (the file may not exist yet)."""
        def lines():
            offset, pending = 0, b""
            while True:
                try:
                    with open(path, "rb") as f:
                        f.seek(offset)
                        data = f.read()
                except OSError:
                    data = b""
                offset += len(data)
                pending += data
                *whole, pending = pending.split(b"\n")
                for line in whole:
                    yield line.decode("utf-8", "replace")
                if not data:
                    time.sleep(0.1)
        self.read_commands(lines())

    def read_commands(self, stream):
        """Feeds steps from `stream` (one JSON step or list a line) to the current connection."""
        self.commands = queue.Queue()

        def reader():
            for line in stream:
                line = line.strip()
                if not line:
                    continue
                try:
                    steps = json.loads(line)
                except ValueError:
                    self.log({"event": "bad-command", "text": line[:200]})
                    continue
                for step in steps if isinstance(steps, list) else [steps]:
                    self.commands.put(step)

        threading.Thread(target=reader, daemon=True).start()

    def save_media(self, payload):
        """Keeps a media frame as the client would read it: its 12-byte header (kind, flags,
        epoch u16 LE, timestamp u64 LE) into media.jsonl, a video payload appended to video.h264,
        a whole audio frame appended to audio.frames after its length (u32 LE)."""
        if not self.media_dir or len(payload) < 12:
            return
        kind, flags = payload[0], payload[1]
        epoch = int.from_bytes(payload[2:4], "little")
        pts = int.from_bytes(payload[4:12], "little")
        with self.lock:
            with open(os.path.join(self.media_dir, "media.jsonl"), "a") as f:
                f.write(json.dumps({"kind": kind, "flags": flags, "epoch": epoch, "pts": pts,
                                    "bytes": len(payload) - 12, "time": time.time()}) + "\n")
            if kind == 1:
                with open(os.path.join(self.media_dir, "video.h264"), "ab") as f:
                    f.write(payload[12:])
            elif kind == 2:
                with open(os.path.join(self.media_dir, "audio.frames"), "ab") as f:
                    f.write(len(payload).to_bytes(4, "little") + payload)

    def log(self, entry):
        if not self.log_file:
            return
        entry["time"] = time.time()
        with self.lock, open(self.log_file, "a") as f:
            f.write(json.dumps(entry) + "\n")


def _valid_headers(headers, options):
    auth = headers.get("Authorization") or ""
    token = auth[len("Host "):] if auth.startswith("Host ") else ""
    return (len(token) == 43 and set(token) <= TOKEN_ALPHABET and
            options.required_token in (None, token) and
            headers.get("X-Zorvane-Host-Protocol") == "capabilities-v1")


class _Session:
    def __init__(self, sock, options):
        self.sock = sock
        self.options = options
        self.conn = ServerConnection(state=State.OPEN, max_size=None)
        self.write_lock = threading.Lock()
        self.silent = False
        self.acknowledged = threading.Event()
        self.closed = False
        self.reset = False
        self.peer_reset = False
        self.binary_count = 0
        self.binary_seen = threading.Condition()

    def flush(self):
        data = self.conn.data_to_send()
        for chunk in data:
            if chunk:
                self.sock.sendall(chunk)

    def send_text(self, text):
        with self.write_lock:
            self.conn.send_text(text.encode())
            self.flush()
        self.options.log({"event": "sent", "text": text[:200], "bytes": len(text.encode())})

    def run_step(self, step):
        if "once" in step:
            with self.options.lock:
                first = id(step) not in self.options.once_done
                self.options.once_done.add(id(step))
            if first:
                self.run_step(step["once"])
        elif "waitBinary" in step:
            with self.binary_seen:
                self.binary_seen.wait_for(lambda: self.closed or self.binary_count >= step["waitBinary"], 30)
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "inputs" in step:
            plan = step["inputs"]
            for sample in range(1, int(plan["count"]) + 1):
                if self.closed:
                    return
                self.send_text(json.dumps({"type": "input", "sessionId": plan["sessionId"], "event": "move",
                                           "x": 0.5, "y": 0.5, "sample": sample}, separators=(",", ":")))
                time.sleep(float(plan["interval"]))
        elif "send" in step:
            self.send_text(step["send"])
        elif "sendJson" in step:
            self.send_text(json.dumps(step["sendJson"], separators=(",", ":")))
        elif "sendPadded" in step:
            head = '{"type":"test.padding","pad":"'
            size = step["sendPadded"]
            self.send_text(head + "a" * (size - len(head) - 2) + '"}')
        elif "binary" in step:
            with self.write_lock:
                self.conn.send_binary(step["binary"].encode())
                self.flush()
            self.options.log({"event": "sent", "binary": len(step["binary"])})
        elif "close" in step:
            with self.write_lock:
                self.conn.send_close(step["close"], "")
                self.flush()
            self.options.log({"event": "sent", "close": step["close"]})
        elif "closeThenReset" in step:
            with self.write_lock:
                self.reset = True
                self.conn.send_close(step["closeThenReset"], "")
                self.flush()
            self.options.log({"event": "sent", "close": step["closeThenReset"], "reset": True})
        elif "flood" in step:
            self.flood(step["flood"])
        elif step.get("silent"):
            self.silent = True
            self.options.log({"event": "silent"})

    def flood(self, size):
        # A small send buffer keeps the broker writing for as long as the host reads.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 16384)
        head = '{"type":"test.padding","pad":"'
        text = (head + "f" * (size - len(head) - 2) + '"}').encode()
        logged = False
        until = time.monotonic() + 30
        while not self.closed and time.monotonic() < until:
            try:
                with self.write_lock:
                    self.conn.send_text(text)
                    self.flush()
            except ConnectionResetError:
                self.peer_reset = True
                break
            except Exception:
                break
            # Paced at about 1 MB a second: until this broker sees the host's close (late, on a
            # busy machine) it sends no more than the host drains after its close (1 MiB or 1 s).
            time.sleep(0.004)
            if not logged:
                self.options.log({"event": "flooding", "bytes": size})
                logged = True

    def run_script(self):
        if not self.acknowledged.wait(30):
            return
        try:
            for step in self.options.script:
                if self.closed:
                    return
                self.run_step(step)
            while self.options.commands is not None and not self.closed:
                try:
                    step = self.options.commands.get(timeout=0.2)
                except queue.Empty:
                    continue
                if self.closed:
                    # Taken while this connection ended: the step is the next connection's.
                    self.options.commands.put(step)
                    return
                self.run_step(step)
        except (OSError, InvalidState):
            # The connection ended under the step.
            pass

    def on_text(self, text):
        try:
            message = json.loads(text)
        except ValueError:
            message = {}
        kind = message.get("type") if isinstance(message, dict) else None
        if self.options.quiet and kind == "bench.control":
            return
        # Long texts are cut for the log, except a diagnostics report (at most 6144 bytes), which
        # tests read whole.
        logged = text if kind == "host.diagnostics" else text[:2000]
        self.options.log({"event": "received", "type": kind, "bytes": len(text.encode()), "text": logged})
        if self.silent:
            return
        if kind == "host.capabilities":
            ack = {"type": "host.capabilities.ack", "accepted": self.options.accept}
            ack.update(self.options.extra_ack)
            self.send_text(json.dumps(ack, separators=(",", ":")))
            self.acknowledged.set()
        elif kind == "host.heartbeat":
            self.send_text('{"type":"host.heartbeat.ack"}')
        elif kind == "host.session.resume" and self.options.answer_resume:
            sessions = message.get("sessions")
            for session in sessions if isinstance(sessions, list) else []:
                self.send_text(json.dumps({"type": "host.session.resumed", "sessionId": session},
                                          separators=(",", ":")))

    def serve(self):
        threading.Thread(target=self.run_script, daemon=True).start()
        parts = []
        first_opcode = None
        read_since = time.monotonic()
        read_total = 0
        while True:
            size = 65536
            if self.options.read_rate:
                # The link's pace: the next read waits until the bytes read so far were due.
                due = read_since + read_total / self.options.read_rate
                if due > time.monotonic():
                    time.sleep(due - time.monotonic())
                size = 4096
            try:
                data = self.sock.recv(size)
                read_total += len(data)
            except ConnectionResetError:
                self.peer_reset = True
                data = b""
            except OSError:
                data = b""
            with self.write_lock:
                if data:
                    self.conn.receive_data(data)
                else:
                    self.conn.receive_eof()
                events = self.conn.events_received()
                try:
                    self.flush()
                except OSError:
                    pass
            closing = any(frame.opcode == Opcode.CLOSE for frame in events)
            for frame in events:
                if frame.opcode in (Opcode.TEXT, Opcode.CONT, Opcode.BINARY):
                    # A fragmented message's kind is its first frame's; the rest are CONT.
                    if not parts:
                        first_opcode = frame.opcode
                    parts.append(frame.data)
                    if frame.fin:
                        payload = b"".join(parts)
                        parts = []
                        if first_opcode == Opcode.BINARY:
                            with self.binary_seen:
                                self.binary_count += 1
                                self.binary_seen.notify_all()
                            self.options.save_media(payload)
                            if not self.options.quiet:
                                self.options.log({"event": "received", "binary": len(payload),
                                                  "head": payload[:16].hex()})
                        else:
                            self.on_text(payload.decode("utf-8", "replace"))
            if not data or closing or self.conn.state.name == "CLOSED":
                # The close handshake is done (or the host went away): the server ends TCP.
                try:
                    if self.reset:
                        # Closing with a linger of 0 s resets the connection.
                        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                        self.sock.close()
                    else:
                        self.sock.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                self.options.log({"event": "closed", "code": self.conn.close_code, "peerReset": self.peer_reset})
                with self.binary_seen:
                    self.closed = True
                    self.binary_seen.notify_all()
                return


def receive_messages(sock, conn, write_lock, flush, on_message, buffer_size=262144):
    """Reads frames from a served WebSocket until the peer closes or goes away, handing each whole
    message to on_message(is_text, payload); control frames are answered through flush (under
    write_lock). The socket is shut down at the end."""
    parts = []
    first = None
    while True:
        try:
            data = sock.recv(buffer_size)
        except OSError:
            data = b""
        with write_lock:
            if data:
                conn.receive_data(data)
            else:
                conn.receive_eof()
            events = conn.events_received()
            try:
                flush()
            except OSError:
                pass
        for frame in events:
            if frame.opcode in (Opcode.TEXT, Opcode.CONT, Opcode.BINARY):
                if not parts:
                    first = frame.opcode
                parts.append(frame.data)
                if frame.fin:
                    payload = b"".join(parts)
                    parts = []
                    on_message(first != Opcode.BINARY, payload)
        if not data or any(f.opcode == Opcode.CLOSE for f in events):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return


def accept_websocket(handler):
    """Answers the handler's upgrade request (101) on its socket, which then carries frames."""
    headers = Headers()
    for name, value in handler.headers.items():
        headers[name] = value
    upgrade = ServerConnection()
    upgrade.send_response(upgrade.accept(Request(handler.path, headers)))
    handler.wfile.flush()
    for chunk in upgrade.data_to_send():
        handler.request.sendall(chunk)
    handler.close_connection = True


def serve_channel(handler, options):
    """Serves one host channel connection on the handler's socket until it ends."""
    ok = _valid_headers(handler.headers, options)
    options.log({"event": "handshake", "ok": ok,
                 "protocol": handler.headers.get("X-Zorvane-Host-Protocol"),
                 "authorization": (handler.headers.get("Authorization") or "")[:5]})
    if not ok:
        body = b'{"error":{"code":"unauthorized"}}'
        handler.send_response(401)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)
        return
    accept_websocket(handler)
    _Session(handler.request, options).serve()


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Small messages each way: without this each one waits for the host's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        if self.path == CHANNEL_PATH:
            serve_channel(self, self.server.channel_options)
            return
        if self.path == "/healthz":
            body = json.dumps({"service": "zorvane-broker", "status": "ok", "authentication": "id-password",
                               "media": "relay-v1", "version": "9.8.7"}).encode()
            self.send_response(200)
        else:
            body = b'{"error":{"code":"not_found"}}'
            self.send_response(404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--log", help="append one JSON line per channel event here")
    parser.add_argument("--script", default="[]", help="JSON list of steps after the first acknowledgement")
    parser.add_argument("--refuse", action="store_true", help='acknowledge capabilities with "accepted": false')
    parser.add_argument("--ack", default="{}", help="extra members of the capabilities acknowledgement (JSON)")
    parser.add_argument("--quiet", action="store_true", help="log no load-test traffic (bench.control, binary)")
    parser.add_argument("--stdin", action="store_true", help="read more steps from standard input")
    parser.add_argument("--answer-resume", action="store_true",
                        help='answer "host.session.resume" with "host.session.resumed" for each session')
    parser.add_argument("--read-rate", type=float, default=0,
                        help="read what the host sends at this many bytes a second (a slow link)")
    parser.add_argument("--lifetime", type=float, default=60.0, help="seconds before stopping")
    parser.add_argument("--port-file", help="also write the first line here (for callers that cannot read our output)")
    parser.add_argument("--owner-pid", type=int, help="end with this process (a Windows test under Wine)")
    parser.add_argument("--owner-folder", help="end once this folder (of that test) is gone")
    args = parser.parse_args()
    if args.owner_pid or args.owner_folder:
        owned_children.end_with_owner(args.owner_pid, args.owner_folder)
    server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
    server.daemon_threads = True
    if args.read_rate:
        # Accepted connections take the listener's receive buffer: a window of a few kilobytes,
        # so that what the broker has not read stays with the host, as on a slow link.
        server.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
    server.channel_options = ChannelOptions(args.log, json.loads(args.script), not args.refuse, json.loads(args.ack),
                                           args.quiet, answer_resume=args.answer_resume, read_rate=args.read_rate)
    if args.stdin:
        server.channel_options.read_commands(sys.stdin)
    port = server.server_address[1]
    timer = threading.Timer(args.lifetime, server.shutdown)
    timer.daemon = True
    timer.start()
    first = json.dumps({"port": port, "origin": "http://127.0.0.1:%d" % port})
    if args.port_file:
        with open(args.port_file + ".tmp", "w") as out:
            out.write(first + "\n")
        os.replace(args.port_file + ".tmp", args.port_file)
    print(first, flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
