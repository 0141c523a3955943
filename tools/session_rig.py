#!/usr/bin/python3
"""What the session scripts (stream_session.py, tracks_session.py, drive_session.py) share: bounded
waits, the JSON-lines logs of the test broker, and the host service started, enrolled and connected
on a simulated machine the caller laid out. Standard library only.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import owned_children


def wait_until(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


# The logs only grow: the lines of each already read whole stay parsed, so that a wait polling a
# long session's log parses each line once. A log that shrank or was replaced is read afresh.
# Waits in more than one thread read the same log (the stream's feedback beside its checks).
_parsed_logs = {}
_parsed_logs_lock = threading.Lock()


def read_jsonl(path):
    """The lines of a JSON-lines file that parse; none for a file that does not exist yet."""
    with _parsed_logs_lock:
        return _read_jsonl_locked(path)


def _read_jsonl_locked(path):
    try:
        with open(path, "rb") as f:
            info = os.fstat(f.fileno())
            key = (info.st_dev, info.st_ino)
            known = _parsed_logs.get(path)
            if known is None or known[0] != key or info.st_size < known[1]:
                known = (key, 0, [])
            _, offset, records = known
            f.seek(offset)
            data = f.read()
    except OSError:
        _parsed_logs.pop(path, None)
        return []
    whole = data.rfind(b"\n") + 1
    for line in data[:whole].split(b"\n"):
        line = line.strip()
        if line:
            try:
                records.append(json.loads(line))
            except ValueError:
                pass
    _parsed_logs[path] = (key, offset + whole, records)
    out = list(records)
    # A last line without its line feed yet counts if it parses, and is read again next time.
    tail = data[whole:].strip()
    if tail:
        try:
            out.append(json.loads(tail))
        except ValueError:
            pass
    return out


def children_with(pid, switch):
    """The child processes of pid whose command line holds switch."""
    try:
        found = subprocess.run(["pgrep", "-P", str(pid), "-f", "--", switch], capture_output=True, text=True)
    except OSError:
        return []
    return [int(p) for p in found.stdout.split()]


def processes_with_environment(entry):
    """The processes but this one whose environment holds `entry` ("NAME=value"), each process's
    argument list (bytes) by its pid."""
    found = {}
    marker = entry.encode()
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/environ" % name, "rb") as f:
                if marker not in f.read().split(b"\0"):
                    continue
            with open("/proc/%s/cmdline" % name, "rb") as f:
                found[int(name)] = f.read().split(b"\0")
        except OSError:
            pass
    return found


def give_console_logon_time(root):
    """Gives the console user's logon its time, from which the service takes a display change's
    recovery scope."""
    sessions_file = os.path.join(root, "machine", "sessions.json")
    with open(sessions_file) as f:
        sessions = json.load(f)
    for entry in sessions["sessions"]:
        if entry.get("console"):
            entry["logonTime"] = 1335000000000
    with open(sessions_file, "w") as f:
        f.write(json.dumps(sessions) + "\n")


def virtual_display_offered(channel_log):
    """The host announced its virtual display ready for a session (a "host.capabilities" it sent
    again once its probe found the owned monitors)."""
    for e in read_jsonl(channel_log):
        if e.get("event") != "received" or e.get("type") != "host.capabilities":
            continue
        try:
            if (json.loads(e["text"]).get("capabilities") or {}).get("virtualDisplayReady") is True:
                return True
        except ValueError:
            pass
    return False


# The capabilities acknowledgement (test_broker.py --channel-ack) that also takes the host's
# diagnostics, which wait_for_offer asks for.
DIAGNOSTICS_ACK = json.dumps({"diagnosticsProtocol": "host-diagnostics-v1"})


def last_diagnostics(channel_log):
    """The report of the last "host.diagnostics" the host sent; None before the first."""
    for e in reversed(read_jsonl(channel_log)):
        if e.get("event") == "received" and e.get("type") == "host.diagnostics":
            try:
                return json.loads(e["text"]).get("report")
            except ValueError:
                return None
    return None


def wait_for_offer(offered, channel_log, send, seconds, what):
    """Waits up to seconds for offered() (a capability the host announces once its display is
    ready), asking for the host's diagnostics meanwhile: their "native" section says at once when
    the service's bridge has no native display service, whose offer would then never come, and
    the last of them goes into the failure. The broker must take the diagnostics (DIAGNOSTICS_ACK);
    send(message) sends on its host channel."""
    deadline = time.monotonic() + seconds
    asked = None
    while True:
        if offered():
            return
        now = time.monotonic()
        # The host answers at most every 5 s.
        if asked is None or now - asked >= 5:
            send({"type": "host.diagnostics.request"})
            asked = now
        report = last_diagnostics(channel_log)
        native = (report or {}).get("native") if isinstance(report, dict) else None
        if isinstance(native, dict) and native.get("available") is False:
            raise RuntimeError("the host will never offer %s: its diagnostics show no native display service "
                               "(\"native\": %s)" % (what, json.dumps(native)))
        if now >= deadline:
            raise RuntimeError("the host never offered %s within %d s; its last diagnostics: %s"
                               % (what, seconds, json.dumps(native) if native is not None else "none"))
        time.sleep(0.2)


def use_native_display(root, viewport_trial=False, monitors=None):
    """Turns a machine laid out with --virtual-display to the native display provider's own path
    (display manager "v1"), with that many owned monitors when given, and gives the console user's
    logon its time (give_console_logon_time)."""
    give_console_logon_time(root)
    config = os.path.join(root, "ProgramData", "Zorvane", "Host", "native-display.json")
    with open(config) as f:
        native = json.load(f)
    if viewport_trial:
        native["viewportTrialEnabled"] = True
    native["displayManager"] = "v1"
    if monitors:
        native["monitors"] = monitors
    with open(config, "w") as f:
        f.write(json.dumps(native) + "\n")


def start_enrolled_service(binary, env, origin, channel_log, code, stderr=subprocess.DEVNULL):
    """Starts ZorvaneHost --service as the simulated service manager would, enrolls it with the
    broker at origin and waits until its host channel sends heartbeats. Returns the process."""
    service = subprocess.Popen([os.path.join(binary, "ZorvaneHost"), "--service"],
                               env=dict(env, ZORVANE_SCM_SERVICE="ZorvaneHost"),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr,
                               preexec_fn=owned_children.end_with_this_process())
    services = os.path.join(env["ZORVANE_LINUX_ROOT"], "machine", "services.json")

    def running():
        try:
            with open(services) as f:
                return json.load(f)["services"]["ZorvaneHost"]["state"] == 4
        except (OSError, ValueError, KeyError):
            return False

    if not wait_until(running, 30):
        stop_processes([service])
        raise RuntimeError("the service did not start")
    subprocess.run([os.path.join(binary, "ZorvaneHostTool"), "--enroll-stdin"],
                   input=json.dumps({"serverOrigin": origin, "code": code}), text=True, env=env,
                   check=True, stdout=subprocess.DEVNULL)
    if not wait_until(lambda: any(e.get("type") == "host.heartbeat" for e in read_jsonl(channel_log)), 60):
        stop_processes([service])
        raise RuntimeError("the host channel did not open")
    return service


def keep_and_remove(work, root, keep):
    """The end of a run's folder: with `keep`, its logs and packets (not the simulated machine
    under `root`) and the host's event logs are copied there first."""
    if keep:
        shutil.copytree(work, keep, dirs_exist_ok=True, ignore=shutil.ignore_patterns(os.path.basename(root)))
        for name in ("events.jsonl", "events.previous.jsonl"):
            log = os.path.join(root, "ProgramData", "Zorvane", "Host", name)
            if os.path.exists(log):
                shutil.copy(log, keep)
    shutil.rmtree(work, ignore_errors=True)


