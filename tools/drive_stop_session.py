#!/usr/bin/python3
"""A drive session whose stop cannot take its drives away, through the built service on loopback,
checked from the broker's side.

    python3 tools/drive_stop_session.py --bin build/linux/bin [--fs] [--hang S] [--keep DIR] [--timeout S]

Lays out a simulated machine as tools/drive_session.py does (alice at the console, the WebClient
service installed but stopped, or WinFsp with --fs), starts the test broker with its drive client
(three shares) and the host service, enrolls, and plays one session with drives. Once the shares
are mapped it makes their removal hang for S seconds (40 by default) across a stop-v1
"session.stop": the simulated WNet map's lock is held (every removal of a drive by the mapping
helper waits on it), or with --fs the file-system helper is stopped (SIGSTOP). It exits 0 only when:
  - the host channel stays up while the stop waits: one connection for the whole run, and each
    "ping" the broker sends meanwhile (one every 5 s) is answered within 3 s;
  - the stop is answered, once ("host.session.stopped" with its stopRequestId);
  - the stop's taking away (drive event 247 stage 4) says what it left: not ok, 3 expected, 3
    missing, where nothing could be taken away;
  - the next session, which has no drives, is answered, and so is its stop; on the WebClient road,
    once the map is free again, that session sweeps what the stop left: alice's map and Explorer's
    labels hold none of this system's drives; on the WinFsp road the stopped helper was ended and
    its volumes are gone.
Everything it starts is stopped and the root removed (unless --keep). Standard library only.
"""

import argparse
import fcntl
import json
import os
import signal
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from drive_session import (drive_events, drive_labels, drive_session_start, end_drive_rig,  # noqa: E402
                           lay_out_drive_machine, mounted_messages, network_drives, start_drive_broker)
from session_rig import (processes_with_environment, read_jsonl, require_programs, start_enrolled_service,  # noqa: E402
                         wait_until)
import unix_sockets  # noqa: E402 - a socket path of any length

SESSION = "4d5e6f70-8192-4a3b-9c4d-5e6f7a8b9c0d"
NEXT_SESSION = "5e6f7081-92a3-4b4c-8d5e-6f7a8b9c0d1e"
STOP_REQUEST = "6f708192-a3b4-4c5d-9e6f-7a8b9c0d1e2f"
NEXT_STOP_REQUEST = "708192a3-b4c5-4d6e-8f70-8192a3b4c5d6"
SHARES = [{"id": "docs", "name": "Documents"}, {"id": "pics", "name": "Pictures"}, {"id": "music", "name": "Music"}]
FS_LETTERS = ["D", "E", "F"]


def fs_helpers(root):
    """The pids of the "--drive-fs" helpers that run under this root."""
    return [pid for pid, argv in processes_with_environment("ZORVANE_LINUX_ROOT=" + root).items()
            if b"--drive-fs" in argv]


def continue_processes(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGCONT)
        except OSError:
            pass


def volume_serves(root, letter):
    """A simulated WinFsp volume takes connections on its socket (a killed helper leaves the file)."""
    probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        probe.settimeout(2)
        unix_sockets.connect(probe, os.path.join(root, "run", "winfsp-%s.sock" % letter))
        return True
    except OSError:
        return False
    finally:
        probe.close()


