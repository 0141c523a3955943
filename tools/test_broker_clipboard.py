#!/usr/bin/python3
"""The clipboard relay endpoint of the loopback test broker, speaking the clipboard protocol as
the client side: GET /api/v1/hosts/sessions/<id>/clipboard.

serve_clipboard(handler, options) takes over an http.server request handler whose request is the
WebSocket upgrade (Authorization: Host <43-character token>; 401 otherwise). Each connection is a
"run"; the handshake is logged with every X-Zorvane-Clipboard-* header in the order received.

The script (a JSON object, --clipboard-script in test_broker.py):
  "status":  a list of HTTP statuses for the first runs' upgrades (101 accepts; default accept)
  "ready":   members merged into the "clipboard.ready" sent when a run opens (sessionId: the
             path's); {"skip": true} sends none
  "watch":   a "clipboard.watch" object to send after "clipboard.ready" (sessionId added)
  "onOpen":  steps run when each run opens (see steps below)
With --clipboard-stdin more steps arrive on standard input, one JSON step or list a line, for the
current connection. Steps run in order on a thread of their own while the connection reads what
the host sends, as a client does: a step that starts a transfer ("read", "pull", "pullAll",
"push", "offer") ends only when the host has answered it (or after 60 s without an answer), so
the next step never finds the transfer slot still held.

Steps: {"repeat": N, "steps": [...]} (the steps N times, "{i}" in their texts replaced by 0, 1, ...
N-1: a long use in one connection), {"send": text}, {"sendPadded": N} (a "clipboard.padding" text of exactly N bytes),
{"binary": text}, {"close": code, "reason": text}, {"sleep": seconds},
{"read": {...members of clipboard.read...}, "mode": "lockstep"|"window"} (a read is received,
checked and completed; an offer is completed at once and its entries collected),
{"pull": {"offerId": R, "index": I, "offset": O, "requestId": "pullc-N"}},
{"pullAll": {"offerId": R, "first": N}} (every byte-carrying item of a received offer, one after
the other, with ids pullc-N, pullc-N+1, ...; one "pulledItem" event each, then "pulledAll").

The client's own content, as a copy on the client would send it:
{"push": {"requestId": R, "format": F, ...}} pushes content: "clipboard.begin", the chunks of each
item (46080 bytes at most) and its "clipboard.item.end" with the SHA-256, within the send window
of 32 units and 1048576 bytes that the host's acknowledgements open, then "clipboard.commit"; logs
"pushed" with the host's answer (and "largestOutstanding", the most units unacknowledged; a read's
"transfer" and a push's "pushed" carry the step's start as "startedAt"). With
"window": false it ignores the window: every chunk of an item at once, waiting only for the
item's acknowledgement. With
"pullBeforeCommit": {...members of "pull"} it pulls that before the commit and waits for the end.
{"offer": {"requestId": R, "format": F, ...}} offers content: "clipboard.offer" (and for a tree its
"clipboard.entries"), "clipboard.complete" after "clipboard.applied"; the host's "clipboard.pull"
requests are answered from the content, each logged as "served" with the SHA-256 sent.
Content by format: "text": {"text": T}; "richtext": {"items": [{"kind", "text"}]}, kinds "text",
then "html" and "rtf", where the "html" item's text is a whole CF_HTML document (the "HTML Format"
clipboard bytes: the Version and offset header, then the HTML with its fragment), not bare HTML,
which the host refuses; "image": {"png": base64, "width", "height"}; "files": {"files": [{"name",
"file": local path}]}; "tree": {"root": a local folder, walked in name order, directories before
their contents}.

Every chunk is checked as the host must send it: canonical base64 of at most 46080 bytes (32768
without the rich formats), offsets without gaps, and the item's SHA-256 at its end. Results are
logged as JSON lines: {"event": "handshake"|"open"|"text"|"transfer"|"offer"|"pulled"|"error"|
"closed", ...}. Uses Debian's python3-websockets (sans-I/O) and the standard library.
"""

