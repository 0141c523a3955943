#!/usr/bin/python3
"""One drive session of the built service on loopback, checked from the client's side.

    python3 tools/drive_session.py --bin build/linux/bin [--fs] [--keep DIR] [--timeout S] [--minutes M]
                                   [--requests N]

Lays out a simulated machine (with a desktop a stream session can capture, alice signed in at
the console and the WebClient service installed but stopped) under a temporary root, starts the
test broker (HTTPS) with its drive relay client (tools/drive_peer.py, two shares of a temporary
folder, each holding hello.txt) and the host service,
enrolls, then plays the broker's part of one session: "session.start" with "driveProtocol"
"drive-v1" and the session's "driveUrl", and "session.stop" once the shares have their outcome.
The client also lists a third share whose name is no Unicode (a Latin-1 name, sent as a lone
surrogate escape) and then sends a text that is no JSON.
It prints the figures as one JSON line and exits 0 only when:
  - the service opened the drive relay with the host's credential and the drive open header;
  - the odd share is left out and counted once (drive event stage 18: three listed, one left
    out), and neither it nor the unreadable text ends the session;
  - its first "drive.mounted" names both shares "pending", and a later one has them "mapped"
    on Z and Y, in the shares' order;
  - alice's network drives in the simulated WNet map (machine/wnet.json) are Z and Y on the
    WebDAV server's URLs (\\localhost@PORT\TOKEN), each with its Explorer label, a program of
    the session reads each share's own hello.txt through its drive (the simulated WebClient
    fetches it, tools/simulated_webclient.py), and curl, another local process, gets nothing on
    the same URL;
  - after "session.stop" both drives and both labels are gone;
  - after "session.stop" the relay is closed, and the operational event log holds the drive
    events (action 247) in order: the ready stage (1), the WebClient preparation's own stage (6
    to 11) when it ran, the pass's outcome (2 or 3, with as many shares as were announced), the
    end (5) with "session_ended" (6), and the taking away (4) only when something was mapped.
With --fs the machine has WinFsp instead of the WebClient service and the session asks for the
file-system path ("driveFs" true); then, instead of the WebClient checks:
  - the later "drive.mounted" has both shares "mapped" on D and E (the simulated WinFsp's first
    free letters) and alice has no network drive;
  - through the mounted volume (tools/winfsp_volume.py, as Windows' I/O would) a client makes a
    folder, writes a 5 MiB file and reads it back, renames it, lists the 600-entry share and
    deletes a file, and the client's folder then holds exactly the expected tree, byte for byte;
    a write on the read-only share is refused and reaches nothing; each volume has its share's
    name as its label; a delete the client refuses (kept.txt) leaves the file listed and the
    service records the refusal (drive event stage 17 with "drive_denied");
  - each volume's Explorer label key (##zorvane#TOKEN in the simulated registry's MountPoints2)
    holds its share's name, and a label key a crashed helper left (planted before the start) is
    swept;
  - after "session.stop" both volumes and their label keys are gone, and the drive events read: ready (1), the WinFsp
    mounts' results (13, both mounted), the pass (2), then the end (5) and the taking away (4).
With --minutes M (a long run, for hands, not for CI) the session is kept for M minutes once the
shares have their outcome, and must still stream at their end (nothing ended it, no pause of the
video lasted 30 s, frames still arrive) with each drive still serving its own file ("longRun").
With --requests N (long use, for hands and benchmarks, not for CI; the WebClient path) a program of
the session reads hello.txt N times more through the drives, one after the other and each drive in
turn, every read a few drive requests to the client; "longUse" gives how many read the share's own
text and the median and slowest read, and the run passes only when all of them did.
Everything it starts is stopped and the root removed (unless --keep). Standard library only.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import owned_children  # noqa: E402 - children that end with this tool
import winfsp_volume  # noqa: E402 - the volume client beside this script
from session_rig import (hold_session, host_ended, read_jsonl, require_programs, start_enrolled_service,  # noqa: E402
                         wait_until)
SESSION = "7a2b3c4d-5e6f-4a70-8b9c-0d1e2f3a4b5c"
STOP_REQUEST = "1b2c3d4e-5f60-4b7c-8d9e-0f1a2b3c4d5e"
SHARES = [{"id": "docs", "name": "Documents"}, {"id": "pics", "name": "Pictures", "readOnly": True}]
ODD_SHARE = {"id": "odd", "name": "caf\udce9"}  # "caf\xe9" in Latin-1, as Python reads it
LETTERS = ["Z", "Y"]  # the first two free letters from Z down, in the shares' order
FS_LETTERS = ["D", "E"]  # the simulated WinFsp's first two free letters from D up
LISTED = 600  # files in the first share for the file-system path's listing
DRIVE_DENIED = 99  # the drive events' number of a reason outside their table, such as "drive_denied"
LABELS = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\MountPoints2\\"
FS_LABEL_PREFIX = "##zorvane#Zorvane-"  # a WinFsp drive's label key: "##zorvane#" and its 51-character token
STALE_FS_LABEL = FS_LABEL_PREFIX + "S" * 43


def drive_events(root):
    """The values of every drive event (hostAction, action 247) in the operational event log."""
    found = []
    for record in read_jsonl(os.path.join(root, "ProgramData", "Zorvane", "Host", "events.jsonl")):
        values = record.get("values", {})
        if record.get("event") == "hostAction" and values.get("action") == 247:
            found.append(values)
    return found


def network_drives(root, user):
    """alice's drives in the simulated WNet map: {letter: remote}."""
    try:
        with open(os.path.join(root, "machine", "wnet.json")) as f:
            drives = json.load(f).get("users", {}).get(user, [])
    except (OSError, ValueError):
        return {}
    return {d.get("local", "").rstrip(":"): d.get("remote", "") for d in drives}


