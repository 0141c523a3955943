#!/usr/bin/python3
"""Remote sessions of the Windows build's own programs under Wine, checked from the client's side.

    python3 tools/wine_session.py --bin build/windows-wine/bin [--keep DIR] [--timeout 480]

The Windows test build (ZORVANE_WINE_STANDINS, whose stand-ins answer what Wine cannot give and
say so on standard error) is installed as a user installs it by hand (the README's "Installing
the Windows service by hand"): in a Wine prefix of its own, on a private Xvfb display with one
wineserver, ZorvaneHost.exe --service under Wine's service manager, enrolled with
ZorvaneHostTool.exe --enroll-stdin against the test broker on plain HTTP with "httpConsentOrigin".
Then the broker plays the client of two sessions, the first with a clipboard relay, while the
window of tools/wine_session_window_win32.cpp covers Wine's desktop with its pattern and records
what reaches it. It prints the figures as one JSON line and exits 0 only when:
  - the service runs and its channel is online: a "host.capabilities" with "interactiveSession"
    true and heartbeats; the settings program's status (ZorvaneHostTool --settings-rpc-stdin)
    reads the broker online, and the tray's self-test shows its icon;
  - the first session's "stream.info" came, every H.264 frame of it decodes (ffprobe, outside
    Wine) at the size it names, and its last frame shows the window's pattern: each cell's
    middle within 24 of the painted colour and a PSNR of at least 25 dB against the pattern
    drawn here (FFmpeg's psnr filter); "audio" says it is not available, as for a machine
    without an output device;
  - a pointer move, a click, a key and a text event reach the window through the host's
    injection as the window saw them, and the sampled key is acknowledged ("input.ack" ok);
  - a text copied in the window reaches the clipboard client (its SHA-256), and the client's
    pushed text lands on Wine's clipboard (the window reads it back);
  - a "stream.resize" is answered and the stream goes on after the answer;
  - "session.stop" is answered with "host.session.stopped" and no worker is left;
  - a second session in the same service streams and stops the same way;
  - "sc stop" stops the service, and nothing of the prefix is left running.
Exits 77 (skipped) when Wine, Xvfb or FFmpeg is missing. Everything it starts is stopped and its
folder removed (unless --keep). Standard library and Debian's Pillow.
"""

import argparse
import hashlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import owned_children  # noqa: E402 - children that end with this tool
from session_rig import processes_with_environment, read_jsonl, wait_until  # noqa: E402

SESSIONS = ["9d2e4c1a-6b7f-4e80-9a1b-2c3d4e5f6a7b", "1e2d3c4b-5a69-4788-97a6-b5c4d3e2f1a0"]
STOPS = ["0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e", "2c3d4e5f-6a7b-4c8d-9e0f-1a2b3c4d5e6f"]
RESIZE_ID = "3d4e5f6a-7b8c-4d9e-8f0a-1b2c3d4e5f6a"
# The window's cells, left to right and top to bottom (tools/wine_session_window_win32.cpp).
CELLS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255),
         (255, 255, 0), (255, 0, 255), (0, 255, 255), (0, 0, 0)]
COPIED = "copied in the Wine window: 복사"
PUSHED = "pushed by the client: 붙여넣기"
TYPED = "Zé한"
SCREEN = (1280, 800)
BIN_DIR = "C:\\Program Files\\Zorvane\\Host\\1.0.0\\bin"


class Failed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise Failed(what)