import base64
import hashlib
import json
import queue
import re
import threading
import time

from websockets.connection import State
from websockets.server import ServerConnection

import test_broker_channel as channel

PATH = re.compile(r"^/api/v1/hosts/sessions/([A-Za-z0-9_-]{1,80})/clipboard$")
TOKEN_ALPHABET = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_")
SCALE_LIMITS = {"scaleProfile": 1, "limitsProfile": 2, "formatsProfile": 2, "pullProfile": 1, "maxOffers": 2,
                "chunkBytes": 46080, "windowUnits": 32, "windowBytes": 1048576, "maxFiles": 200000,
                "maxFileBytes": 9007199254740991, "maxTotalBytes": 9007199254740991, "maxTextBytes": 67108864,
                "maxTextUnits": 67108864, "maxEntries": 200000, "maxDepth": 512, "maxPathChars": 1024,
                "maxRichBytes": 67108864}
ALL_ALLOWED = {"textToLocal": True, "filesToLocal": True, "textToRemote": True, "filesToRemote": True}


class ClipboardOptions(channel.ChannelOptions):
    def __init__(self, log_file=None, script=None):
        super().__init__(log_file)
        self.script = script or {}
        self.runs = 0
        self.current = None


class _Transfer:
    """One send of the host being received: a read, or one pull."""

    def __init__(self, request_id, mode, pull=None):
        self.request_id = request_id
        self.mode = mode
        self.pull = pull
        self.format = None
        self.announced = None
        self.items = {}      # index -> bytearray
        self.digests = {}    # index -> (host digest, own digest)
        self.entries = []
        self.entry_starts = []
        self.unacked = {}    # index -> end offset of the last chunk not yet acknowledged
        self.counts = {}     # index -> chunks since the last acknowledgement
        self.chunk_limit = 46080
        self.sizes = {}      # index -> expected size (from the announcement), when known
        self.chunks = {}     # index -> sizes of its chunks
        self.failure = None
        self.done = threading.Event()  # set when the transfer ended, the host's answer included
        self.started = time.time()


