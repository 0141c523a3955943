#!/usr/bin/python3
"""A loopback stand-in for the broker's UDP media relay and the remote client behind it.

Relay side: binds a free 127.0.0.1 UDP port, checks the host's bind datagram (HMAC-SHA256 of
the grant's ticket over the bind label and the grant id), answers with the keyed
acknowledgement and sends keep-alive pings every 200 ms. Client side: runs its half of the
"udp.key" agreement (X25519, HKDF-SHA256), opens the host's sealed datagrams (AES-256-GCM with
a replay window), reassembles media fragments, answers heartbeats with feedback, and sends
retransmission, key frame and recovery requests. Datagrams from the host to the client can be
dropped, duplicated, reordered or delayed on command.

Standard output carries one JSON object per line: first {"event": "ready", "port": N}, then
events ("bound", "key", "keyed", "frame", "status", ...). Standard input takes one JSON command
per line (see Relay.command). The peer stops after --lifetime seconds or at the end of its input.
Where the host cannot give the peer pipes (Wine), --events and --commands name files instead; where
the host cannot run X25519 (Wine's bcrypt), --fixed-agreement names the secret its stand-in gives.
Standard library plus Debian's python3-cryptography only.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import queue
import random
import select
import socket
import struct
import sys
import threading
import time

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

import owned_children  # a peer whose owner cannot end it ends with it

BIND_LABEL = b"zorvane-udp-bind-v1"
ACK_LABEL = b"zorvane-udp-ack-v1"
KEY_LABEL = b"zorvane-udp-media-v1"
FRAGMENT_BYTES = 1157
SEQUENCE_MAX = (1 << 48) - 1
WINDOW = 2048

output_lock = threading.Lock()
output = sys.stdout


def emit(event, **values):
    values["event"] = event
    with output_lock:
        output.write(json.dumps(values) + "\n")
        output.flush()


def now_us():
    return time.monotonic_ns() // 1000


class Client:
    """The remote client: keys, sealed datagrams, reassembly and feedback."""

    def __init__(self, session_id, send, fixed_secret=None):
        self.session_id = session_id
        self.fixed_secret = fixed_secret  # stands in for the X25519 result where the host cannot agree
        self.send = send  # sends one plaintext message to the host, sealed
        self.private = None
        self.send_key = self.receive_key = None
        self.send_prefix = self.receive_prefix = None
        self.sequence = 1
        self.highest = 0
        self.seen = set()
        self.received = 0
        self.refused = 0
        self.muted = False
        self.complete_id = 0
        self.frames = {}  # (kind, id) -> {"count": n, "parts": {index: bytes}, "at": time}
        self.done = set()
        self.requested = {}  # (id, index) -> times asked
        self.heartbeat = None

    def key_message(self):
        self.private = X25519PrivateKey.generate()
        public = self.private.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.public = public
        return json.dumps({"type": "udp.key", "sessionId": self.session_id, "protocol": "udp-media-v1",
                           "publicKey": base64.b64encode(public).decode()}, separators=(",", ":"))

    def host_key(self, text):
        reply = json.loads(text)
        if reply.get("type") != "udp.key" or reply.get("protocol") != "udp-media-v1" or \
                reply.get("sessionId") != self.session_id:
            raise ValueError("unexpected key reply")
        host_public = base64.b64decode(reply["publicKey"], validate=True)
        shared = self.fixed_secret or self.private.exchange(X25519PublicKey.from_public_bytes(host_public))
        salt = hashlib.sha256(self.session_id.encode()).digest()
        okm = HKDF(algorithm=hashes.SHA256(), length=72, salt=salt,
                   info=KEY_LABEL + self.public + host_public).derive(shared)
        # The host receives with bytes 0-31 and 64-67, sends with 32-63 and 68-71.
        self.send_key, self.receive_key = AESGCM(okm[0:32]), AESGCM(okm[32:64])
        self.send_prefix, self.receive_prefix = okm[64:68], okm[68:72]

    def seal(self, plaintext):
        header = b"\x03" + b"\x00" * 8 + self.sequence.to_bytes(8, "big")
        sealed = self.send_key.encrypt(self.send_prefix + header[9:17], plaintext, header)
        self.sequence += 1
        return header + sealed

    def open(self, datagram):
        if self.receive_key is None or not 34 <= len(datagram) <= 1200 or datagram[0] != 3:
            return None
        sequence = int.from_bytes(datagram[9:17], "big")
        if not 1 <= sequence <= SEQUENCE_MAX:
            return None
        if sequence <= self.highest and (self.highest - sequence >= WINDOW or sequence in self.seen):
            return None
        try:
            plaintext = self.receive_key.decrypt(self.receive_prefix + datagram[9:17], datagram[17:], datagram[:17])
        except Exception:
            self.refused += 1
            return None
        self.highest = max(self.highest, sequence)
        self.seen.add(sequence)
        self.seen = {s for s in self.seen if self.highest - s < WINDOW} if len(self.seen) > 4 * WINDOW else self.seen
        self.received += 1
        return plaintext

    def lost(self):
        return max(0, self.highest - self.received)

    def on_datagram(self, datagram):
        plaintext = self.open(datagram)
        if plaintext is None or len(plaintext) < 2:
            return
        if plaintext[0] == 5 and plaintext[1] == 0 and len(plaintext) == 26:
            last_complete, sent_at, token, srtt = struct.unpack(">IQQI", plaintext[2:26])
            self.heartbeat = (sent_at, token, now_us())
            self.feedback()
            self.request_missing(last_complete)
        elif plaintext[0] == 1 and len(plaintext) >= 10:
            kind = plaintext[1]
            frame_id, index, count = struct.unpack(">IHH", plaintext[2:10])
            self.on_fragment(kind, frame_id, index, count, plaintext[10:])

    def on_fragment(self, kind, frame_id, index, count, payload):
        audio = kind == 1
        key = ("audio" if audio else "video", frame_id)
        if key in self.done or count == 0 or index >= count:
            return
        frame = self.frames.setdefault(key, {"count": count, "parts": {}, "kind": kind})
        frame["parts"][index] = payload
        frame["at"] = now_us()
        if len(frame["parts"]) < frame["count"]:
            return
        data = b"".join(frame["parts"][i] for i in range(frame["count"]))
        del self.frames[key]
        self.done.add(key)
        if not audio:
            self.complete_id = max(self.complete_id, frame_id)
            # An older frame still missing parts after a newer one completed: ask for them.
            self.request_missing(frame_id - 1)
        emit("frame", kind=key[0], id=frame_id, size=len(data), sha256=hashlib.sha256(data).hexdigest(),
             recovery=kind == 2)

    def request_missing(self, up_to):
        entries = []
        for (kind, frame_id), frame in sorted(self.frames.items()):
            if kind != "video" or frame_id > up_to:
                continue
            for index in range(frame["count"]):
                if index in frame["parts"] or self.requested.get((frame_id, index), 0) >= 8:
                    continue
                self.requested[(frame_id, index)] = self.requested.get((frame_id, index), 0) + 1
                entries.append((frame_id, index, 1))
                if len(entries) == 64:
                    break
            if len(entries) == 64:
                break
        if entries:
            self.retransmit(entries)

    def retransmit(self, entries):
        message = bytes([3, len(entries)]) + b"".join(struct.pack(">IHH", *e) for e in entries)
        self.send(message)

    def feedback(self):
        if self.muted or self.heartbeat is None or self.send_key is None:
            return
        sent_at, token, received_at = self.heartbeat
        held = min(now_us() - received_at, 0xFFFFFFFF)
        message = struct.pack(">BBIIIQIQ", 2, 0, self.complete_id, self.received & 0xFFFFFFFF,
                              self.lost() & 0xFFFFFFFF, sent_at, held, token)
        self.send(message)


class Relay:
    def __init__(self, ticket, grant_id, session_id, lifetime, fixed_secret=None, commands_file=None):
        self.ticket = ticket
        self.grant_id = grant_id
        self.deadline = time.monotonic() + lifetime
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.socket.setblocking(False)
        self.host = None
        self.next_ping = 0
        self.pongs = 0
        self.binds = 0
        self.bad_binds = 0
        self.ignore_binds = False
        self.impair = {"drop": 0.0, "duplicate": 0.0, "reorder": 0.0, "delayMs": 0}
        self.held = None  # a datagram held back to be reordered
        self.delayed = []  # (due time, datagram)
        self.random = random.Random(20)
        self.client = Client(session_id, self.to_host, fixed_secret)
        self.commands = queue.Queue()
        self.commands_file = commands_file

    def tag(self, label):
        return hmac.new(self.ticket, label + self.grant_id, hashlib.sha256).digest()

    def to_host(self, plaintext):
        if self.host is not None:
            self.socket.sendto(self.client.seal(plaintext), self.host)

    def on_host_datagram(self, datagram, address):
        if len(datagram) == 41 and datagram[0] == 1:
            expected = b"\x01" + self.grant_id + self.tag(BIND_LABEL)
            if not hmac.compare_digest(datagram, expected):
                self.bad_binds += 1
                emit("badBind")
                return
            self.binds += 1
            if self.ignore_binds:
                return
            if self.host is None:
                emit("bound")
            self.host = address
            self.socket.sendto(b"\x02" + self.grant_id + self.tag(ACK_LABEL), address)
            return
        if address != self.host:
            return
        if len(datagram) == 25 and datagram[0] == 3 and datagram[9] == 2:
            self.pongs += 1
            return
        if len(datagram) >= 34 and datagram[0] == 3:
            self.forward(datagram)

    def forward(self, datagram):
        """The relay's road to the client, with the impairments asked for."""
        if self.random.random() < self.impair["drop"]:
            return
        copies = 2 if self.random.random() < self.impair["duplicate"] else 1
        for _ in range(copies):
            if self.held is None and self.random.random() < self.impair["reorder"]:
                self.held = datagram
                continue
            self.deliver(datagram)
            if self.held is not None:
                held, self.held = self.held, None
                self.deliver(held)

    def deliver(self, datagram):
        if self.impair["delayMs"] > 0:
            self.delayed.append((time.monotonic() + self.impair["delayMs"] / 1000.0, datagram))
        else:
            self.client.on_datagram(datagram)

    def ping(self):
        if self.host is None or time.monotonic() < self.next_ping:
            return
        self.next_ping = time.monotonic() + 0.2
        self.socket.sendto(b"\x03" + os.urandom(8) + b"\x01\x00\x00\x00" + os.urandom(12), self.host)

    def command(self, c):
        name = c.get("cmd")
        client = self.client
        if name == "key":
            emit("key", message=client.key_message())
        elif name == "hostKey":
            client.host_key(c["text"])
            emit("keyed")
        elif name == "mute":
            client.muted = bool(c.get("on", True))
        elif name == "impair":
            for k in self.impair:
                self.impair[k] = c.get(k, 0)
        elif name == "ignoreBinds":
            self.ignore_binds = bool(c.get("on", True))
        elif name == "keyframe":
            client.send(struct.pack(">BBH", 4, 0, c.get("epoch", 0)))
        elif name == "recover":
            client.send(struct.pack(">BBHIQ", 6, 0, c.get("epoch", 0), 0, c["pts"]))
        elif name == "retransmit":
            client.retransmit([tuple(e) for e in c["entries"]])
        elif name == "status":
            emit("status", binds=self.binds, badBinds=self.bad_binds, pongs=self.pongs, received=client.received,
                 lost=client.lost(), refused=client.refused, completeId=client.complete_id)
        elif name == "quit":
            return False
        return True

    def run(self):
        emit("ready", port=self.socket.getsockname()[1])
        reader = self.follow_commands_file if self.commands_file else self.read_commands
        threading.Thread(target=reader, daemon=True).start()
        while time.monotonic() < self.deadline:
            readable, _, _ = select.select([self.socket], [], [], 0.005)
            if readable:
                for _ in range(256):
                    try:
                        datagram, address = self.socket.recvfrom(2048)
                    except BlockingIOError:
                        break
                    self.on_host_datagram(datagram, address)
            now = time.monotonic()
            due = [d for d in self.delayed if d[0] <= now]
            self.delayed = [d for d in self.delayed if d[0] > now]
            for _, datagram in due:
                self.client.on_datagram(datagram)
            self.ping()
            while not self.commands.empty():
                c = self.commands.get()
                if c is None or not self.command(c):
                    return

    def read_commands(self):
        for line in sys.stdin:
            line = line.strip()
            if line:
                self.commands.put(json.loads(line))
        self.commands.put(None)

    def follow_commands_file(self):
        """Commands appended to a file, for a host that cannot hand the peer a pipe (Wine)."""
        position = 0
        pending = ""
        while True:
            try:
                with open(self.commands_file, encoding="utf-8") as f:
                    f.seek(position)
                    pending += f.read()
                    position = f.tell()
            except FileNotFoundError:
                pass
            while "\n" in pending:
                line, pending = pending.split("\n", 1)
                if line.strip():
                    self.commands.put(json.loads(line))
            time.sleep(0.01)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ticket", required=True, help="the grant's ticket, standard Base64 of 32 bytes")
    parser.add_argument("--id", required=True, help="the grant id, standard Base64 of 8 bytes")
    parser.add_argument("--session", required=True, help="the stream session id")
    parser.add_argument("--lifetime", type=float, default=120.0)
    parser.add_argument("--events", help="append events to this file instead of standard output")
    parser.add_argument("--commands", help="follow commands appended to this file instead of standard input")
    parser.add_argument("--fixed-agreement", help="hex of the shared secret the host's stand-in agreement gives")
    parser.add_argument("--owner-pid", type=int, help="end with this process (a Windows test under Wine)")
    parser.add_argument("--owner-folder", help="end once this folder (of that test) is gone")
    args = parser.parse_args()
    if args.owner_pid or args.owner_folder:
        owned_children.end_with_owner(args.owner_pid, args.owner_folder)
    global output
    if args.events:
        output = open(args.events, "a", encoding="utf-8")
    fixed = bytes.fromhex(args.fixed_agreement) if args.fixed_agreement else None
    ticket = base64.b64decode(args.ticket, validate=True)
    grant_id = base64.b64decode(args.id, validate=True)
    if len(ticket) != 32 or len(grant_id) != 8:
        parser.error("a ticket of 32 bytes and an id of 8 bytes")
    Relay(ticket, grant_id, args.session, args.lifetime, fixed, args.commands).run()


if __name__ == "__main__":
    main()
