#!/usr/bin/python3
"""A scripted stand-in for the service's end of the worker pipe, for the worker's native change
requests: it reads each request frame, logs it, and answers as the scenario's next step says.

    python3 tools/fake_native_service.py SOCKET SCENARIOS.json LOGDIR

SCENARIOS.json is a list of scenarios, one per connection in the order the worker connects; every
frame read on connection i is logged, one a line, to LOGDIR/i, and LOGDIR/i.done appears once
the worker has closed that connection. A scenario is a JSON list of steps, one per request read:
  {"silent": true}            read the request and answer nothing (the worker times out)
  {"before": [TEXT, ...]}     frames sent before the reply (messages of the session)
  {"reply": {...}}            members that replace or add to the default reply
  {"drop": [NAME, ...]}       members left out of the reply
  {"raw": TEXT}               this text instead of a reply
The default reply accepts: the family's reply type, the request's phase and echoed members, the
four verdicts (pending true for prepare and rollback), and the step's "snapshot". Frames are the
pipe's: a 4-byte little-endian length (payload + 1), a flag byte (0 text) and the payload.
Standard library only.
"""

import json
import os
import socket
import struct
import sys

ECHO = {
    "worker.native.count.": ("worker.native.count.reply", ["operationId", "nonce", "count"]),
    "worker.native.resize.": ("worker.native.resize.reply",
                              ["sessionId", "requestId", "resizeId", "epoch", "monitor", "width", "height", "fps"]),
    "worker.native.tracks.resize.": ("worker.native.tracks.resize.reply",
                                     ["sessionId", "requestId", "resizeId", "topologyEpoch", "fps", "tracks"]),
}


def read_exact(conn, count):
    data = b""
    while len(data) < count:
        try:
            chunk = conn.recv(count - len(data))
        except ConnectionResetError:
            return None
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(conn):
    head = read_exact(conn, 5)
    if head is None:
        return None
    length = struct.unpack("<I", head[:4])[0]
    payload = read_exact(conn, length - 1)
    return None if payload is None else payload.decode("utf-8")


def write_frame(conn, text):
    payload = text.encode("utf-8")
    try:
        conn.sendall(struct.pack("<I", len(payload) + 1) + b"\x00" + payload)
    except (BrokenPipeError, ConnectionResetError):
        pass  # the worker gave up on the exchange


def default_reply(request, step):
    kind = request["type"]
    for prefix, (reply_type, members) in sorted(ECHO.items(), key=lambda item: -len(item[0])):
        if kind.startswith(prefix):
            break
    else:
        raise SystemExit("unknown request type " + kind)
    reply = {"type": reply_type, "phase": kind}
    for name in members:
        if name in request:
            reply[name] = request[name]
    phase = kind[len(prefix):]
    reply.update({"accepted": True, "driverChangeAttempted": phase in ("resize.prepare", "prepare", "rollback"),
                  "pending": phase.endswith("prepare") or phase.endswith("rollback"), "recoveryRequired": False,
                  "snapshot": step.get("snapshot")})
    reply.update(step.get("reply", {}))
    for name in step.get("drop", []):
        reply.pop(name, None)
    return json.dumps(reply, separators=(",", ":"))


def serve(conn, steps, log):
    for step in steps:
        text = read_frame(conn)
        if text is None:
            return
        log.write(text + "\n")
        log.flush()
        if step.get("silent"):
            continue
        for message in step.get("before", []):
            write_frame(conn, message)
        write_frame(conn, step["raw"] if "raw" in step else default_reply(json.loads(text), step))
    # Whatever else arrives is logged until the worker closes its end.
    while True:
        text = read_frame(conn)
        if text is None:
            return
        log.write(text + "\n")
        log.flush()


def main():
    path, scenarios_path, log_dir = sys.argv[1:4]
    with open(scenarios_path, encoding="utf-8") as f:
        scenarios = json.load(f)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path + ".tmp")
    server.listen(1)
    os.rename(path + ".tmp", path)
    for index, steps in enumerate(scenarios):
        conn, _ = server.accept()
        log_path = os.path.join(log_dir, str(index))
        with open(log_path, "w", encoding="utf-8") as log:
            serve(conn, steps, log)
        conn.close()
        open(log_path + ".done", "w").close()
    server.close()


if __name__ == "__main__":
    main()