class _Client:
    def __init__(self, sock, options, session_id, run):
        self.sock = sock
        self.options = options
        self.script = options.script
        self.session_id = session_id
        self.run = run
        self.conn = ServerConnection(state=State.OPEN, max_size=None)
        self.write_lock = threading.Lock()
        self.transfers = {}
        self.offers = {}
        self.rich = True
        self.closed = False
        self.outgoing = {}   # request id -> the client's own content being pushed or offered

    # ---- sending ----

    def flush(self):
        for chunk in self.conn.data_to_send():
            if chunk:
                self.sock.sendall(chunk)

    def send(self, value):
        text = value if isinstance(value, str) else json.dumps(value, separators=(",", ":"))
        with self.write_lock:
            if self.closed:
                return
            self.conn.send_text(text.encode())
            self.flush()
        self.options.log({"event": "sent", "run": self.run, "text": text[:300]})

    def run_step(self, step):
        if "repeat" in step:
            for i in range(step["repeat"]):
                for inner in step.get("steps", []):
                    if self.closed:
                        return
                    self.run_step(json.loads(json.dumps(inner).replace("{i}", str(i))))
        elif "sleep" in step:
            time.sleep(step["sleep"])
        elif "send" in step:
            self.send(step["send"])
        elif "sendPadded" in step:
            head = '{"type":"clipboard.padding","pad":"'
            self.send(head + "a" * (step["sendPadded"] - len(head) - 2) + '"}')
        elif "binary" in step:
            with self.write_lock:
                self.conn.send_binary(step["binary"].encode())
                self.flush()
        elif "close" in step:
            with self.write_lock:
                self.conn.send_close(step["close"], step.get("reason", ""))
                self.flush()
        elif "read" in step:
            request = dict(step["read"])
            request["type"] = "clipboard.read"
            t = _Transfer(request["requestId"], step.get("mode", "window"))
            self.transfers[request["requestId"]] = t
            self.send(request)
            self.await_answer(t.done, request["requestId"])
        elif "pull" in step:
            t = self.start_pull(step["pull"])
            self.await_answer(t.done, step["pull"]["requestId"])
        elif "pullAll" in step:
            self.pull_all(step["pullAll"])
        elif "push" in step:
            self.push(step["push"])
        elif "offer" in step:
            self.await_answer(self.offer(step["offer"]), step["offer"]["requestId"])

    def await_answer(self, done, request_id):
        """Waits for the host's answer to a transfer before the next step starts."""
        if not done.wait(60):
            self.options.log({"event": "unanswered", "run": self.run, "requestId": request_id})

    def run_steps(self):
        """The run's scripted steps, then those from standard input, in order; the connection's
        own thread reads the host's messages meanwhile."""
        try:
            for step in self.script.get("onOpen", []):
                if self.closed:
                    return
                self.run_step(step)
            while self.options.commands is not None and not self.closed:
                try:
                    step = self.options.commands.get(timeout=0.1)
                except queue.Empty:
                    continue
                if self.closed:
                    # Taken while this connection ended: the step is the next connection's.
                    self.options.commands.put(step)
                    return
                self.run_step(step)
        except OSError:
            pass  # the connection went away under a step

    # ---- the client's own content ----

    @staticmethod
    def content(spec):
        """(announcement members, list of item byte strings, tree entries or None)."""
        fmt = spec["format"]
        if fmt == "text":
            data = spec["text"].encode("utf-8")
            return {"size": len(data)}, [data], None
        if fmt == "richtext":
            datas = [i["text"].encode("utf-8") for i in spec["items"]]
            return {"items": [{"kind": i["kind"], "size": len(d)} for i, d in zip(spec["items"], datas)]}, datas, None
        if fmt == "image":
            data = base64.b64decode(spec["png"])
            return {"items": [{"kind": "png", "size": len(data), "width": spec["width"],
                               "height": spec["height"]}]}, [data], None
        if fmt == "files":
            datas = [open(f["file"], "rb").read() for f in spec["files"]]
            return {"files": [{"name": f["name"], "size": len(d)} for f, d in zip(spec["files"], datas)]}, datas, None
        if fmt == "tree":
            import os
            entries, datas = [], []

            def walk(folder, prefix):
                for name in sorted(os.listdir(folder)):
                    full = os.path.join(folder, name)
                    rel = prefix + name
                    st = os.stat(full)
                    if os.path.isdir(full):
                        entries.append({"kind": "dir", "path": rel, "attrs": 16, "mtime": int(st.st_mtime * 1000)})
                        walk(full, rel + "/")
                    else:
                        data = open(full, "rb").read()
                        entries.append({"kind": "file", "path": rel, "size": len(data), "attrs": 32,
                                        "mtime": int(st.st_mtime * 1000)})
                        datas.append(data)
            walk(spec["root"], "")
            files = [e for e in entries if e["kind"] == "file"]
            tops = [e for e in entries if "/" not in e["path"]]
            return {"entries": len(entries), "files": len(files), "tops": len(tops),
                    "bytes": sum(e["size"] for e in files), "skipped": 0}, datas, entries
        raise ValueError("unknown format " + fmt)

    def send_entries(self, rid, entries, offer_mode):
        for start in range(0, len(entries), 256):
            batch = []
            for e in entries[start:start + 256]:
                e = dict(e)
                if not offer_mode:
                    e.pop("mtime", None)
                batch.append(e)
            self.send({"type": "clipboard.entries", "requestId": rid, "start": start, "entries": batch})

    def send_item(self, rid, index, data, offset=0, with_index=True):
        at = offset
        while at < len(data):
            piece = data[at:at + 46080]
            message = {"type": "clipboard.chunk", "requestId": rid, "offset": at,
                       "data": base64.b64encode(piece).decode()}
            if with_index:
                message["index"] = index
            self.send(message)
            at += len(piece)
        end = {"type": "clipboard.item.end", "requestId": rid, "sha256": hashlib.sha256(data[offset:]).hexdigest()}
        if with_index:
            end["index"] = index
        self.send(end)

    def push(self, spec):
        started = time.time()
        rid = spec["requestId"]
        members, datas, entries = self.content(spec)
        state = {"events": queue.Queue(), "kind": "push"}
        self.outgoing[rid] = state
        begin = {"type": "clipboard.begin", "requestId": rid, "format": spec["format"]}
        begin.update(members)
        self.send(begin)
        if entries is not None:
            self.send_entries(rid, entries, False)
        if spec.get("window", True):
            answer = self.push_windowed(rid, datas, state)
        else:
            answer = self.push_unwindowed(rid, datas, state)
        if answer is None and "pullBeforeCommit" in spec:
            # A pull of the host's offer while this push is the active transfer.
            t = self.start_pull(spec["pullBeforeCommit"])
            t.done.wait(60)
        if answer is None:
            self.send({"type": "clipboard.commit", "requestId": rid})
            while True:
                message = self.next_event(state)
                if message["type"] in ("clipboard.applied", "clipboard.error", "timeout"):
                    answer = message
                    break
        self.outgoing.pop(rid, None)
        self.options.log({"event": "pushed", "run": self.run, "requestId": rid, "answer": answer.get("type"),
                          "reason": answer.get("reason"), "failure": state.get("failure"),
                          "largestOutstanding": state.get("largest", 0), "startedAt": started,
                          "sha256": [hashlib.sha256(d).hexdigest() for d in datas]})

    @staticmethod
    def next_event(state):
        try:
            return state["events"].get(timeout=60)
        except queue.Empty:
            return {"type": "timeout"}

    def push_windowed(self, rid, datas, state):
        """Sends as a client must: at most 32 units (chunks and item ends) and 1048576 chunk bytes
        unacknowledged; an acknowledgement covers its unit and every older one. None when every
        unit was acknowledged, else the host's error or the time-out."""
        units = []  # [item end, index, end offset, bytes], oldest first

        def take():
            message = self.next_event(state)
            kind = message["type"]
            if kind in ("clipboard.error", "timeout"):
                return message
            key = None
            if kind == "clipboard.chunk.ack":
                key = (False, message.get("index"), message.get("offset"))
            elif kind == "clipboard.item.ack":
                key = (True, message.get("index"), 0)
            if key is not None:
                for at, unit in enumerate(units):
                    if (unit[0], unit[1], unit[2]) == key:
                        del units[:at + 1]
                        return None
                state["failure"] = "unexpected %s" % json.dumps(message)
            return None

        def outstanding():
            return sum(u[3] for u in units)

        for index, data in enumerate(datas):
            at = 0
            while at < len(data):
                piece = data[at:at + 46080]
                while len(units) >= 32 or outstanding() + len(piece) > 1048576:
                    answer = take()
                    if answer:
                        return answer
                self.send({"type": "clipboard.chunk", "requestId": rid, "index": index, "offset": at,
                           "data": base64.b64encode(piece).decode()})
                at += len(piece)
                units.append([False, index, at, len(piece)])
                state["largest"] = max(state.get("largest", 0), len(units))
            while len(units) >= 32:
                answer = take()
                if answer:
                    return answer
            self.send({"type": "clipboard.item.end", "requestId": rid, "index": index,
                       "sha256": hashlib.sha256(data).hexdigest()})
            units.append([True, index, 0, 0])
        while units:
            answer = take()
            if answer:
                return answer
        return None

    def push_unwindowed(self, rid, datas, state):
        """Every chunk of an item at once, then its end, waiting only for the item's
        acknowledgement: a client that ignores the window."""
        for index, data in enumerate(datas):
            self.send_item(rid, index, data)
            while True:
                message = self.next_event(state)
                if message["type"] == "clipboard.item.ack" and message.get("index") == index:
                    break
                if message["type"] in ("clipboard.error", "timeout"):
                    return message
        return None

    def offer(self, spec):
        rid = spec["requestId"]
        members, datas, entries = self.content(spec)
        answered = threading.Event()
        self.outgoing[rid] = {"kind": "offer", "datas": datas, "events": queue.Queue(), "answered": answered}
        self.offers_out = getattr(self, "offers_out", {})
        self.offers_out[rid] = datas
        message = {"type": "clipboard.offer", "requestId": rid, "format": spec["format"]}
        message.update(members)
        self.send(message)
        if entries is not None:
            self.send_entries(rid, entries, True)
        return answered

    def serve_pull(self, message):
        rid = message.get("requestId")
        datas = getattr(self, "offers_out", {}).get(message.get("offerId"))
        index, offset = message.get("index", 0), message.get("offset", 0)
        if datas is None or index >= len(datas):
            self.send({"type": "clipboard.error", "requestId": rid, "reason": "clipboard_offer_expired"})
            return
        data = datas[index]
        self.send_item(rid, index, data, offset, with_index=False)
        self.options.log({"event": "served", "run": self.run, "requestId": rid, "offerId": message.get("offerId"),
                          "index": index, "offset": offset, "sha256": hashlib.sha256(data[offset:]).hexdigest()})

    def start_pull(self, pull):
        request = {"type": "clipboard.pull", "requestId": pull["requestId"], "offerId": pull["offerId"],
                   "index": pull.get("index", 0), "offset": pull.get("offset", 0)}
        t = _Transfer(pull["requestId"], "window", pull)
        offer = self.offers.get(pull["offerId"])
        if offer is not None and request["index"] < len(offer["sizes"]):
            t.sizes[request["index"]] = offer["sizes"][request["index"]] - request["offset"]
        self.transfers[pull["requestId"]] = t
        self.send(request)
        return t

    def pull_all(self, spec):
        offer = self.offers.get(spec["offerId"])
        if offer is None:
            self.options.log({"event": "error", "text": "no such offer"})
            return
        results = []
        number = spec.get("first", 1)
        for index in range(len(offer["sizes"])):
            t = self.start_pull({"offerId": spec["offerId"], "index": index, "requestId": "pullc-%d" % number})
            number += 1
            if not t.done.wait(120):
                results.append({"index": index, "timeout": True})
                break
            host_digest, own = t.digests.get(index, ("", ""))
            chunks = t.chunks.get(index, [])
            result = {"index": index, "path": offer["paths"][index], "size": len(t.items.get(index, b"")),
                      "sha256": own, "match": host_digest == own, "failure": t.failure,
                      "largestChunk": max(chunks or [0])}
            results.append(result)
            self.options.log(dict(result, event="pulledItem", offerId=spec["offerId"]))
        self.options.log({"event": "pulledAll", "offerId": spec["offerId"], "count": len(results),
                          "matched": sum(1 for r in results if r.get("match"))})

    # ---- receiving ----

    def ack(self, t, index, end):
        self.send({"type": "clipboard.chunk.ack", "requestId": t.request_id, "index": index, "offset": end})
        t.unacked.pop(index, None)
        t.counts[index] = 0

    def on_message(self, message):
        kind = message.get("type", "")
        rid = message.get("requestId", "")
        if kind == "clipboard.chunk.ack" and rid in self.outgoing:
            self.outgoing[rid]["events"].put(message)
            return
        if kind == "clipboard.pull" and rid.startswith("pullh-"):
            threading.Thread(target=self.serve_pull, args=(message,), daemon=True).start()
            return
        if kind in ("clipboard.paste.waiting", "clipboard.chunk.ack") or (kind == "clipboard.cancel" and rid.startswith("pullh-")):
            self.options.log({"event": "text", "run": self.run, "message": message})
            return
        own = self.outgoing.get(rid)
        if own is not None:
            if own["kind"] == "offer" and kind in ("clipboard.applied", "clipboard.error"):
                self.outgoing.pop(rid, None)
                if kind == "clipboard.applied":
                    self.send({"type": "clipboard.complete", "requestId": rid})
                self.options.log({"event": "offered", "run": self.run, "requestId": rid, "answer": kind,
                                  "reason": message.get("reason")})
                own["answered"].set()
            else:
                own["events"].put(message)
            return
        t = self.transfers.get(rid)
        if kind in ("clipboard.changed", "clipboard.intent", "clipboard.offer.withdraw") or t is None:
            self.options.log({"event": "text", "run": self.run, "message": message})
            return
        if kind == "clipboard.error":
            t.failure = message.get("reason")
            self.options.log({"event": "error", "run": self.run, "requestId": rid, "reason": t.failure})
            self.end(t)
            return
        if kind in ("clipboard.offer", "clipboard.begin"):
            t.format = message.get("format")
            t.announced = message
            if kind == "clipboard.offer":
                t.pull = "offer"
                if t.format != "tree":
                    self.finish_offer(t)
            if t.format == "files":
                for i, f in enumerate(message.get("files", [])):
                    t.sizes[i] = f["size"]
            elif t.format == "text":
                t.sizes[0] = message.get("size")
            elif t.format in ("richtext", "image"):
                for i, item in enumerate(message.get("items", [])):
                    t.sizes[i] = item["size"]
            return
        if kind == "clipboard.entries":
            t.entry_starts.append(message.get("start"))
            if message.get("start") != len(t.entries):
                t.failure = "entries out of order"
            t.entries.extend(message.get("entries", []))
            files = [e for e in t.entries if e.get("kind") == "file"]
            if t.announced and len(t.entries) == t.announced.get("entries"):
                for i, e in enumerate(files):
                    t.sizes[i] = e["size"]
                if t.pull == "offer":
                    self.finish_offer(t)
            return
        if kind == "clipboard.chunk":
            index, offset, data = message.get("index"), message.get("offset"), message.get("data", "")
            try:
                raw = base64.b64decode(data, validate=True)
            except Exception:
                raw = None
            limit = 46080 if self.rich else 32768
            buf = t.items.setdefault(index, bytearray())
            if raw is None or base64.b64encode(raw).decode() != data or len(raw) > limit or len(raw) == 0:
                t.failure = "bad chunk data"
            elif offset != (t.pull.get("offset", 0) if isinstance(t.pull, dict) else 0) + len(buf):
                t.failure = "chunk offset %s after %d bytes" % (offset, len(buf))
            buf.extend(raw or b"")
            t.chunks.setdefault(index, []).append(len(raw or b""))
            end = offset + len(raw or b"")
            t.unacked[index] = end
            t.counts[index] = t.counts.get(index, 0) + 1
            complete = index in t.sizes and len(buf) >= t.sizes[index]
            if t.mode == "lockstep" or t.counts[index] >= 4 or complete:
                self.ack(t, index, end)
            return
        if kind == "clipboard.item.end":
            index = message.get("index")
            own = hashlib.sha256(bytes(t.items.get(index, b""))).hexdigest()
            t.digests[index] = (message.get("sha256"), own)
            if index in t.unacked:
                self.ack(t, index, t.unacked[index])
            if isinstance(t.pull, dict):
                self.end(t)
            else:
                self.send({"type": "clipboard.item.ack", "requestId": rid, "index": index})
            return
        if kind == "clipboard.commit":
            self.send({"type": "clipboard.complete", "requestId": rid})
            self.end(t)
            return

    def finish_offer(self, t):
        self.send({"type": "clipboard.complete", "requestId": t.request_id})
        message = t.announced
        if t.format == "tree":
            files = [e for e in t.entries if e.get("kind") == "file"]
            sizes = [e["size"] for e in files]
            paths = [e["path"] for e in files]
        else:
            items = message.get("items", [{"kind": "text", "size": message.get("size")}])
            sizes = [i["size"] for i in items]
            paths = [i["kind"] for i in items]
        self.offers[t.request_id] = {"sizes": sizes, "paths": paths}
        self.options.log({"event": "offer", "run": self.run, "requestId": t.request_id, "format": t.format,
                          "announced": message, "entries": len(t.entries), "entryStarts": t.entry_starts,
                          "entryList": t.entries[:5], "sizes": sizes, "failure": t.failure})
        self.transfers.pop(t.request_id, None)
        t.done.set()

    def end(self, t):
        items = []
        for index in sorted(t.digests):
            host_digest, own = t.digests[index]
            chunks = t.chunks.get(index, [])
            items.append({"index": index, "size": len(t.items.get(index, b"")), "sha256": own,
                          "match": host_digest == own, "chunks": len(chunks), "largestChunk": max(chunks or [0])})
        event = "pulled" if isinstance(t.pull, dict) else "transfer"
        self.options.log({"event": event, "run": self.run, "requestId": t.request_id, "format": t.format,
                          "announced": t.announced, "entries": len(t.entries), "entryStarts": t.entry_starts,
                          "items": items, "failure": t.failure, "mode": t.mode, "startedAt": t.started})
        self.transfers.pop(t.request_id, None)
        t.done.set()

    # ---- the connection ----

    def open(self):
        ready = {"type": "clipboard.ready", "protocol": "clipboard-v1", "sessionId": self.session_id,
                 "clipboardPolicy": ALL_ALLOWED, "limits": SCALE_LIMITS}
        ready.update(self.script.get("ready", {}))
        self.rich = ready.get("limits", {}).get("formatsProfile") == 2 or ready.get("limits", {}).get("scaleProfile") == 1
        if not ready.get("skip"):
            self.send(ready)
        if "watch" in self.script:
            watch = {"type": "clipboard.watch", "sessionId": self.session_id}
            watch.update(self.script["watch"])
            self.send(watch)

    def serve(self):
        self.options.log({"event": "open", "run": self.run})
        self.open()
        # The steps go on their own thread: a step that waits for the host's answer must not
        # keep this one from reading it.
        threading.Thread(target=self.run_steps, daemon=True).start()
        def on_message(is_text, payload):
            if not is_text:
                self.options.log({"event": "binary", "run": self.run, "bytes": len(payload)})
                return
            try:
                message = json.loads(payload.decode("utf-8"))
            except ValueError:
                self.options.log({"event": "bad-text", "run": self.run, "bytes": len(payload)})
                return
            self.on_message(message)

        channel.receive_messages(self.sock, self.conn, self.write_lock, self.flush, on_message)
        self.closed = True
        self.options.log({"event": "closed", "run": self.run})


def matches(path):
    return PATH.match(path) is not None


def serve_clipboard(handler, options):
    session_id = PATH.match(handler.path).group(1)
    with options.lock:
        options.runs += 1
        run = options.runs
    auth = handler.headers.get("Authorization") or ""
    token = auth[len("Host "):] if auth.startswith("Host ") else ""
    ok = len(token) == 43 and set(token) <= TOKEN_ALPHABET
    headers = [[k, v] for k, v in handler.headers.items() if k.lower().startswith("x-zorvane-clipboard-")]
    options.log({"event": "handshake", "run": run, "ok": ok, "path": handler.path, "headers": headers})
    statuses = options.script.get("status", [])
    status = 401 if not ok else (statuses[run - 1] if run - 1 < len(statuses) else 101)
    if status != 101:
        body = b'{"error":{"code":"unavailable"}}'
        handler.send_response(status)
        handler.send_header("Content-Length", str(len(body)))
        handler.end_headers()
        handler.wfile.write(body)
        return
    channel.accept_websocket(handler)
    client = _Client(handler.request, options, session_id, run)
    options.current = client
    client.serve()