def stop_processes(processes):
    """SIGTERM, then after 20 s SIGKILL, for each process still running, in order."""
    for process in processes:
        if process and process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def last_answer(channel_log):
    """The type of the last text the host sent on the channel, and how long ago (s), or None."""
    for e in reversed(read_jsonl(channel_log)):
        if e.get("event") == "received" and e.get("type"):
            return "%s %.0f s ago" % (e["type"], max(0.0, time.time() - e.get("time", time.time())))
    return None


def require_programs(binary, names=("ZorvaneHost", "ZorvaneHostTool")):
    """Raises RuntimeError naming each program missing from the folder given with --bin."""
    missing = [name for name in names if not os.path.isfile(os.path.join(binary, name))]
    if missing:
        raise RuntimeError("%s not found in %s: build the Linux build (its programs are in build/linux/bin) or "
                           "name the folder that holds them with --bin" % (", ".join(missing), binary))


def hold_session(minutes, video_frames, ended, poll=5.0, gap_limit=30.0, channel_log=None):
    """A long run, for hands and benchmarks, never for CI: keeps a session that already streams
    for `minutes` and then checks that it still does. video_frames() is the number of video
    frames the client has so far, ended() what the host said to end the session (empty while it
    runs). The run stops early when the host ends the session or no frame comes for gap_limit
    seconds. Every minute a line on standard error says how long it held, the frames so far and,
    with the channel log, the host's last answer. Returns the figures; "stillStreaming" holds only
    when the session lasted the whole time, nothing ended it and frames still came at its end."""
    started = time.monotonic()
    before = video_frames()
    last_count, last_change, longest_gap = before, started, 0.0
    end = started + minutes * 60
    next_line = started + 60
    while time.monotonic() < end:
        time.sleep(max(0.0, min(poll, end - time.monotonic(), max(0.0, next_line - time.monotonic()))))
        now, count = time.monotonic(), video_frames()
        if count > last_count:
            last_count, last_change = count, now
        longest_gap = max(longest_gap, now - last_change)
        if now >= next_line:
            next_line += 60
            line = "held %.0f of %g min: %d video frames" % ((now - started) / 60, minutes, count - before)
            if channel_log:
                line += ", last answer: %s" % (last_answer(channel_log) or "none")
            print(line, file=sys.stderr, flush=True)
        if ended() or now - last_change > gap_limit:
            break
    held = time.monotonic() - started
    at_end = video_frames()
    more = wait_until(lambda: video_frames() > at_end, 10)
    frames = video_frames() - before
    return {"minutes": minutes, "heldSeconds": round(held, 1), "videoFrames": frames,
            "framesPerSecond": round(frames / held, 2) if held > 0 else None,
            "longestGapSeconds": round(longest_gap, 1), "ended": ended(),
            "stillStreaming": held >= minutes * 60 - 1 and more and not ended()}


def host_ended(channel_log, session, *logs):
    """The host's messages that end `session`: "stream.unavailable" and "session.unavailable" on
    the host channel (and on the other JSON-lines logs of the broker given)."""
    found = []
    for log in (channel_log,) + logs:
        for e in read_jsonl(log):
            if e.get("event") != "received" or e.get("type") not in ("stream.unavailable", "session.unavailable"):
                continue
            try:
                message = json.loads(e["text"])
            except (KeyError, ValueError):
                continue
            if message.get("sessionId") == session:
                found.append(message)
    return found