class Wine:
    """One prefix with its own wineserver, on a private X display; every Wine process it starts
    runs there."""

    def __init__(self, work):
        self.work = work
        self.prefix = os.path.join(work, "prefix")
        home = os.path.join(work, "home")
        os.makedirs(self.prefix)
        os.makedirs(os.path.join(home, ".runtime"), mode=0o700)
        self.env = dict(os.environ, WINEPREFIX=self.prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d", HOME=home,
                        XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_RUNTIME_DIR=os.path.join(home, ".runtime"))
        self.wine = shutil.which("wine64") or shutil.which("wine")
        self.xvfb = self.server = None

    def start(self):
        read_end, write_end = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % SCREEN,
                                      "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=owned_children.end_with_this_process())
        os.close(write_end)
        with os.fdopen(read_end) as f:
            number = f.readline().strip()
        check(number.isdigit(), "Xvfb gave no display")
        self.env["DISPLAY"] = ":" + number
        # In the foreground, as a child: should this tool be killed, the server and with it every
        # Wine process of the prefix ends too. Services live only while it runs.
        self.server = subprocess.Popen(["wineserver", "--foreground", "--persistent"], env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                       preexec_fn=owned_children.end_with_this_process())
        # Wine's service manager, and every service it starts, writes to wineboot's standard
        # error: the stand-ins' lines of the service and its worker land here.
        self.services_log = os.path.join(self.work, "services.log")
        with open(self.services_log, "wb") as log:
            self.run(["wineboot"], timeout=300, stderr=log)
        self.run(["reg", "add", "HKCU\\Software\\Wine\\WineDbg", "/v", "ShowCrashDialog", "/t", "REG_DWORD",
                  "/d", "0", "/f"])

    def run(self, arguments, timeout=120, input_text=None, stderr=subprocess.DEVNULL):
        return subprocess.run([self.wine] + arguments, env=self.env, input=input_text, text=True, timeout=timeout,
                              stdout=subprocess.PIPE, stderr=stderr, stdin=None if input_text else subprocess.DEVNULL)

    def popen(self, arguments, stderr=subprocess.DEVNULL):
        return subprocess.Popen([self.wine] + arguments, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=stderr,
                                preexec_fn=owned_children.end_with_this_process())

    def drive_c(self, windows_path):
        return os.path.join(self.prefix, "drive_c", windows_path[3:].replace("\\", "/"))

    def processes(self):
        """The processes of this prefix: pid -> command line."""
        return {pid: b" ".join(argv).decode("utf-8", "replace").strip()
                for pid, argv in processes_with_environment("WINEPREFIX=" + self.prefix).items()}

    def workers(self):
        return [p for p, command in self.processes().items() if "--worker" in command]

    def stop(self):
        if self.server and self.server.poll() is None:
            try:
                subprocess.run(["wineserver", "-k"], env=self.env, timeout=30, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
            except subprocess.TimeoutExpired:
                pass
            try:
                self.server.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
        if self.xvfb and self.xvfb.poll() is None:
            self.xvfb.terminate()
            self.xvfb.wait()


class Broker:
    def __init__(self, work, lifetime):
        self.channel_log = os.path.join(work, "channel.jsonl")
        self.clipboard_log = os.path.join(work, "clipboard.jsonl")
        self.channel_commands = os.path.join(work, "channel.commands")
        self.clipboard_commands = os.path.join(work, "clipboard.commands")
        self.media = os.path.join(work, "media")
        os.makedirs(self.media)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", os.path.join(HERE, "test_broker.py"), "--plain", "--health", "http-profile",
             "--log", os.path.join(work, "requests.jsonl"), "--channel-log", self.channel_log,
             "--channel-commands", self.channel_commands, "--media-dir", self.media,
             "--clipboard-log", self.clipboard_log, "--clipboard-commands", self.clipboard_commands,
             "--clipboard-script", json.dumps({"watch": {"enabled": True}}), "--lifetime", str(int(lifetime))],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
            preexec_fn=owned_children.end_with_this_process())
        self.origin = json.loads(self.process.stdout.readline())["origin"]

    def send(self, message):
        with open(self.channel_commands, "a") as f:
            f.write(json.dumps({"send": json.dumps(message, separators=(",", ":"))}) + "\n")

    def clipboard_step(self, step):
        with open(self.clipboard_commands, "a") as f:
            f.write(json.dumps(step) + "\n")

    def received(self, kind=None, session=None):
        """The texts the host sent on the channel (parsed), of that type and session."""
        out = []
        for e in read_jsonl(self.channel_log):
            if e.get("event") != "received" or "text" not in e or (kind and e.get("type") != kind):
                continue
            try:
                message = json.loads(e["text"])
            except ValueError:
                continue
            if session is None or message.get("sessionId") == session:
                out.append(message)
        return out

    def video_frames(self):
        return [r for r in read_jsonl(os.path.join(self.media, "media.jsonl")) if r.get("kind") == 1]

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()


class Window:
    def __init__(self, wine, work, program):
        self.log = os.path.join(work, "window.jsonl")
        self.commands = os.path.join(work, "window.commands")
        open(self.commands, "w").close()
        self.process = wine.popen([program, "Z:" + self.log.replace("/", "\\"), "Z:" + self.commands.replace("/", "\\")])

    def events(self, kind=None):
        return [e for e in read_jsonl(self.log) if kind is None or e.get("event") == kind]

    def command(self, line):
        with open(self.commands, "a") as f:
            f.write(line + "\n")


