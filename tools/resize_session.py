#!/usr/bin/python3
"""A single-monitor session of the Linux build resized by the client, checked from outside.

    python3 tools/resize_session.py --bin build/linux/bin [--rollback | --kill-worker] [--keep DIR] [--timeout S]
                                    [--minutes M] [--resizes N]

Lays out a simulated machine whose host virtual display shows its monitor "0" with the native
display provider on (viewport trials allowed), starts the test broker and the host service,
enrolls, waits until the host's capabilities offer viewport provisioning (the service's probe
worker activated the leased monitor and the native display is stable), then plays the client:

  - "session.start" of a 1280 x 720 single-monitor stream with epoch resizes on monitor "0";
  - a malformed "stream.resize" (width 321, a bad session id) and one for monitor "1": each is
    answered "stream.resize.failed" with "unchanged" true ("Invalid viewport dimensions",
    "unsupported_display_mode"), the broker sees no new host channel connection after them, and
    the stream goes on;
  - "stream.resize" to 1280 x 720 (epoch 1), then to 1920 x 1080 (epoch 2). After each, the
    world (machine/displays.json, read through tools/simulated_displays.py's layout) must show the
    owned monitor at that size, and a "stream.info" with the resize's ids and size must come;
  - "session.stop".

With --resizes N (long use, for hands and benchmarks, never for CI) N more resizes follow the two
checked ones in the same session, between 1280 x 720 and 1920 x 1080, each waited for; the result's
"longUse" gives how many were applied, the median and slowest answer times, and the run passes only
when every one was applied and the stream goes on.

With --rollback the second resize meets a display configuration that shows its changes only
after many queries (the world's "applyDelay" fault): the change misses its checks, the worker
rolls it back and the service confirms it restored; the client gets "stream.resize.failed" with
"rollbackAttempted" and "rollbackSucceeded" true, and the service ends the session as it does
after every failed resize. Every active path of the world (source, target, position, size, the
mode records they name) must then equal the baseline the first resize left, a foreign monitor
(the console's, primary at (0, 0)) beside the owned one.

With --kill-worker the worker dies inside the second resize: it has asked the service for the new
size and applied its topology, which the world holds back ("applyDelay"), when the test kills it.
The service rolls the driver back and the machine then shows the late change (the fault is
released). Within the retry pacing and the next activation the service's runtime must be
"stable" again without a restart, every active path must equal the baseline as above, and a
next session must stream.

The broker keeps every media frame (tools/test_broker.py --media-dir); ffprobe, the test's truth,
decodes video.h264 without an error (none over missing references either, also after the refused
requests, whose queued frames the host dropped) and must find frames of every size the stream was
described with.
It prints the figures as one JSON line and exits 0 only when every check held.

With --minutes M (a long run, for hands, not for CI; not with --rollback or --kill-worker) the
resized session is kept for M minutes before "session.stop" and must still stream at their end:
nothing ended it, no pause of the video lasted 30 s, and frames still arrive ("longRun").

Standard library only (and ffprobe).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import owned_children  # noqa: E402 - children that end with this tool
from stream_session import children_with, read_jsonl  # noqa: E402  (the same session's helpers)
from session_rig import (hold_session, host_ended, require_programs, use_native_display, wait_for_offer,  # noqa: E402
                         DIAGNOSTICS_ACK)
from simulated_displays import active_paths, update_displays  # noqa: E402
SESSION = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"
NEXT_SESSION = "7a2d3b4c-5e6f-4a71-9b8c-0d1e2f3a4b5c"
STOP_REQUEST = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"
VIRTUAL_ADAPTER_LOW = 0x2000


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    return predicate()


def owned_monitor_size(root):
    """The size of the active path of the virtual adapter's target 0 in the world's display
    configuration ("paths" and "modes" of machine/displays.json): the source mode it shows
    (DISPLAYCONFIG_PATH_INFO 72 bytes, DISPLAYCONFIG_MODE_INFO 64, little-endian)."""
    import struct
    with open(os.path.join(root, "machine", "displays.json")) as f:
        world = json.load(f)
    modes = [bytes.fromhex(m) for m in world.get("modes", [])]
    for record in world.get("paths", []):
        path = bytes.fromhex(record)
        adapter_low, = struct.unpack_from("<I", path, 0)
        source_mode, = struct.unpack_from("<I", path, 12)
        target_low, = struct.unpack_from("<I", path, 20)
        target, = struct.unpack_from("<I", path, 28)
        flags, = struct.unpack_from("<I", path, 68)
        if not flags & 1 or target_low != VIRTUAL_ADAPTER_LOW or target != 0:
            continue
        index = source_mode >> 16 if flags & 8 else source_mode  # packed: the high half
        if index >= len(modes):
            return None
        width, height = struct.unpack_from("<II", modes[index], 16)
        return width, height
    return None


def set_world_fault(root, name, value):
    update_displays(root, lambda world: world.setdefault("faults", {}).__setitem__(name, value))


def world_holds_pending_change(root):
    try:
        with open(os.path.join(root, "machine", "displays.json")) as f:
            return "pendingCcd" in json.load(f)
    except (OSError, ValueError):
        return False


class Session:
    def __init__(self, binary, work, timeout, machine="--owned-monitor", minutes=0):
        self.binary = binary
        self.minutes = minutes
        self.machine = machine
        self.work = work
        self.timeout = timeout
        self.env = dict(os.environ)
        self.root = self.env["ZORVANE_LINUX_ROOT"] = os.path.join(work, "root")
        self.env["SSL_CERT_FILE"] = os.path.join(work, "ca.pem")
        self.media = os.path.join(work, "media")
        os.makedirs(self.media)
        self.channel_log = os.path.join(work, "channel.jsonl")
        self.broker = self.service = None
        self.lock = threading.Lock()

    def send(self, message):
        with self.lock:
            self.broker.stdin.write(json.dumps({"send": json.dumps(message, separators=(",", ":"))}) + "\n")
            self.broker.stdin.flush()

    def received(self, kind=None):
        return [e for e in read_jsonl(self.channel_log)
                if e.get("event") == "received" and (kind is None or e.get("type") == kind)]

    def texts(self, kind):
        return [json.loads(e["text"]) for e in self.received(kind)]

    def video_frames(self):
        return [m for m in read_jsonl(os.path.join(self.media, "media.jsonl")) if m["kind"] == 1]

    def start(self):
        self.broker = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "test_broker.py"), "--ca-file", self.env["SSL_CERT_FILE"],
             "--log", os.path.join(self.work, "requests.jsonl"), "--channel-log", self.channel_log,
             "--channel-stdin", "--channel-ack", DIAGNOSTICS_ACK, "--media-dir", self.media,
             "--lifetime", str(self.timeout + 120 + self.minutes * 60)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=self.env, text=True,
            preexec_fn=owned_children.end_with_this_process())
        origin = json.loads(self.broker.stdout.readline())["origin"]
        subprocess.run([sys.executable, os.path.join(HERE, "simulated_machine.py"), self.root, "--programs",
                        self.binary, "--computer-name", "RESIZE-HOST", "--virtual-display", self.machine],
                       check=True, env=self.env, stdout=subprocess.DEVNULL)
        # The native provider's own path (not display v2) with viewport trials allowed; the console
        # user's logon carries its time, which gives the change its recovery scope.
        use_native_display(self.root, viewport_trial=True)
        service_env = dict(self.env, ZORVANE_SCM_SERVICE="ZorvaneHost")
        self.service = subprocess.Popen([os.path.join(self.binary, "ZorvaneHost"), "--service"], env=service_env,
                                        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, preexec_fn=owned_children.end_with_this_process())
        services = os.path.join(self.root, "machine", "services.json")

        def running():
            try:
                with open(services) as f:
                    return json.load(f)["services"]["ZorvaneHost"]["state"] == 4
            except (OSError, ValueError, KeyError):
                return False

        if not wait_until(running, 30):
            raise RuntimeError("the service did not start")
        subprocess.run([os.path.join(self.binary, "ZorvaneHostTool"), "--enroll-stdin"],
                       input=json.dumps({"serverOrigin": origin, "code": "RESIZE-CODE"}), text=True, env=self.env,
                       check=True, stdout=subprocess.DEVNULL)
        if not wait_until(lambda: any(e.get("type") == "host.heartbeat" for e in read_jsonl(self.channel_log)), 60):
            raise RuntimeError("the host channel did not open")

        def provisioning():
            return any((c.get("capabilities") or {}).get("viewportProvisioning") is True
                       for c in self.texts("host.capabilities"))

        # The capabilities are announced again whenever the display's state changed.
        wait_for_offer(provisioning, self.channel_log, self.send, self.timeout, "viewport provisioning")

    def start_stream(self, session=SESSION):
        frames_before = len(self.video_frames())
        self.send({"type": "session.start", "sessionId": session, "mode": "stream", "width": 1280, "height": 720,
                   "fps": 30, "audio": False, "monitor": "0", "resizeProtocol": "epoch-v1", "bitrate": 4000000})
        if not wait_until(lambda: [m for m in self.texts("stream.info") if m.get("sessionId") == session],
                          self.timeout):
            raise RuntimeError("no stream.info arrived for %s" % session)
        if not wait_until(lambda: len(self.video_frames()) >= frames_before + 10, self.timeout):
            raise RuntimeError("the stream of %s sent no video" % session)

    def host_file(self, *names):
        return os.path.join(self.root, "ProgramData", "Zorvane", "Host", *names)

    def native_runtime(self):
        """The native display service's runtime record and published state; {} for a file that
        cannot be read now."""
        found = []
        for path in (self.host_file("private", "native-display-runtime.json"),
                     self.host_file("native-display-state.json")):
            try:
                with open(path) as f:
                    found.append(json.load(f))
            except (OSError, ValueError):
                found.append({})
        return found

    def handshakes(self):
        """The host channel connections the broker accepted so far."""
        return sum(1 for e in read_jsonl(self.channel_log) if e.get("event") == "handshake")

    def resize(self, epoch, width, height):
        """Sends one resize; answers the (identity, sent time)."""
        request = {"type": "stream.resize", "sessionId": SESSION, "requestId": "resize-%d" % epoch,
                   "resizeId": str(uuid.uuid4()), "epoch": epoch, "monitor": "0", "width": width,
                   "height": height, "fps": 30}
        sent = time.time()
        self.send(request)
        return request, sent

    def answer(self, request):
        """The matching "stream.info" or "stream.resize.failed", whichever comes first."""
        def matching():
            for kind in ("stream.info", "stream.resize.failed"):
                for m in self.texts(kind):
                    if m.get("resizeId") == request["resizeId"]:
                        return kind, m
            return None
        return wait_until(matching, self.timeout)

    def stop(self, session=SESSION):
        self.send({"type": "session.stop", "sessionId": session, "sessionStopProtocol": "stop-v1",
                   "stopRequestId": STOP_REQUEST, "reason": "user_requested"})
        return wait_until(lambda: any(m.get("sessionId") == session for m in self.texts("host.session.stopped")), 30)

    def close(self):
        for process in (self.service, self.broker):
            if process and process.poll() is None:
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=20)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()


def decoded_sizes(video):
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=width,height",
                            "-of", "csv=p=0", video], capture_output=True, text=True)
    # ffprobe reports a frame decoded over missing references on standard error.
    errors = [line for line in probe.stderr.splitlines() if line.strip()]
    sizes = {}
    for line in probe.stdout.split():
        parts = line.strip().split(",")
        if len(parts) >= 2 and parts[0].isdigit() and parts[1].isdigit():
            key = "%sx%s" % (parts[0], parts[1])
            sizes[key] = sizes.get(key, 0) + 1
    return sizes, probe.returncode, errors


def kill_inside_the_resize(session, result):
    """Kills the worker once it has applied the resize's topology (held back by the world), waits
    until the service has taken the driver back and releases the late change; then waits until the
    runtime is stable again, the way the next activation leaves it."""
    prepared = wait_until(lambda: session.native_runtime()[1].get("configurationPending") is True and
                          world_holds_pending_change(session.root), session.timeout)
    workers = children_with(session.service.pid, "--worker")
    result["killedInside"] = bool(prepared and workers and session.native_runtime()[0].get("phase") == "changing")
    for pid in workers:
        os.kill(pid, signal.SIGKILL)
    result["rolledBack"] = bool(wait_until(lambda: session.native_runtime()[0].get("phase") not in (None, "changing"),
                                           session.timeout))
    set_world_fault(session.root, "applyDelay", 1)
    killed = time.monotonic()

    def stable():
        runtime, state = session.native_runtime()
        return (runtime.get("phase") == "stable" and state.get("recoveryRequired") is False and
                state.get("configurationPending") is False and state.get("leaseActive") is True)
    result["stableAgain"] = bool(wait_until(stable, session.timeout))
    result["secondsToStable"] = round(time.monotonic() - killed, 1)
    runtime, state = session.native_runtime()
    result["runtimeAfter"] = {"phase": runtime.get("phase"), "generation": runtime.get("generation"),
                              "recoveryRequired": state.get("recoveryRequired")}


def long_use_resizes(session, count):
    """The long-use mode, for hands and benchmarks, never for CI: `count` more resizes after the
    two checked ones (epochs 3 on, between 1280x720 and 1920x1080), each waited for. Returns the
    figures; "allApplied" holds when every one was answered "stream.info" at its size."""
    applied, seconds, first_failure = 0, [], None
    for i in range(count):
        epoch = 3 + i
        width, height = (1280, 720) if i % 2 == 0 else (1920, 1080)
        request, sent = session.resize(epoch, width, height)
        answer = session.answer(request)
        if answer and answer[0] == "stream.info" and answer[1].get("width") == width and \
                answer[1].get("height") == height:
            applied += 1
            seconds.append(time.time() - sent)
        elif first_failure is None:
            first_failure = {"epoch": epoch, "answer": answer[1] if answer else None}
            break
    seconds.sort()
    frames_before = len(session.video_frames())
    streaming = bool(wait_until(lambda: len(session.video_frames()) >= frames_before + 10, session.timeout))
    return {"resizes": count, "applied": applied, "firstFailure": first_failure,
            "medianSeconds": round(seconds[len(seconds) // 2], 3) if seconds else None,
            "slowestSeconds": round(seconds[-1], 3) if seconds else None,
            "streamingAfter": streaming, "allApplied": applied == count and streaming}


def run_checks(session, rollback, kill, resizes=0):
    result = {"ok": False}
    session.start()
    result["worldAtStart"] = owned_monitor_size(session.root)
    session.start_stream()
    result["firstInfo"] = {k: session.texts("stream.info")[0].get(k) for k in ("width", "height", "sourceWidth")}
    failing = rollback or kill
    if not failing:
        # Requests the host does not take are answered and the channel, which carries every
        # session of the machine, stays up; the stream goes on (after a key frame).
        bad = {"type": "stream.resize", "sessionId": "not-a-session", "requestId": "bad", "resizeId": "bad",
               "epoch": 1, "monitor": "0", "width": 321, "height": 720, "fps": 30}
        other = {"type": "stream.resize", "sessionId": SESSION, "requestId": "other", "resizeId": str(uuid.uuid4()),
                 "epoch": 1, "monitor": "1", "width": 1280, "height": 720, "fps": 30}
        # A reconnect before this point (the enrollment's reload may replace the first channel) is
        # not the requests' doing: the channel must only stay as it is from here on.
        connections_before = session.handshakes()
        for request in (bad, other):
            session.send(request)
        refusals = wait_until(lambda: [m for m in session.texts("stream.resize.failed")
                                       if m.get("resizeId") in ("bad", other["resizeId"])]
                              if len(session.texts("stream.resize.failed")) >= 2 else None, session.timeout) or []
        result["refusals"] = [(m.get("reason"), m.get("unchanged")) for m in refusals]
        frames_before = len(session.video_frames())
        result["framesAfterRefusals"] = bool(wait_until(lambda: len(session.video_frames()) >= frames_before + 10,
                                                        session.timeout))
        result["channelConnections"] = session.handshakes()
        result["reconnectsAfterRefusals"] = result["channelConnections"] - connections_before
    steps = []
    plan = [(1, 1280, 720), (2, 1920, 1080)]
    baseline = None
    for epoch, width, height in plan:
        if failing and epoch == 2:
            baseline = active_paths(session.root)
            set_world_fault(session.root, "applyDelay", 1000)
        request, _ = session.resize(epoch, width, height)
        if kill and epoch == 2:
            kill_inside_the_resize(session, result)
            steps.append({"epoch": epoch, "size": "%dx%d" % (width, height), "answer": None, "message": None,
                          "world": owned_monitor_size(session.root)})
            break
        answer = session.answer(request)
        wait_until(lambda: owned_monitor_size(session.root) == (width, height), 5)
        step = {"epoch": epoch, "size": "%dx%d" % (width, height), "answer": answer[0] if answer else None,
                "message": answer[1] if answer else None, "world": owned_monitor_size(session.root)}
        if answer and answer[0] == "stream.info":
            frames_before = len(session.video_frames())
            step["framesAfter"] = bool(wait_until(lambda: len(session.video_frames()) >= frames_before + 10,
                                                  session.timeout))
        steps.append(step)
        if not answer or answer[0] != "stream.info":
            break
    result["steps"] = steps
    # After a failed resize the service ends the session: its worker goes.
    ended = failing and wait_until(lambda: not children_with(session.service.pid, "--worker"), 20)
    if failing:
        # Compared once the service left the display as it stays: after the rollback's restore,
        # or after the recovery from the killed worker.
        # A change the world still holds back must put back the same, once it shows.
        after, held = active_paths(session.root), active_paths(session.root, pending=True)
        result["pathsRestored"] = baseline is not None and after == baseline and held in (None, baseline)
        if not result["pathsRestored"]:
            result["baselinePaths"], result["pathsAfter"], result["pathsHeldBack"] = baseline, after, held
    if kill:
        result["nextSessionStreamed"] = False
        if result.get("stableAgain"):
            session.start_stream(NEXT_SESSION)
            result["nextSessionStreamed"] = True
            result["stopAnswered"] = bool(session.stop(NEXT_SESSION))
        else:
            result["stopAnswered"] = bool(session.stop())
    else:
        if resizes > 0 and len(steps) == 2 and all(s["answer"] == "stream.info" for s in steps):
            result["longUse"] = long_use_resizes(session, resizes)
        if session.minutes > 0:
            result["longRun"] = hold_session(session.minutes, lambda: len(session.video_frames()),
                                             lambda: host_ended(session.channel_log, SESSION),
                                             channel_log=session.channel_log)
        result["stopAnswered"] = bool(session.stop())
    result["workerLeft"] = not wait_until(lambda: not children_with(session.service.pid, "--worker"), 30)
    sizes, code, errors = decoded_sizes(os.path.join(session.media, "video.h264"))
    result["decodedSizes"] = sizes
    result["ffprobeExit"] = code
    result["decodeErrors"] = errors[:5]
    first, second = (steps + [{}, {}])[:2]
    if not failing:
        result["ok"] = bool(
            len(steps) == 2 and all(s["answer"] == "stream.info" and s.get("framesAfter") for s in steps) and
            first["world"] == (1280, 720) and second["world"] == (1920, 1080) and
            second["message"].get("width") == 1920 and second["message"].get("height") == 1080 and
            sizes.get("1280x720", 0) > 0 and sizes.get("1920x1080", 0) > 0 and code == 0 and not errors and
            result["refusals"] == [("Invalid viewport dimensions", True), ("unsupported_display_mode", True)] and
            result["framesAfterRefusals"] and result["reconnectsAfterRefusals"] == 0 and
            result["stopAnswered"] and not result["workerLeft"] and
            result.get("longRun", {"stillStreaming": True})["stillStreaming"] and
            (resizes == 0 or (result.get("longUse") or {}).get("allApplied") is True))
    elif rollback:
        failed = second.get("message") or {}
        result["sessionEnded"] = bool(ended)
        result["ok"] = bool(
            first.get("answer") == "stream.info" and first.get("world") == (1280, 720) and
            second.get("answer") == "stream.resize.failed" and failed.get("rollbackAttempted") is True and
            failed.get("rollbackSucceeded") is True and second.get("world") == (1280, 720) and
            result["pathsRestored"] and
            result["sessionEnded"] and sizes.get("1280x720", 0) > 0 and sizes.get("1920x1080", 0) == 0 and
            code == 0 and not errors and not result["workerLeft"])
    else:
        result["sessionEnded"] = bool(ended)
        result["ok"] = bool(
            first.get("answer") == "stream.info" and first.get("world") == (1280, 720) and
            result["killedInside"] and result["rolledBack"] and result["stableAgain"] and
            result["pathsRestored"] and result["sessionEnded"] and result["nextSessionStreamed"] and
            result["stopAnswered"] and sizes.get("1280x720", 0) > 0 and sizes.get("1920x1080", 0) == 0 and
            code == 0 and not errors and not result["workerLeft"])
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of ZorvaneHost and ZorvaneHostTool")
    failure = parser.add_mutually_exclusive_group()
    failure.add_argument("--rollback", action="store_true", help="the second resize is rolled back by the worker")
    failure.add_argument("--kill-worker", action="store_true", help="the worker is killed inside the second resize")
    parser.add_argument("--keep", help="copy the broker's media and logs here")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--minutes", type=float, default=0, help="keep the resized session this long, then check it")
    parser.add_argument("--resizes", type=int, default=0,
                        help="long use: this many more resizes in the same session, each waited for (not for CI)")
    args = parser.parse_args()
    if (args.minutes or args.resizes) and (args.rollback or args.kill_worker):
        parser.error("--minutes and --resizes cannot go with --rollback or --kill-worker: a long run or long use "
                     "keeps a session that streams on, and those two end theirs")
    if not 0 <= args.resizes <= 65533:
        parser.error("--resizes: the client's epochs end at 65535")
    work = tempfile.mkdtemp(prefix="zorvane-resize-")
    # A foreign monitor beside the owned one where the display must be put back.
    machine = "--extended-display" if args.rollback or args.kill_worker else "--owned-monitor"
    session = Session(os.path.abspath(args.bin), work, args.timeout, machine, args.minutes)
    result = {"ok": False}
    try:
        require_programs(os.path.abspath(args.bin), ("ZorvaneHost", "ZorvaneHostTool", "ZorvaneDisplay"))
        result = run_checks(session, args.rollback, args.kill_worker, args.resizes)
    except Exception as error:  # reported as the result; the clean-up below still runs
        result["error"] = str(error)
    finally:
        session.close()
        if args.keep:
            shutil.copytree(work, args.keep, dirs_exist_ok=True, symlinks=True)
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result))
    return 0 if result.get("ok") else 1


if __name__ == "__main__":
    sys.exit(main())
