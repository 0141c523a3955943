#!/usr/bin/python3
"""A two-track remote session of the Linux build behind a link slower than its video, checked from
the client's side.

    python3 tools/tracks_slow_link.py --bin build/linux/bin [--rate 125000] [--slow 60] [--resume]
                                      [--fixed] [--clipboard] [--drive] [--keep DIR] [--timeout S]
    unshare -n python3 tools/tracks_slow_link.py --bin build/linux/bin --shaper tc ...   (root only)

Lays out a simulated machine whose desktop is the host's two owned monitors (1920x1080 and
1280x720, tools/simulated_machine.py --owned-monitors; with --drive also the WebClient service),
starts the test broker and the host service, enrolls, then plays the client of one "tracks-v1"
session at 30 frames a second and 4 Mbit/s ("bitrateMode" "auto", unless --fixed), with the
client's delivery reports ("stream.feedback" on the host channel, every quarter second, with the
arrival times of the video packets), and with --clipboard the session's clipboard relay, with
--drive its drive relay (tools/drive_peer.py, one share). Every byte the host sends the broker,
on every connection, goes through one link (test_broker.py --link-rate): unlimited at first,
then --rate bytes a second (125000: 1 Mbit/s) for --slow seconds, then unlimited again. Beside
the video, at the start, every few seconds of the slow phase and after it, the client pings the
host over the track relay (the "pong" waits in the relay's queue behind the video), pushes a text
and reads it back through the clipboard (--clipboard), and a program of the session reads a file
through the mapped drive (--drive); each answer's time is measured.
With --shaper tc (by hand, as root, in a network namespace of its own: unshare -n) the link is the
kernel's instead: loopback gets a 1500-byte MTU and, for the slow phase, every packet to the
broker's port goes through a token bucket (tc tbf, --rate bytes a second, --queue-ms of queue), as a
slow link with a router's queue in front of it would carry them.
It prints the figures as one JSON line and exits 0 only when:
  - both tracks streamed before the slow phase (the baseline frame rate of each is measured over
    a few seconds once both run);
  - the slow phase ended nothing: no "stream.unavailable" or "session.unavailable" for the
    session, the track relay stayed connected (with --resume, reconnections are allowed but the
    session goes on), and video of both tracks still arrived in every 10 s of it;
  - within --recover seconds (default 15) of the link's return both tracks are back to at least
    80 % of their baseline frame rate (over 2 s) and, unless --fixed, their encoders together to
    80 % of their baseline bitrate ("stream.tracks.stats"), which the slow link had lowered;
  - every ping was answered, every clipboard push was applied and read back, and every drive read
    gave the file's text, each within --answer-within seconds (default 3);
  - "session.stop" is answered and no worker process is left.
Everything it starts is stopped and the root removed (unless --keep). Standard library only.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import owned_children  # noqa: E402 - children that end with this tool
from drive_session import network_drives, read_through, stop_webclient  # noqa: E402
from session_rig import (children_with, keep_and_remove, require_programs, host_ended, read_jsonl,  # noqa: E402
                         start_enrolled_service, stop_processes, wait_until)
from tracks_session import FIRST as TRACKS, tracks_json  # noqa: E402  (the same two tracks)

SESSION = "3c4d5e6f-7081-4a92-9ba3-b4c5d6e7f809"
STOP_REQUEST = "4d5e6f70-8192-4ba3-8cb4-c5d6e7f8091a"
SHARE = {"id": "docs", "name": "Documents"}
BASELINE_SECONDS = 4.0
WINDOW = 2.0


class Packets:
    """The track packets the broker kept, read as they grow."""

    def __init__(self, folder):
        self.path = os.path.join(folder, "packets.jsonl")

    def video(self, track=None):
        return [p for p in read_jsonl(self.path)
                if p.get("kind") == 1 and (track is None or p.get("track") == track)]

    def rate(self, track, start, end):
        """Video packets of the track that arrived in [start, end), a second."""
        count = sum(1 for p in self.video(track) if start <= p["time"] < end)
        return count / max(end - start, 1e-3)

    def bytes_rate(self, start, end):
        return sum(p["bytes"] for p in read_jsonl(self.path) if start <= p["time"] < end) / max(end - start, 1e-3)


def encoded_kbps(tracks_log, start, end):
    """The tracks' encoded bitrate together (their "stream.tracks.stats" "bitrateKbps"), averaged
    over the statistics that arrived in [start, end); None without any."""
    sums = []
    for e in read_jsonl(tracks_log):
        if e.get("type") != "stream.tracks.stats" or not start <= e.get("time", 0) < end:
            continue
        try:
            sums.append(sum(float(t.get("bitrateKbps", 0)) for t in json.loads(e["text"]).get("tracks", [])))
        except (KeyError, ValueError, TypeError):
            pass
    return sum(sums) / len(sums) if sums else None


def send_feedback(packets, broker_send, stop):
    """The client's delivery reports: every quarter second a "stream.feedback" with the bytes
    and the arrival times of the video packets received since the last one (the newest 64)."""
    seen = 0
    last = time.time()
    while not stop.wait(0.25):
        records = read_jsonl(packets.path)
        fresh, seen = records[seen:], len(records)
        now = time.time()
        video = [r for r in fresh if r.get("kind") == 1]
        if not fresh:
            continue
        broker_send({"type": "stream.feedback", "sessionId": SESSION, "epoch": 0,
                     "bytes": sum(r["bytes"] for r in fresh),
                     "intervalUs": max(10000, min(5000000, int((now - last) * 1e6))),
                     "frames": [[r["pts"], int(r["time"] * 1e6)] for r in video][-64:]})
        last = now


class Probes:
    """The answers beside the video, each timed: a "ping" over the track relay (its "pong" waits in
    the relay's own queue behind the video), a clipboard push and read, a file read through the drive."""

    def __init__(self, tracks_log, tracks_commands, clipboard_log, clipboard_commands, drive_log, env, root):
        self.tracks_log = tracks_log
        self.tracks_commands = tracks_commands
        self.clipboard_log = clipboard_log
        self.clipboard_commands = clipboard_commands
        self.drive_log = drive_log
        self.env = env
        self.root = root
        self.count = 0
        self.results = []

    def ping(self, phase):
        self.count += 1
        ping_id = "slow-link-%d" % self.count
        started = time.time()
        with open(self.tracks_commands, "a") as f:
            f.write(json.dumps({"send": json.dumps({"type": "ping", "sessionId": SESSION, "id": ping_id})}) + "\n")

        def pong():
            for e in read_jsonl(self.tracks_log):
                if e.get("event") == "received" and e.get("type") == "pong" and ping_id in e.get("text", ""):
                    return e
            return None
        answered = wait_until(lambda: pong() is not None, 30)
        self.results.append({"kind": "pong", "phase": phase, "ok": answered,
                             "seconds": round(pong()["time"] - started, 3) if answered else None})

    def clipboard_ready(self):
        return any(e.get("event") == "open" for e in read_jsonl(self.clipboard_log))

    def drive_ready(self):
        drives = network_drives(self.root, "alice")
        return bool(drives) and all(r.startswith("\\\\localhost@") for r in drives.values())

    def paste(self, phase):
        self.count += 1
        push, read = "push-%d" % self.count, "read-%d" % self.count
        text = "beside the video %d" % self.count
        with open(self.clipboard_commands, "a") as f:
            f.write(json.dumps({"push": {"requestId": push, "format": "text", "text": text}}) + "\n")
            f.write(json.dumps({"read": {"requestId": read}}) + "\n")

        def answered():
            events = read_jsonl(self.clipboard_log)
            return (any(e.get("requestId") == push and e.get("event") in ("pushed", "unanswered") for e in events) and
                    any(e.get("requestId") == read and e.get("event") in ("transfer", "unanswered") for e in events))
        wait_until(answered, 70)
        events = {e.get("requestId"): e for e in read_jsonl(self.clipboard_log)
                  if e.get("event") in ("pushed", "transfer", "unanswered")}
        pushed, got = events.get(push, {}), events.get(read, {})
        ok = (pushed.get("answer") == "clipboard.applied" and got.get("event") == "transfer" and
              [i.get("sha256") for i in got.get("items", [])] == pushed.get("sha256"))
        def seconds(event):
            return round(event["time"] - event["startedAt"], 3) if "startedAt" in event else None
        self.results.append({"kind": "paste", "phase": phase, "ok": ok, "pushSeconds": seconds(pushed),
                             "readSeconds": seconds(got)})

    def open_file(self, phase):
        drives = network_drives(self.root, "alice")
        remote = next(iter(drives.values()), None)
        started = time.monotonic()
        answer = read_through(remote, self.env) if remote else ("none", "")
        self.results.append({"kind": "open", "phase": phase, "seconds": round(time.monotonic() - started, 3),
                             "ok": answer == ("200", "hello from %s\n" % SHARE["name"])})


class KernelLink:
    """The slow link as the kernel's token bucket on loopback, for the packets to the broker's
    port (inside a network namespace of the caller's: it changes the namespace's loopback)."""

    def __init__(self, rate, queue_ms):
        self.rate = rate
        self.queue_ms = queue_ms
        self.port = None

    @staticmethod
    def run(*command):
        subprocess.run(list(command), check=True, stdout=subprocess.DEVNULL)

    def prepare(self):
        rate = "%dbit" % int(self.rate * 8)
        self.run("ip", "link", "set", "lo", "mtu", "1500", "up")
        self.run("tc", "qdisc", "replace", "dev", "lo", "root", "handle", "1:", "htb", "default", "20")
        self.run("tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:10", "htb", "rate", rate,
                 "ceil", rate)
        self.run("tc", "class", "add", "dev", "lo", "parent", "1:", "classid", "1:20", "htb", "rate", "10gbit")
        self.run("tc", "qdisc", "add", "dev", "lo", "parent", "1:10", "handle", "10:", "tbf", "rate", rate,
                 "burst", "16kb", "latency", "%dms" % self.queue_ms)

    def slow(self, port):
        self.port = port
        self.run("tc", "filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match",
                 "ip", "dport", str(port), "0xffff", "flowid", "1:10")

    def fast(self):
        self.run("tc", "filter", "del", "dev", "lo", "parent", "1:", "prio", "1")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of ZorvaneHost and ZorvaneHostTool")
    parser.add_argument("--rate", type=float, default=125000, help="bytes a second of the slow link")
    parser.add_argument("--slow", type=float, default=60, help="seconds of the slow phase")
    parser.add_argument("--recover", type=float, default=15, help="seconds allowed to get back to full rate")
    parser.add_argument("--resume", action="store_true", help='the session uses "tracks-resume-v1"')
    parser.add_argument("--fixed", action="store_true", help="a fixed bitrate instead of \"bitrateMode\" \"auto\"")
    parser.add_argument("--clipboard", action="store_true", help="time clipboard answers beside the video")
    parser.add_argument("--drive", action="store_true", help="time file reads through a mapped drive beside the video")
    parser.add_argument("--probe-every", type=float, default=12, help="seconds between probes of the slow phase")
    parser.add_argument("--answer-within", type=float, default=3, help="seconds each probe's answer may take")
    parser.add_argument("--shaper", choices=("broker", "tc"), default="broker",
                        help="the broker's shared link (default) or the kernel's token bucket (root, own namespace)")
    parser.add_argument("--queue-ms", type=int, default=400, help="with --shaper tc: the link's queue, in ms")
    parser.add_argument("--keep", help="copy the broker's packets and logs here")
    parser.add_argument("--timeout", type=float, default=180)
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)

    work = tempfile.mkdtemp(prefix="zorvane-slow-tracks-")
    root = os.path.join(work, "root")
    env = dict(os.environ, ZORVANE_LINUX_ROOT=root, SSL_CERT_FILE=os.path.join(work, "ca.pem"))
    packets_dir = os.path.join(work, "packets")
    shares = os.path.join(work, "shares")
    os.makedirs(packets_dir)
    os.makedirs(os.path.join(shares, SHARE["id"]))
    with open(os.path.join(shares, SHARE["id"], "hello.txt"), "w") as f:
        f.write("hello from %s\n" % SHARE["name"])
    channel_log = os.path.join(work, "channel.jsonl")
    tracks_log = os.path.join(work, "tracks.jsonl")
    clipboard_log = os.path.join(work, "clipboard.jsonl")
    clipboard_commands = os.path.join(work, "clipboard-commands.jsonl")
    tracks_commands = os.path.join(work, "track-commands.jsonl")
    drive_log = os.path.join(work, "drive.jsonl")
    open(clipboard_commands, "w").close()
    packets = Packets(packets_dir)
    broker = service = None
    stop_feedback = threading.Event()
    service_errors = open(os.path.join(work, "service.stderr"), "wb")
    result = {"ok": False}
    kernel = KernelLink(args.rate, args.queue_ms) if args.shaper == "tc" else None
    try:
        require_programs(binary)
        if kernel:
            kernel.prepare()
        extra = []
        if args.clipboard:
            extra += ["--clipboard-log", clipboard_log, "--clipboard-commands", clipboard_commands]
        if args.drive:
            extra += ["--drive-root", shares, "--drive-log", drive_log, "--drive-script",
                      json.dumps({"shares": [SHARE]})]
        broker = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "test_broker.py"), "--ca-file", env["SSL_CERT_FILE"],
             "--log", os.path.join(work, "requests.jsonl"), "--channel-log", channel_log, "--channel-stdin",
             "--tracks-log", tracks_log, "--tracks-dir", packets_dir, "--tracks-commands", tracks_commands,
             "--lifetime", str(args.timeout * 2 + args.slow + 120)] + extra + ([] if kernel else ["--link-rate", "0"]),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
            preexec_fn=owned_children.end_with_this_process())
        started = json.loads(broker.stdout.readline())
        origin, port = started["origin"], started["port"]
        send_lock = threading.Lock()

        def broker_step(step):
            with send_lock:
                broker.stdin.write(json.dumps(step) + "\n")
                broker.stdin.flush()

        def broker_send(message):
            broker_step({"send": json.dumps(message, separators=(",", ":"))})

        machine = ["--webclient"] if args.drive else []
        subprocess.run([sys.executable, os.path.join(HERE, "simulated_machine.py"), root, "--programs", binary,
                        "--computer-name", "SLOW-HOST", "--owned-monitors"] + machine,
                       check=True, env=env, stdout=subprocess.DEVNULL)
        service = start_enrolled_service(binary, env, origin, channel_log, "SLOW-CODE", stderr=service_errors)

        relays = "wss://127.0.0.1:%d/api/v1/hosts/sessions/%s/" % (port, SESSION)
        start = {"type": "session.start", "sessionId": SESSION, "mode": "stream", "mediaProtocol": "tracks-v1",
                 "tunnelUrl": relays + "tracks", "monitor": "all", "topologyEpoch": 1, "fps": 30,
                 "bitrate": 4000000, "audio": False, "maxWidth": 3840, "maxHeight": 2160,
                 "tracks": tracks_json(TRACKS, [1, 1]), "observabilityProtocol": "stream-observability-v1"}
        if not args.fixed:
            start["bitrateMode"] = "auto"
        if args.resume:
            start["trackResumeProtocol"] = "tracks-resume-v1"
        if args.clipboard:
            start["clipboardUrl"] = relays + "clipboard"
        if args.drive:
            start.update({"driveProtocol": "drive-v1", "driveUrl": relays + "drive"})
        broker_send(start)
        feedback = threading.Thread(target=send_feedback, args=(packets, broker_send, stop_feedback), daemon=True)
        feedback.start()

        def ended():
            return host_ended(channel_log, SESSION, tracks_log)

        def both(count):
            return all(len(packets.video(t)) >= count for t in (0, 1))

        if not wait_until(lambda: both(60) or ended(), args.timeout) or ended():
            raise RuntimeError("the tracks did not stream: %d and %d video packets, %s" %
                               (len(packets.video(0)), len(packets.video(1)), ended()))
        probes = Probes(tracks_log, tracks_commands, clipboard_log, clipboard_commands, drive_log, env, root)
        if args.clipboard and not wait_until(probes.clipboard_ready, args.timeout):
            raise RuntimeError("the clipboard relay did not open")
        if args.drive and not wait_until(probes.drive_ready, args.timeout):
            raise RuntimeError("the drive was not mapped")
        base_start = time.time()
        time.sleep(BASELINE_SECONDS)
        base_end = time.time()
        baseline = [packets.rate(t, base_start, base_end) for t in (0, 1)]
        base_bytes = packets.bytes_rate(base_start, base_end)
        base_kbps = encoded_kbps(tracks_log, base_start, base_end)

        def probe(phase):
            probes.ping(phase)
            if args.clipboard:
                probes.paste(phase)
            if args.drive:
                probes.open_file(phase)

        probe("before")
        connections_before = sum(1 for e in read_jsonl(tracks_log) if e.get("event") == "handshake")

        if kernel:
            kernel.slow(port)
        else:
            broker_step({"linkRate": args.rate})
        slow_start = time.time()
        slow_end = slow_start + args.slow
        next_probe = slow_start + min(args.probe_every, args.slow) / 2
        while time.time() < slow_end and not ended():
            if time.time() >= next_probe:
                probe("slow")
                next_probe += args.probe_every
            time.sleep(max(0.0, min(0.5, slow_end - time.time())))
        slow_end = time.time()
        if kernel:
            kernel.fast()
        else:
            broker_step({"linkRate": 0})
        back_at = time.time()
        windows = []
        at = slow_start
        while at < slow_end - 1:
            end = min(at + 10, slow_end)
            windows.append([len([p for p in packets.video(t) if at <= p["time"] < end]) for t in (0, 1)])
            at = end
        slow_bytes = packets.bytes_rate(slow_start + 5, slow_end)
        slow_kbps = encoded_kbps(tracks_log, slow_start + 10, slow_end)

        def recovered():
            now = time.time()
            return now - back_at >= WINDOW and all(
                packets.rate(t, now - WINDOW, now) >= 0.8 * baseline[t] for t in (0, 1))

        def rate_recovered():
            # The encoders' bitrate, once the link carries it again, back to the session's own.
            now = time.time()
            kbps = encoded_kbps(tracks_log, max(back_at, now - WINDOW), now)
            return args.fixed or (kbps is not None and base_kbps is not None and kbps >= 0.8 * base_kbps)
        back = wait_until(lambda: recovered() or ended(), args.recover) and not ended()
        recover_seconds = round(time.time() - back_at, 2) if back else None
        left = max(0.0, back_at + args.recover - time.time())
        rate_back = back and wait_until(lambda: rate_recovered() or ended(), left)
        rate_seconds = round(time.time() - back_at, 2) if rate_back and not ended() else None
        probe("after")
        after_start = time.time()
        time.sleep(WINDOW)
        after = [packets.rate(t, after_start, time.time()) for t in (0, 1)]
        handshakes = [e for e in read_jsonl(tracks_log) if e.get("event") == "handshake"]
        closed_during = [e for e in read_jsonl(tracks_log) if e.get("event") == "closed"]
        end_messages = ended()

        broker_send({"type": "session.stop", "sessionId": SESSION, "sessionStopProtocol": "stop-v1",
                     "stopRequestId": STOP_REQUEST, "reason": "user_requested"})
        stop_answered = wait_until(
            lambda: any(e.get("type") == "host.session.stopped" for e in read_jsonl(channel_log)), 30)
        worker_left = not wait_until(lambda: not children_with(service.pid, "--worker"), 30)

        def summary(kind, key):
            values = sorted(r[key] for r in probes.results if r["kind"] == kind and r["phase"] == "slow" and
                            r.get(key) is not None)
            return {"median": values[len(values) // 2], "slowest": values[-1]} if values else None

        result = {
            "baselineFps": [round(b, 1) for b in baseline], "baselineKBps": round(base_bytes / 1000, 1),
            "slowWindows": windows, "slowKBps": round(slow_bytes / 1000, 1),
            "recoverSeconds": recover_seconds, "afterFps": [round(a, 1) for a in after],
            "encodedKbps": {"baseline": base_kbps and round(base_kbps), "slow": slow_kbps and round(slow_kbps),
                            "backToBaselineSeconds": rate_seconds},
            "relayConnections": len(handshakes), "relayClosedBeforeStop": len(closed_during),
            "ended": end_messages, "probes": probes.results,
            "pong": summary("pong", "seconds"),
            "paste": {"push": summary("paste", "pushSeconds"), "read": summary("paste", "readSeconds")},
            "open": summary("open", "seconds"), "stopAnswered": stop_answered, "workerLeft": worker_left,
        }
        relay_kept = args.resume or (len(handshakes) == connections_before and not closed_during)
        ok = (all(b > 0 for b in baseline) and not end_messages and relay_kept and
              all(w[0] > 0 and w[1] > 0 for w in windows) and back and rate_seconds is not None and
              all(r["ok"] for r in probes.results) and stop_answered and not worker_left and
              all((r.get(key) or 0) <= args.answer_within for r in probes.results
                  for key in ("pushSeconds", "readSeconds", "seconds")))
        result["ok"] = bool(ok)
    except Exception as error:  # reported as the result; the clean-up below still runs
        result["error"] = str(error)
    finally:
        stop_feedback.set()
        stop_processes([service, broker])
        if args.drive:
            stop_webclient(root)
        service_errors.close()
        keep_and_remove(work, root, args.keep)
    print(json.dumps(result))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