def label_keys(root):
    """Explorer's MountPoints2 keys of the simulated registry: {key name: its "_LabelFromReg"}."""
    try:
        with open(os.path.join(root, "machine", "registry.json")) as f:
            keys = json.load(f).get("keys", {})
    except (OSError, ValueError):
        return {}
    return {k[len(LABELS):]: (v.get("_LabelFromReg") or {}).get("data") for k, v in keys.items()
            if k.upper().startswith(LABELS.upper()) and "\\" not in k[len(LABELS):]}


def drive_labels(root):
    """The names of the MountPoints2 keys that label a WebDAV drive (##localhost@PORT#TOKEN)."""
    return {k for k in label_keys(root) if k.lower().startswith("##localhost@")}


def fs_labels(root):
    """The WinFsp drives' label keys (##zorvane#TOKEN): {key name: label}."""
    return {k: v for k, v in label_keys(root).items() if k.lower().startswith(FS_LABEL_PREFIX.lower())}


def plant_stale_fs_label(root):
    """A label a crashed file-system helper left behind, which the next helper's start sweeps."""
    path = os.path.join(root, "machine", "registry.json")
    with open(path) as f:
        registry = json.load(f)
    registry.setdefault("keys", {})[LABELS + STALE_FS_LABEL] = {"_LabelFromReg": {"type": "REG_SZ", "data": "Old"}}
    with open(path + ".tmp", "w") as f:
        json.dump(registry, f)
    os.replace(path + ".tmp", path)


def start_drive_broker(work, env, shares, script, lifetime):
    """The test broker (HTTPS, its certificate in env's SSL_CERT_FILE) with its drive client over the
    folders below `shares`, logging into work/channel.jsonl and work/drive.jsonl:
    (process, origin, port, send), send(message) handing it a host channel message."""
    broker = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "test_broker.py"), "--ca-file", env["SSL_CERT_FILE"],
         "--log", os.path.join(work, "requests.jsonl"), "--channel-log", os.path.join(work, "channel.jsonl"),
         "--channel-stdin", "--drive-root", shares, "--drive-log", os.path.join(work, "drive.jsonl"),
         "--drive-script", json.dumps(script), "--lifetime", str(lifetime)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
        preexec_fn=owned_children.end_with_this_process())
    started = json.loads(broker.stdout.readline())

    def send(message):
        broker.stdin.write(json.dumps({"send": json.dumps(message, separators=(",", ":"))}) + "\n")
        broker.stdin.flush()

    return broker, started["origin"], started["port"], send