def decode(video, out_png):
    """ffprobe's count and size of the H.264 stream's frames, and its last frame as a PNG."""
    probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                            "stream=width,height,nb_read_frames", "-of", "json", video],
                           capture_output=True, text=True, timeout=120)
    streams = json.loads(probe.stdout or "{}").get("streams") or [{}]
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-i", video, "-update", "1", "-frames:v", "100000", out_png],
                   capture_output=True, timeout=120)
    return {"frames": int(streams[0].get("nb_read_frames") or 0), "width": streams[0].get("width"),
            "height": streams[0].get("height"), "errors": probe.stderr.strip()[:300]}


def pattern_check(frame_png, expected_png):
    """The decoded frame held to the pattern: the colour at each cell's middle and FFmpeg's PSNR
    against the pattern drawn at the frame's size."""
    from PIL import Image, ImageDraw
    frame = Image.open(frame_png).convert("RGB")
    width, height = frame.size
    expected = Image.new("RGB", (width, height))
    draw = ImageDraw.Draw(expected)
    for i, colour in enumerate(CELLS):
        column, row = i % 4, i // 4
        draw.rectangle([width * column // 4, height * row // 2, width * (column + 1) // 4 - 1,
                        height * (row + 1) // 2 - 1], fill=colour)
    expected.save(expected_png)
    samples = []
    for i, colour in enumerate(CELLS):
        column, row = i % 4, i // 4
        # A quarter of the way into the cell: off the pointer, which rests on the cells' corners.
        point = (width * column // 4 + width // 16, height * row // 2 + height // 8)
        got = frame.getpixel(point)
        samples.append({"at": point, "painted": colour, "decoded": got,
                        "ok": max(abs(a - b) for a, b in zip(got, colour)) <= 24})
    psnr = subprocess.run(["ffmpeg", "-v", "info", "-i", frame_png, "-i", expected_png, "-lavfi", "psnr", "-f", "null",
                           "-"], capture_output=True, text=True, timeout=60)
    found = re.search(r"average:([0-9.]+|inf)", psnr.stderr)
    value = float("inf") if found and found.group(1) == "inf" else float(found.group(1)) if found else 0.0
    return samples, value


def session_start(broker, session, clipboard):
    start = {"type": "session.start", "sessionId": session, "mode": "stream", "width": 1280, "height": 720, "fps": 30,
             "audio": True, "audioCodec": "opus", "textInputProtocol": "text-input-v1",
             "inputLatencyProtocol": "input-latency-v1", "resizeProtocol": "epoch-v1",
             "epoch": 0, "monitor": "0", "sessionStopProtocol": "stop-v1"}
    if clipboard:
        start["clipboardUrl"] = broker.origin.replace("http://", "ws://", 1) + \
            "/api/v1/hosts/sessions/%s/clipboard" % session
    broker.send(start)


def stop_session(broker, wine, session, stop_id, timeout):
    broker.send({"type": "session.stop", "sessionId": session, "sessionStopProtocol": "stop-v1",
                 "stopRequestId": stop_id, "reason": "user_requested"})
    sent = time.monotonic()
    answered = wait_until(lambda: broker.received("host.session.stopped", session), timeout)
    seconds = time.monotonic() - sent
    check(answered, "session.stop of %s was not answered within %d s" % (session, timeout))
    answer = broker.received("host.session.stopped", session)[-1]
    check(answer.get("stopRequestId") == stop_id and answer.get("workerQuiescent") is True,
          "the stop answer: %s" % answer)
    check(wait_until(lambda: not wine.workers(), 30), "a worker is left after the stop: %s" % wine.workers())
    return {"answer": answer, "seconds": round(seconds, 2)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="the Windows test build's programs (ZORVANE_WINE_STANDINS)")
    parser.add_argument("--keep", help="copy the logs, the media and the frames here")
    parser.add_argument("--timeout", type=float, default=480, help="the whole run's bound, in seconds")
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)
    missing = [p for p in ("wine", "wineserver", "Xvfb", "ffprobe", "ffmpeg") if not shutil.which(p)]
    if missing:
        print("skipped: %s missing (bash scripts/setup installs them)" % ", ".join(missing))
        return 77
    programs = ["ZorvaneHost.exe", "ZorvaneHostTool.exe", "ZorvaneDisplay.exe", "wine_session_window.exe"]
    absent = [p for p in programs if not os.path.isfile(os.path.join(binary, p))]
    if absent:
        print("not built in %s: %s" % (binary, ", ".join(absent)))
        return 1

    deadline = time.monotonic() + args.timeout

    def remaining(cap):
        return max(1.0, min(cap, deadline - time.monotonic()))

    work = tempfile.mkdtemp(prefix="zorvane-wine-session-", dir=os.path.dirname(binary))
    wine = Wine(work)
    broker = window = None
    result = {"ok": False}
    started = time.monotonic()
    try:
        wine.start()
        result["prefixSeconds"] = round(time.monotonic() - started, 1)
        broker = Broker(work, args.timeout + 60)

        # Installed as the README installs it by hand.
        installed = wine.drive_c(BIN_DIR)
        os.makedirs(installed)
        for program in programs[:3]:
            shutil.copy2(os.path.join(binary, program), installed)
        service = "\"%s\\ZorvaneHost.exe\" --service" % BIN_DIR
        created = wine.run(["sc", "create", "ZorvaneHost", "binPath=", service, "start=", "auto"])
        check(created.returncode == 0, "sc create: %s" % created.stdout.strip())
        wine.run(["sc", "start", "ZorvaneHost"])
        check(wait_until(lambda: "RUNNING" in wine.run(["sc", "query", "ZorvaneHost"]).stdout, remaining(60)),
              "the service did not reach RUNNING")
        enrolled_at = time.monotonic()
        enroll = wine.run([BIN_DIR + "\\ZorvaneHostTool.exe", "--enroll-stdin"], stderr=subprocess.PIPE,
                          input_text=json.dumps({"serverOrigin": broker.origin, "code": "WINE-CODE",
                                                 "httpConsentOrigin": broker.origin}))
        check(enroll.returncode == 0, "enrollment: %s %s" % (enroll.stdout.strip(), enroll.stderr.strip()[-300:]))

        def online():
            return any((c.get("capabilities") or {}).get("interactiveSession") is True
                       for c in broker.received("host.capabilities")) and broker.received("host.heartbeat")
        check(wait_until(online, remaining(120)), "the service's channel did not come online with an interactive session")
        result["onlineSeconds"] = round(time.monotonic() - enrolled_at, 1)

        # The settings program's status reads the running service's broker state through its pipe,
        # and the tray shows its icon.
        def settings_broker():
            status = wine.run([BIN_DIR + "\\ZorvaneHostTool.exe", "--settings-rpc-stdin"],
                              input_text=json.dumps({"action": "status"}) + "\n")
            try:
                return json.loads(status.stdout.splitlines()[0])["status"]["broker"]
            except (IndexError, ValueError, KeyError, TypeError):
                return {"unreadable": status.stdout[-300:]}
        check(wait_until(lambda: settings_broker().get("online") is True, remaining(30)),
              "the settings status of the broker: %s" % settings_broker())
        result["settingsBroker"] = settings_broker()
        tray = wine.run([BIN_DIR + "\\ZorvaneHost.exe", "--tray-selftest"], timeout=remaining(60))
        check(tray.returncode == 0, "the tray's self-test ended with %d" % tray.returncode)

        window = Window(wine, work, os.path.join(binary, "wine_session_window.exe"))
        check(wait_until(lambda: window.events("ready"), remaining(60)), "the test window did not show")
        result["window"] = window.events("ready")[0]

        # The first session, with a clipboard relay.
        session = SESSIONS[0]
        session_start(broker, session, True)
        check(wait_until(lambda: broker.received("stream.info", session) or
                         broker.received("stream.unavailable", session), remaining(90)), "no stream.info")
        check(not broker.received("stream.unavailable", session),
              "the stream is unavailable: %s" % broker.received("stream.unavailable", session))
        info = broker.received("stream.info", session)[0]
        result["streamInfo"] = {k: info.get(k) for k in ("width", "height", "sourceWidth", "sourceHeight",
                                                         "captureBackend", "audio")}
        check((info.get("audio") or {}).get("available") is False,
              "audio on a machine without an output device: %s" % info.get("audio"))

        # Input: a move, a click, a key and a text, as the window receives them.
        window.command("front")
        moves = [(0.25, 0.75), (0.7, 0.3)]
        for x, y in moves:
            broker.send({"type": "input", "sessionId": session, "event": "move", "x": x, "y": y})
        for down in (True, False):
            broker.send({"type": "input", "sessionId": session, "event": "button", "button": "left", "down": down})
        broker.send({"type": "input", "sessionId": session, "event": "key", "vk": 66, "down": True, "sample": 1})
        broker.send({"type": "input", "sessionId": session, "event": "key", "vk": 66, "down": False})
        broker.send({"type": "input", "sessionId": session, "event": "text", "text": TYPED})
        want_chars = [ord("b")] + [ord(c) for c in TYPED]
        check(wait_until(lambda: [e["code"] for e in window.events("char")][-len(want_chars):] == want_chars,
                         remaining(30)), "the typed characters: %s" % window.events("char"))
        last = (round(moves[-1][0] * (SCREEN[0] - 1)), round(moves[-1][1] * (SCREEN[1] - 1)))
        window_moves = [(e["x"], e["y"]) for e in window.events("move")]
        check(any(abs(x - last[0]) <= 1 and abs(y - last[1]) <= 1 for x, y in window_moves),
              "the pointer moves the window saw: %s, wanted %s" % (window_moves[-5:], last))
        buttons = [(e["button"], e["down"]) for e in window.events("button")]
        check(buttons[-2:] == [("left", True), ("left", False)], "the clicks: %s" % buttons)
        keys = [(e["vk"], e["down"]) for e in window.events("key") if e["vk"] == 66]
        check(keys[:2] == [(66, True), (66, False)], "the key: %s" % keys)
        check(wait_until(lambda: [a for a in broker.received("input.ack", session) if a.get("sample") == 1], remaining(20)),
              "no input.ack for the sampled key")
        ack = [a for a in broker.received("input.ack", session) if a.get("sample") == 1][0]
        check(ack.get("ok") is True, "the sampled key's acknowledgement: %s" % ack)
        result["input"] = {"moves": window_moves[-3:], "buttons": buttons, "keys": keys[:2],
                           "chars": "".join(chr(c) for c in want_chars), "ack": ack}

        # Clipboard: the window's copy reaches the client, the client's push lands in the window.
        def changes():
            return len([e for e in read_jsonl(broker.clipboard_log)
                        if (e.get("message") or {}).get("type") == "clipboard.changed"])
        # The client watches the clipboard from its relay's start; on a busy machine the worker may
        # take up the watch after a first copy, so a copy is made again until one is noticed.
        noticed = False
        for attempt in range(3):
            before, copies = changes(), len(window.events("copied"))
            window.command("copy " + COPIED)
            check(wait_until(lambda: len(window.events("copied")) > copies, remaining(20)) and
                  window.events("copied")[-1].get("ok"), "the window could not copy: %s" % window.events("copied"))
            if wait_until(lambda: changes() > before, remaining(10)):
                noticed = True
                break
        check(noticed, "no clipboard.changed after the window's copies")
        broker.clipboard_step({"read": {"requestId": "wine-read-1"}})
        check(wait_until(lambda: [e for e in read_jsonl(broker.clipboard_log)
                                  if e.get("event") == "transfer" and e.get("requestId") == "wine-read-1"],
                         remaining(60)), "the client's read of the copy was not answered")
        read = [e for e in read_jsonl(broker.clipboard_log) if e.get("event") == "transfer"][-1]
        digest = hashlib.sha256(COPIED.encode()).hexdigest()
        check(read.get("format") == "text" and [i.get("sha256") for i in read.get("items", [])] == [digest],
              "the copy the client read: %s" % read)
        broker.clipboard_step({"push": {"requestId": "wine-push-1", "format": "text", "text": PUSHED}})
        check(wait_until(lambda: any(e.get("text") == PUSHED for e in window.events("clipboard")), remaining(60)),
              "the client's push did not reach the window: %s, %s" %
              (window.events("clipboard")[-2:], [e for e in read_jsonl(broker.clipboard_log)
                                                 if e.get("event") == "pushed"]))
        result["clipboard"] = {"toClient": COPIED, "toClientSha256": digest, "fromClient": PUSHED,
                               "windowRead": window.events("clipboard")[-1]["text"]}

        # Enough video, then the picture.
        check(wait_until(lambda: len(broker.video_frames()) >= 12, remaining(90)),
              "only %d video frames" % len(broker.video_frames()))
        frames_before_resize = len(broker.video_frames())

        # A resize is answered, and the stream goes on.
        broker.send({"type": "stream.resize", "sessionId": session, "requestId": "wine-resize-1", "resizeId": RESIZE_ID,
                     "monitor": "0", "width": 960, "height": 600, "fps": 30, "epoch": 1})

        def resize_answers():
            return [m for m in broker.received(None, session)
                    if m.get("type") in ("stream.resize.failed", "worker.resize.result") or
                    (m.get("type") == "stream.info" and m.get("requestId") == "wine-resize-1")]
        check(wait_until(resize_answers, remaining(60)), "the resize was not answered")
        result["resize"] = resize_answers()[0]
        check(wait_until(lambda: len(broker.video_frames()) > frames_before_resize + 2, remaining(30)),
              "the stream did not go on after the resize's answer")

        video = os.path.join(broker.media, "video.h264")
        first = decode(video, os.path.join(work, "last-frame.png"))
        sent = len(broker.video_frames())
        result["video"] = dict(first, sent=sent)
        check(first["frames"] == sent and sent > 0, "ffprobe decoded %d of %d frames" % (first["frames"], sent))
        check((first["width"], first["height"]) == (info["width"], info["height"]),
              "frames of %sx%s, stream.info said %dx%d" % (first["width"], first["height"], info["width"], info["height"]))
        samples, psnr = pattern_check(os.path.join(work, "last-frame.png"), os.path.join(work, "pattern.png"))
        result["pattern"] = {"psnrDb": psnr, "samples": samples}
        check(all(s["ok"] for s in samples), "the window's cells in the picture: %s" % samples)
        check(psnr >= 25, "PSNR %.1f dB against the window's pattern" % psnr)

        result["stop1"] = stop_session(broker, wine, session, STOPS[0], remaining(60))

        # A second session in the same service.
        session = SESSIONS[1]
        frames_before = len(broker.video_frames())
        session_start(broker, session, False)
        check(wait_until(lambda: broker.received("stream.info", session) or
                         broker.received("stream.unavailable", session), remaining(90)), "no second stream.info")
        check(not broker.received("stream.unavailable", session), "the second stream is unavailable")
        check(wait_until(lambda: len(broker.video_frames()) >= frames_before + 3, remaining(60)),
              "the second session brought no video")
        result["stop2"] = stop_session(broker, wine, session, STOPS[1], remaining(60))
        second = decode(video, os.path.join(work, "last-frame-2.png"))
        check(second["frames"] == len(broker.video_frames()), "ffprobe decoded %d of %d frames of both sessions" %
              (second["frames"], len(broker.video_frames())))
        result["video2"] = {"frames": second["frames"] - first["frames"]}

        # The service stops, and nothing is left.
        window.command("quit")
        stopping = time.monotonic()
        wine.run(["sc", "stop", "ZorvaneHost"])
        check(wait_until(lambda: "STOPPED" in wine.run(["sc", "query", "ZorvaneHost"]).stdout, remaining(60)),
              "sc stop: the service did not stop")
        result["serviceStopSeconds"] = round(time.monotonic() - stopping, 1)
        check(window.process.wait(timeout=remaining(30)) == 0, "the test window did not end")
        with open(wine.services_log, "rb") as f:
            result["standIns"] = sorted({re.sub(r" \(pid \d+.*", "", line) for line in
                                         f.read().decode("utf-8", "replace").splitlines()
                                         if line.startswith("zorvane wine stand-in: ")})
        wine.stop()
        left = wine.processes()
        check(not left, "left running: %s" % left)
        result["ok"] = True
    except (Failed, subprocess.TimeoutExpired, OSError, ValueError, KeyError) as e:
        result["failure"] = "%s: %s" % (type(e).__name__, e) if not isinstance(e, Failed) else str(e)
    finally:
        result["seconds"] = round(time.monotonic() - started, 1)
        if window and window.process.poll() is None:
            window.process.kill()
        wine.stop()
        if broker:
            broker.stop()
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            events = wine.drive_c("C:\\ProgramData\\Zorvane\\Host\\events.jsonl")
            if os.path.exists(events):
                shutil.copy2(events, os.path.join(args.keep, "events.jsonl"))
            for name in os.listdir(work):
                source = os.path.join(work, name)
                if name not in ("prefix", "home"):
                    (shutil.copytree if os.path.isdir(source) else shutil.copy2)(
                        source, os.path.join(args.keep, name), **({"dirs_exist_ok": True} if os.path.isdir(source) else {}))
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result, ensure_ascii=False))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    sys.exit(main())
