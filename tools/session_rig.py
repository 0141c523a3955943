#!/usr/bin/python3
"""What the session scripts (stream_session.py, tracks_session.py, drive_session.py) share: bounded
waits, the JSON-lines logs of the test broker, and the host service started, enrolled and connected
on a simulated machine the caller laid out. Standard library only.
"""

import json
import os
import signal
import subprocess
import threading
import time

import owned_children


def wait_until(predicate, seconds):
    deadline = time.time() + seconds
    while time.time() < deadline:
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


def use_native_display(root, viewport_trial=False, monitors=None):
    """Turns a machine laid out with --virtual-display to the native display provider's own path
    (display manager "v1"), with that many owned monitors when given, and gives the console user's logon its time, from which the service
    takes a display change's recovery scope."""
    sessions_file = os.path.join(root, "machine", "sessions.json")
    with open(sessions_file) as f:
        sessions = json.load(f)
    for entry in sessions["sessions"]:
        if entry.get("console"):
            entry["logonTime"] = 1335000000000
    with open(sessions_file, "w") as f:
        f.write(json.dumps(sessions) + "\n")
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