def lay_out_drive_machine(binary, env, fs):
    """The simulated machine of a drive session: alice at the console, and the WebClient service
    installed but stopped, or WinFsp installed."""
    subprocess.run([sys.executable, os.path.join(HERE, "simulated_machine.py"), env["ZORVANE_LINUX_ROOT"],
                    "--programs", binary, "--computer-name", "DRIVE-HOST",
                    "--owned-monitor", "--winfsp" if fs else "--webclient"],
                   check=True, env=env, stdout=subprocess.DEVNULL)


def drive_session_start(session, port, fs):
    """The broker's "session.start" of a stream session with drives on its drive relay."""
    start = {"type": "session.start", "sessionId": session, "mode": "stream", "width": 1280, "height": 720,
             "driveProtocol": "drive-v1",
             "driveUrl": "wss://127.0.0.1:%d/api/v1/hosts/sessions/%s/drive" % (port, session)}
    if fs:
        start["driveFs"] = True
    return start


def mounted_messages(drive_log):
    """Every "drive.mounted" the client received, parsed."""
    return [json.loads(e["text"]) for e in read_jsonl(drive_log)
            if e.get("event") == "received" and '"drive.mounted"' in e.get("text", "")]


def end_drive_rig(service, broker, root, work, keep, service_wait=30):
    """Stops the service (SIGTERM, then SIGKILL after `service_wait` s), the simulated WebClient and
    the broker, copies `work` to `keep` when given, and removes it."""
    if service:
        service.terminate()
        try:
            service.wait(service_wait)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()
    stop_webclient(root)
    if broker:
        broker.stdin.close()
        broker.terminate()
        broker.wait()
    if keep:
        # Sockets (the simulated services' control sockets) cannot be copied.
        shutil.copytree(work, keep, dirs_exist_ok=True,
                        ignore=lambda folder, names: [n for n in names
                                                      if stat.S_ISSOCK(os.lstat(os.path.join(folder, n)).st_mode)])
    shutil.rmtree(work, ignore_errors=True)


def stop_webclient(root):
    """Ends the simulated WebClient service the host started, which outlives the host service."""
    try:
        with open(os.path.join(root, "machine", "services.json")) as f:
            pid = json.load(f)["services"]["WebClient"].get("processId", 0)
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            ours = b"simulated_webclient.py" in f.read()
    except (OSError, ValueError, KeyError, TypeError):
        return
    if pid and ours:
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass


def read_through(remote, env):
    """hello.txt of a drive (\\\\localhost@PORT\\TOKEN) as a program of the session reads it: through
    the simulated WebClient, the redirector the host serves. (status, text)."""
    done = subprocess.run([sys.executable, os.path.join(HERE, "simulated_webclient.py"), "--read",
                           remote + "\\hello.txt"], stdout=subprocess.PIPE, env=env, timeout=60)
    status, _, body = done.stdout.partition(b"\n")
    return status.decode("ascii", "replace"), body.decode("utf-8", "replace")