class HeldWNetLock:
    """The simulated WNet map's lock (machine/wnet.json's, in run/), held for `seconds` from start()."""

    def __init__(self, root, seconds):
        os.makedirs(os.path.join(root, "run"), exist_ok=True)
        self.file = open(os.path.join(root, "run", "wnet.json.lock"), "a+")
        self.seconds = seconds
        self.thread = None

    def start(self):
        fcntl.flock(self.file, fcntl.LOCK_EX)
        self.thread = threading.Timer(self.seconds, self.release)
        self.thread.daemon = True
        self.thread.start()

    def release(self):
        try:
            fcntl.flock(self.file, fcntl.LOCK_UN)
        except (OSError, ValueError):
            pass

    def close(self):
        if self.thread:
            self.thread.cancel()
        self.release()
        self.file.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of ZorvaneHost and ZorvaneHostTool")
    parser.add_argument("--fs", action="store_true", help="the WinFsp path instead of the WebClient's")
    parser.add_argument("--hang", type=float, default=40, help="seconds the drives' removal hangs")
    parser.add_argument("--keep", help="copy the logs here")
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)

    work = tempfile.mkdtemp(prefix="zorvane-drive-stop-")
    env = dict(os.environ)
    root = os.path.join(work, "root")
    env["ZORVANE_LINUX_ROOT"] = root
    env["SSL_CERT_FILE"] = os.path.join(work, "ca.pem")
    channel_log = os.path.join(work, "channel.jsonl")
    drive_log = os.path.join(work, "drive.jsonl")
    shares = os.path.join(work, "shares")
    for share in SHARES:
        os.makedirs(os.path.join(shares, share["id"]))
        with open(os.path.join(shares, share["id"], "hello.txt"), "w") as f:
            f.write("hello from %s\n" % share["name"])
    broker = service = lock = None
    stopped_helpers = []
    result = {"ok": False}
    try:
        require_programs(binary)
        broker, origin, port, broker_send = start_drive_broker(work, env, shares, {"shares": SHARES},
                                                               args.timeout * 4 + args.hang + 120)

        def received(kind, part=""):
            return [e for e in read_jsonl(channel_log)
                    if e.get("event") == "received" and e.get("type") == kind and part in e.get("text", "")]

        def received_after_sent(kind, sent_part):
            """A `kind` the host sent after the broker sent a text holding `sent_part` (a stream's
            description does not name its session)."""
            seen = False
            for e in read_jsonl(channel_log):
                seen = seen or (e.get("event") == "sent" and sent_part in e.get("text", ""))
                if seen and e.get("event") == "received" and e.get("type") == kind:
                    return True
            return False

        lay_out_drive_machine(binary, env, args.fs)
        service = start_enrolled_service(binary, env, origin, channel_log, "DRIVE-CODE")
        broker_send(drive_session_start(SESSION, port, args.fs))

        def mounted():
            return mounted_messages(drive_log)

        def all_mapped():
            m = mounted()
            return bool(m) and [s.get("state") for s in m[-1].get("shares", [])] == ["mapped"] * len(SHARES)

        if not wait_until(all_mapped, args.timeout):
            raise RuntimeError("the shares were not mapped: %s" % (mounted()[-1:] or "nothing mounted"))

        # The removal hangs from here on.
        if args.fs:
            stopped_helpers = fs_helpers(root)
            if not stopped_helpers:
                raise RuntimeError("no file-system helper runs")
            for pid in stopped_helpers:
                os.kill(pid, signal.SIGSTOP)
            resume = threading.Timer(args.hang, lambda: continue_processes(stopped_helpers))
            resume.daemon = True
            resume.start()
        else:
            lock = HeldWNetLock(root, args.hang)
            lock.start()
        hung_at = time.monotonic()
        broker_send({"type": "session.stop", "sessionId": SESSION, "sessionStopProtocol": "stop-v1",
                     "stopRequestId": STOP_REQUEST, "reason": "user_requested"})

        # The broker's pings while the stop waits, each answered (or not) within 3 s.
        pings = []
        deadline = time.monotonic() + args.timeout
        while not received("host.session.stopped", STOP_REQUEST) and time.monotonic() < deadline:
            ping_id = "during-the-stop-%d" % len(pings)
            sent_at = time.monotonic()
            broker_send({"type": "ping", "id": ping_id})
            answered = bool(wait_until(lambda: received("pong", ping_id), 3))
            pings.append({"id": ping_id, "at": round(sent_at - hung_at, 1), "answered": answered})
            time.sleep(max(0.0, 5 - (time.monotonic() - sent_at)))
        stop_answers = received("host.session.stopped", STOP_REQUEST)
        answered_after = round(time.monotonic() - hung_at, 1)
        taken_away = [v for v in drive_events(root) if v.get("stage") == 4]

        # The hang ends; the next session has no drives of its own.
        wait_until(lambda: time.monotonic() - hung_at >= args.hang, args.hang + 5)
        if lock:
            lock.release()
        broker_send({"type": "session.start", "sessionId": NEXT_SESSION, "mode": "stream", "width": 1280,
                     "height": 720})
        next_answered = wait_until(lambda: received_after_sent("stream.info", NEXT_SESSION), args.timeout)
        if args.fs:
            swept = wait_until(lambda: not fs_helpers(root) and not any(volume_serves(root, l) for l in FS_LETTERS),
                               args.timeout)
        else:
            swept = wait_until(lambda: not network_drives(root, "alice") and not drive_labels(root), args.timeout)
        broker_send({"type": "session.stop", "sessionId": NEXT_SESSION, "sessionStopProtocol": "stop-v1",
                     "stopRequestId": NEXT_STOP_REQUEST, "reason": "user_requested"})
        next_stopped = wait_until(lambda: received("host.session.stopped", NEXT_STOP_REQUEST), args.timeout)
        connections = [e for e in read_jsonl(channel_log) if e.get("event") == "handshake" and e.get("ok")]

        road = "the WinFsp helper stopped" if args.fs else "the WNet map locked"
        checks = {
            "the host channel kept its one connection (%s for %g s)" % (road, args.hang): len(connections) == 1,
            "every ping during the stop was answered within 3 s": bool(pings) and all(p["answered"] for p in pings),
            "the stop was answered once": len(stop_answers) == 1,
            "the taking away told what it left (stage 4: not ok, 3 expected, 3 missing)":
                [(v.get("ok"), v.get("expected"), v.get("missing")) for v in taken_away] == [(False, 3, 3)],
            "the next session (without drives) was answered": next_answered,
            "its stop was answered": next_stopped,
        }
        if args.fs:
            checks["the stopped helper was ended and its volumes are gone"] = swept
        else:
            checks["the next session swept the drives the stop left, and their labels"] = swept
        result = {"ok": all(checks.values()), "checks": checks, "pings": pings,
                  "stopAnsweredAfterSeconds": answered_after, "takenAway": taken_away,
                  "connections": len(connections), "drives": network_drives(root, "alice"),
                  "labels": sorted(drive_labels(root))}
    except Exception as failure:  # noqa: BLE001 - reported in the result line
        result["error"] = str(failure)
    finally:
        continue_processes(stopped_helpers)
        if lock:
            lock.close()
        end_drive_rig(service, broker, root, work, args.keep, service_wait=60)
    print(json.dumps(result))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