def long_use_reads(drives, env, count):
    """`count` reads of hello.txt through the drives in turn; the figures."""
    names = {remote: share["name"] for share, remote in zip(SHARES, [drives.get(letter) for letter in LETTERS])}
    remotes = [drives[letter] for letter in LETTERS if letter in drives]
    good, seconds, first_failure = 0, [], None
    for i in range(count):
        remote = remotes[i % len(remotes)]
        started = time.monotonic()
        answer = read_through(remote, env)
        seconds.append(time.monotonic() - started)
        if answer == ("200", "hello from %s\n" % names.get(remote)):
            good += 1
        elif first_failure is None:
            first_failure = {"read": i, "answer": answer}
    seconds.sort()
    return {"reads": count, "good": good, "firstFailure": first_failure,
            "medianSeconds": round(seconds[len(seconds) // 2], 3) if seconds else None,
            "slowestSeconds": round(seconds[-1], 3) if seconds else None}


def read_directly(remote):
    """The same file over the server's URL from another local process (curl): its HTTP status."""
    host_port, _, token = remote[2:].partition("\\")
    port = host_port.partition("@")[2]
    done = subprocess.run(["curl", "-s", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                           "http://127.0.0.1:%s/%s/hello.txt" % (port, token)], stdout=subprocess.PIPE, text=True)
    return done.stdout


def client_tree(folder):
    """Every entry below a client share's folder: {name: SHA-256 of the file, or "/" for a folder}."""
    tree = {}
    for parent, folders, files in os.walk(folder):
        for name in folders:
            tree[os.path.relpath(os.path.join(parent, name), folder) + "/"] = "/"
        for name in files:
            with open(os.path.join(parent, name), "rb") as f:
                tree[os.path.relpath(os.path.join(parent, name), folder)] = hashlib.sha256(f.read()).hexdigest()
    return tree


def volume_gone(root, letter):
    return not os.path.exists(os.path.join(root, "run", "winfsp-%s.sock" % letter))


def work_through_volumes(root, shares):
    """The file-system path's work as a program in alice's session would do it, through the
    simulated WinFsp volumes on D (the writable share) and E (the read-only one)."""
    docs = os.path.join(shares, SHARES[0]["id"])
    expected = client_tree(docs)
    data = os.urandom(5 * 1048576)
    checks = {}
    labels = {}
    for letter in FS_LETTERS:
        volume = winfsp_volume.Volume(root, letter, timeout=60)
        try:
            labels[letter] = volume.call("volume")[0].get("label")
        finally:
            volume.close()
    checks["each volume is labelled with its share's name"] = \
        [labels.get(letter) for letter in FS_LETTERS] == [share["name"] for share in SHARES]
    volume = winfsp_volume.Volume(root, FS_LETTERS[0], timeout=120)
    try:
        volume.mkdir("\\new")
        expected["new/"] = "/"
        volume.put("\\new\\big.bin", data)
        checks["a 5 MiB file reads back as written"] = volume.get("\\new\\big.bin") == data
        volume.rename("\\new\\big.bin", "\\new\\moved.bin")
        expected["new/moved.bin"] = hashlib.sha256(data).hexdigest()
        listed = volume.list("\\")
        checks["the listing holds every file and folder"] = \
            sorted(listed) == sorted(name.rstrip("/") for name in expected if "/" not in name.rstrip("/"))
        volume.delete("\\f1000.txt")
        del expected["f1000.txt"]
        # Windows counts the file as gone at the cleanup; the client refuses, so it shows again.
        volume.delete("\\kept.txt")
        checks["a refused delete leaves the file listed"] = "kept.txt" in volume.list("\\")
    finally:
        volume.close()
    checks["the client's folder holds exactly the expected tree"] = client_tree(docs) == expected
    volume = winfsp_volume.Volume(root, FS_LETTERS[1], timeout=60)
    try:
        volume.put("\\refused.txt", b"no")
        refused = False
    except winfsp_volume.VolumeError:
        refused = True
    finally:
        volume.close()
    checks["a write on the read-only share is refused and reaches nothing"] = \
        refused and not os.path.exists(os.path.join(shares, SHARES[1]["id"], "refused.txt"))
    return checks


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of ZorvaneHost and ZorvaneHostTool")
    parser.add_argument("--fs", action="store_true", help="the WinFsp path instead of the WebClient's")
    parser.add_argument("--keep", help="copy the logs here")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--minutes", type=float, default=0, help="keep the session this long, then check it")
    parser.add_argument("--requests", type=int, default=0,
                        help="long use: this many more reads through the drives in the same session (not for CI)")
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)

    work = tempfile.mkdtemp(prefix="zorvane-drive-")
    env = dict(os.environ)
    env["ZORVANE_LINUX_ROOT"] = os.path.join(work, "root")
    env["SSL_CERT_FILE"] = os.path.join(work, "ca.pem")
    channel_log = os.path.join(work, "channel.jsonl")
    drive_log = os.path.join(work, "drive.jsonl")
    shares = os.path.join(work, "shares")
    os.makedirs(shares)
    for share in SHARES:
        os.makedirs(os.path.join(shares, share["id"]))
        with open(os.path.join(shares, share["id"], "hello.txt"), "w") as f:
            f.write("hello from %s\n" % share["name"])
    script = {"shares": SHARES + [ODD_SHARE], "after": ["{"]}
    if args.fs:
        script["opErrors"] = {"delete:kept.txt": "drive_denied"}
        with open(os.path.join(shares, SHARES[0]["id"], "kept.txt"), "w") as f:
            f.write("kept\n")
        for i in range(LISTED):
            with open(os.path.join(shares, SHARES[0]["id"], "f%d.txt" % (1000 + i)), "w") as f:
                f.write("%d\n" % i)
    broker = service = None
    result = {"ok": False}
    try:
        require_programs(binary)
        broker, origin, port, broker_send = start_drive_broker(work, env, shares, script,
                                                               args.timeout * 3 + 60 + args.minutes * 60)
        lay_out_drive_machine(binary, env, args.fs)
        if args.fs:
            plant_stale_fs_label(env["ZORVANE_LINUX_ROOT"])
        service = start_enrolled_service(binary, env, origin, channel_log, "DRIVE-CODE")

        start = drive_session_start(SESSION, port, args.fs)
        drive_url = start["driveUrl"]
        broker_send(start)

        def mounted():
            return mounted_messages(drive_log)

        def settled():
            m = mounted()
            return m and all(s.get("state") != "pending" for s in m[-1].get("shares", []))

        def refused():
            return any(e.get("type") == "stream.unavailable" for e in read_jsonl(channel_log))

        # A session the host refuses takes its drive session down with it.
        wait_until(lambda: settled() or refused(), args.timeout)
        root = env["ZORVANE_LINUX_ROOT"]
        drives = network_drives(root, "alice")
        labels = drive_labels(root)
        mounted_fs_labels = fs_labels(root)
        read = {letter: read_through(remote, env) for letter, remote in drives.items()}
        direct = {letter: read_directly(remote) for letter, remote in drives.items()}
        fs_checks = {}
        if args.fs and settled():
            try:
                fs_checks = work_through_volumes(root, shares)
            except (winfsp_volume.VolumeError, ConnectionError, OSError) as failure:
                fs_checks = {"the volumes served the client's work (%s)" % failure: False}
        long_use = None
        if args.requests > 0 and not args.fs and read:
            long_use = long_use_reads(drives, env, args.requests)
        long_run = None
        if args.minutes > 0:
            def video_count():
                return sum(1 for e in read_jsonl(channel_log) if e.get("head", "").startswith("01"))
            long_run = hold_session(args.minutes, video_count, lambda: host_ended(channel_log, SESSION),
                                    channel_log=channel_log)
            # The drives still serve their files at the end.
            if not args.fs:
                long_run["readsAtEnd"] = {letter: read_through(remote, env) for letter, remote in drives.items()}
        broker_send({"type": "session.stop", "sessionId": SESSION, "sessionStopProtocol": "stop-v1",
                     "stopRequestId": STOP_REQUEST, "reason": "user_requested"})
        closed = wait_until(lambda: any(e.get("event") == "closed" for e in read_jsonl(drive_log)), args.timeout)
        stopped = wait_until(lambda: any(e.get("type") == "host.session.stopped" for e in read_jsonl(channel_log)),
                             args.timeout)
        ended = wait_until(lambda: any(v.get("stage") == 5 for v in drive_events(env["ZORVANE_LINUX_ROOT"])), 30)
        taken_away = wait_until(lambda: not network_drives(root, "alice") and not drive_labels(root) and
                                not fs_labels(root), 30)
        volumes_gone = wait_until(lambda: all(volume_gone(root, letter) for letter in FS_LETTERS), 30)

        handshakes = [e for e in read_jsonl(drive_log) if e.get("event") == "handshake"]
        messages = mounted()
        first = messages[0]["shares"] if messages else []
        last = messages[-1]["shares"] if messages else []
        ids = [s["id"] for s in SHARES]
        events = drive_events(env["ZORVANE_LINUX_ROOT"])
        odd_counts = [v for v in events if v.get("stage") == 18]
        events = [v for v in events if v.get("stage") != 18]
        stages = [v.get("stage") for v in events]
        any_mapped = any(s.get("state") == "mapped" for s in last)
        webdav = {letter: remote for letter, remote in drives.items() if remote.startswith("\\\\localhost@")}
        expected_labels = {"##" + remote[2:].replace("\\", "#") for remote in webdav.values()}
        pass_stage = next((v for v in events if v.get("stage") in (2, 3)), {})
        end_stage = next((v for v in events if v.get("stage") == 5), {})
        # The WebClient preparation writes its own stage (6 to 11) before the pass maps; the end
        # (5) and the taking away (4) come from two threads, in either order.
        own = [stage for stage in stages if not 6 <= stage <= 11]
        preparing = [i for i, stage in enumerate(stages) if 6 <= stage <= 11]
        ordered = (own[:2] == [1, 2 if pass_stage.get("stage") == 2 else 3] and
                   sorted(own[2:]) == sorted([5] + ([4] if any_mapped else [])) and
                   all(0 < i < stages.index(own[1]) for i in preparing))
        if args.fs:
            # The WinFsp mounts' results (13) come before the pass's outcome, with no fallback.
            mounts = next((v for v in events if v.get("stage") == 13), {})
            refused_delete = [v for v in events if v.get("stage") == 17]
            fs_checks["the service recorded the refused delete"] = \
                [v.get("error") for v in refused_delete] == [DRIVE_DENIED] and refused_delete[0].get("ok") is False
            stages = [v.get("stage") for v in events if v.get("stage") != 17]
            ordered = (stages[:3] == [1, 13, 2] and sorted(stages[3:]) == [4, 5] and mounts.get("ok") is True and
                       mounts.get("expected") == 2 and mounts.get("missing") == 0)
        checks = {
            "the stream session ran (no stream.unavailable)": not refused(),
            "the odd share is left out and counted once (18: 3 listed, 1 left out)":
                [(v.get("expected"), v.get("missing")) for v in odd_counts] == [(3, 1)] and
                all(s.get("id") != ODD_SHARE["id"] for m in messages for s in m.get("shares", [])),
            "relay opened with the credential and the drive open header":
                len(handshakes) == 1 and handshakes[0].get("ok") is True and handshakes[0].get("open") == "drive.open-v1",
            "first drive.mounted: both pending":
                [s.get("id") for s in first] == ids and all(s.get("state") == "pending" for s in first),
            "relay closed after session.stop": closed,
            "stop answered": stopped,
            "stage events in order": ended and ordered,
            "the pass counted both shares": pass_stage.get("expected") == 2,
            "ended with session_ended (6)": end_stage.get("error") == 6,
        }
        letters = FS_LETTERS if args.fs else LETTERS
        checks["later drive.mounted: both mapped on %s and %s" % tuple(letters)] = \
            [(s.get("id"), s.get("state"), s.get("letter")) for s in last] == \
            [(i, "mapped", letter) for i, letter in zip(ids, letters)]
        if args.fs:
            checks.update(fs_checks or {"the volumes served the client's work": False})
            checks["no network drive in the user's session"] = not drives and not labels
            checks["each volume has its Explorer label (its share's name), and the stale one is swept"] = \
                sorted(mounted_fs_labels.values()) == sorted(share["name"] for share in SHARES) and \
                all(len(k) == 61 for k in mounted_fs_labels) and STALE_FS_LABEL not in mounted_fs_labels
            checks["session.stop took both volumes and their labels away"] = volumes_gone and taken_away
        else:
            checks.update({
                "the user's network drives are Z and Y on the WebDAV server":
                    sorted(webdav) == sorted(LETTERS) and len(drives) == 2,
                "each drive has its Explorer label": bool(expected_labels) and labels == expected_labels,
                "a program reads each share's own file through its drive":
                    [read.get(letter) for letter in LETTERS] == [("200", "hello from %s\n" % s["name"]) for s in SHARES],
                "another local process gets nothing on the drives' URLs":
                    [direct.get(letter) for letter in LETTERS] == ["000", "000"],
                "session.stop took the drives and their labels away": taken_away,
            })
        if args.requests > 0:
            checks["%d more reads through the drives each read the share's own file" % args.requests] = \
                bool(long_use) and long_use["good"] == args.requests
        if long_run is not None:
            checks["the session still streamed after %s minutes" % args.minutes] = long_run["stillStreaming"]
            if not args.fs:
                checks["the drives still served their files then"] = long_run["readsAtEnd"] == read
        result = {"ok": all(checks.values()), "checks": checks, "longRun": long_run, "longUse": long_use,
                  "driveUrl": drive_url, "mounted": messages, "drives": drives, "labels": sorted(labels),
                  "fsLabels": mounted_fs_labels, "events": events}
    except Exception as failure:  # noqa: BLE001 - reported in the result line
        result["error"] = str(failure)
    finally:
        end_drive_rig(service, broker, env["ZORVANE_LINUX_ROOT"], work, args.keep)
    print(json.dumps(result))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
