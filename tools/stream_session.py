#!/usr/bin/python3
"""One real remote session of the Linux build on loopback, checked from the client's side.

    python3 tools/stream_session.py --bin build/linux/bin [--frames 60] [--fps 60]
                                    [--width 1280 --height 720] [--keep DIR]
                                    [--display-v2] [--minutes M] [--monitor-size 2560x1440]
                                    [--clipboard-pushes N]

Lays out a simulated machine under a temporary root, starts the test broker and the host
service, enrolls, then plays the broker's part of one session: "session.start" (the requested
size and frame rate, adaptive bitrate and stream observability), asks for a key frame once half
the video frames arrived, waits until the media frames hold the wanted number of video frames,
"session.stop". The session asks for Opus sound, input latency with frame timing, and the cursor
channel with echo; once the picture runs the broker sends a few "input" events (one sampled
key-down) and switches the cursor echo on. The broker keeps every media frame (tools/test_broker.py
--media-dir); this script reads their headers itself, hands the H.264 to ffprobe and the audio to
FFmpeg's own Opus decoder (tools/opus_frames_check.py), the decoders that are the test's truth. It
prints the figures as one JSON line and exits 0 only when:
  - "stream.info" arrived before the first media frame, with the size below and Opus audio
    available, and each "stream.info" came right after a "host.capabilities";
  - "stream.stats" arrived, with "type" first and the observability metrics of both processes, and
    at least one carried the service's delivery members ("networkDelayMs", "deliveredKbps"), which
    the client's "stream.feedback" reports (sent every quarter second) feed;
  - a key frame followed the key frame request, and ffprobe sees at least two key frames;
  - ffprobe counted at least 94 % of the video frames sent, at the size the host encodes: the
    monitor's (--monitor-size, 1920x1080 by default) scaled down to fit the requested size, never
    above the monitor's;
  - the audio frames came after "stream.info" (a single stream lets sound flow once it has
    described itself) and decode to the simulated machine's 1000 Hz tone on both channels;
  - the simulated machine's machine/input.jsonl holds the injected key and pointer records, an
    "input.ack" came back with "ok" true for every sample sent, and an "input.frame" for one;
  - cursor records (media frames of kind 3) arrived, and every "stream.stats" carries the cursor
    channel's window ("cursor-v1" with its shapes, states, warps, composed and, the echo being
    negotiated, echoes): the windows' shapes, counted afresh each window, add up to at least one
    and to no more than the shape records that arrived (the service's queue keeps every shape
    but may fold waiting state records into one, so states are only required to be counted);
  - the session ended with the service's stop answer and no worker process is left.
With --display-v2 the machine has the host's virtual display with the default display manager
("v2"): the session starts on owned monitor "0" (epoch resizes) once the host offers its virtual
display. With --console-profile the machine is a QEMU virtual machine whose console is extended by
the host's virtual display with the native display provider ("v1"), the programs installed where
the service proves its image, and the session asks for the console profile on monitor "0"; the
stop answer must say the profile was required and given back.
With --minutes M (a long run, for hands, not for CI) the session is kept for M minutes
once the wanted frames came, and must still stream at their end: nothing ended it, no pause of
the video lasted 30 s, and frames still arrive; the figures go into "longRun".
With --clipboard-pushes N (long use, for hands and benchmarks, not for CI) the session also has a
clipboard relay whose client pushes N texts on one connection, one after the other, and reads each
back once it is applied; "longUse" counts the applied pushes and the reads that gave back the text
just pushed, and the run passes only when all of them did.
Everything it starts is stopped and the root removed (unless --keep). Standard library only.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import owned_children  # noqa: E402 - children that end with this tool
from session_rig import (children_with, require_programs, give_console_logon_time, hold_session, host_ended, read_jsonl,  # noqa: E402
                         start_enrolled_service, stop_processes, use_native_display, virtual_display_offered,
                         wait_for_offer, wait_until, DIAGNOSTICS_ACK)
SESSION = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b"
STOP_REQUEST = "0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d"
SAMPLE = 7


def encode_size(capture, requested):
    """The size a stream without decoder limits is encoded at: the capture scaled by the smallest of
    1 and the requested size's ratios in each axis (never above the capture), each side truncated,
    made even and at least 16."""
    scale = min(1.0, requested[0] / capture[0], requested[1] / capture[1])

    def even(value):
        return max(16, int(value) & ~1)
    return even(capture[0] * scale), even(capture[1] * scale)


def send_feedback(media, broker_send, sent, stop):
    """Plays the client's delivery reports: every quarter second a "stream.feedback" with the bytes
    and the arrival times of the video frames received since the last one (at most 64, the
    newest), as a client measures them on its own clock."""
    seen = 0
    last = time.time()
    while not stop.wait(0.25):
        records = read_jsonl(os.path.join(media, "media.jsonl"))
        fresh, seen = records[seen:], len(records)
        video = [r for r in fresh if r["kind"] == 1]
        now = time.time()
        if not video:
            continue
        message = {"type": "stream.feedback", "sessionId": SESSION, "epoch": video[-1]["epoch"],
                   "bytes": sum(r["bytes"] + 12 for r in fresh),
                   "intervalUs": max(10000, min(5000000, int((now - last) * 1e6))),
                   "frames": [[r["pts"], int(r["time"] * 1e6)] for r in video if r["epoch"] == video[-1]["epoch"]][-64:]}
        last = now
        broker_send(message)
        sent.append(now)


def long_use_clipboard(clipboard_log, count, timeout):
    """Waits for the `count` pushes and reads of the long-use mode (each push must be answered
    within the client's own 60 s); the figures. "allApplied" holds when every push was applied and
    every read gave back the text just pushed."""
    def finished():
        return sum(1 for e in read_jsonl(clipboard_log) if e.get("event") in ("transfer", "unanswered", "closed") and
                   str(e.get("requestId", "")).startswith("lu-read-")) >= count or \
            any(e.get("event") == "closed" for e in read_jsonl(clipboard_log))
    wait_until(finished, timeout + count * 2)
    events = read_jsonl(clipboard_log)
    pushed = {e["requestId"]: e for e in events if e.get("event") == "pushed"}
    reads = {e["requestId"]: e for e in events if e.get("event") == "transfer"}
    applied = sum(1 for e in pushed.values() if e.get("answer") == "clipboard.applied")
    matching, first_failure = 0, None
    for i in range(count):
        push, read = pushed.get("lu-push-%d" % i), reads.get("lu-read-%d" % i)
        read_digest = [item.get("sha256") for item in (read or {}).get("items", [])]
        if push and push.get("answer") == "clipboard.applied" and read and read_digest == push.get("sha256"):
            matching += 1
        elif first_failure is None:
            first_failure = {"index": i, "push": push, "read": read}
    return {"pushes": count, "applied": applied, "readBack": matching, "firstFailure": first_failure,
            "connections": sum(1 for e in events if e.get("event") == "open"),
            "unanswered": sum(1 for e in events if e.get("event") == "unanswered"),
            "allApplied": applied == count and matching == count}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of ZorvaneHost and ZorvaneHostTool")
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--fps", type=int, default=60)
    parser.add_argument("--width", type=int, default=1280)
    parser.add_argument("--height", type=int, default=720)
    parser.add_argument("--keep", help="copy the broker's media and logs here")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--display-v2", action="store_true",
                        help="stream owned monitor \"0\" of the host's virtual display (display manager v2)")
    parser.add_argument("--console-profile", action="store_true",
                        help="a console profile session on a QEMU console with the native display provider")
    parser.add_argument("--minutes", type=float, default=0, help="keep the session this long, then check it")
    parser.add_argument("--monitor-size", metavar="WIDTHxHEIGHT", default="1920x1080",
                        help="the size of the monitor streamed (1440p: 2560x1440, 4K: 3840x2160)")
    parser.add_argument("--clipboard-pushes", type=int, default=0,
                        help="long use: the session's clipboard relay pushes this many texts, each read back (not for CI)")
    parser.add_argument("--root-length", type=int, default=0,
                        help="lengthen the simulated machine's root to this many characters (a pipe's socket "
                             "path then passes what a Unix socket address holds)")
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)
    try:
        monitor = tuple(int(part) for part in args.monitor_size.lower().split("x"))
        if len(monitor) != 2:
            raise ValueError
    except ValueError:
        parser.error("--monitor-size is WIDTHxHEIGHT, for example 2560x1440")
    if monitor != (1920, 1080) and args.console_profile:
        parser.error("--monitor-size does not go with --console-profile, whose console keeps its own size")
    expected_width, expected_height = encode_size(monitor, (args.width, args.height))

    work = tempfile.mkdtemp(prefix="zorvane-stream-")
    env = dict(os.environ)
    root = os.path.join(work, "root")
    if len(root) < args.root_length:
        root += "-" + "r" * (args.root_length - len(root) - 1)
    env["ZORVANE_LINUX_ROOT"] = root
    env["SSL_CERT_FILE"] = os.path.join(work, "ca.pem")
    media = os.path.join(work, "media")
    os.makedirs(media)
    channel_log = os.path.join(work, "channel.jsonl")
    clipboard_log = os.path.join(work, "clipboard.jsonl")
    clipboard = []
    if args.clipboard_pushes > 0:
        # One connection, one text pushed and read back after another.
        script = {"onOpen": [{"repeat": args.clipboard_pushes, "steps": [
            {"push": {"requestId": "lu-push-{i}", "format": "text", "text": "long use {i}"}},
            {"read": {"requestId": "lu-read-{i}"}}]}]}
        clipboard = ["--clipboard-log", clipboard_log, "--clipboard-script", json.dumps(script)]
    broker = service = None
    stop_feedback = threading.Event()
    result = {"ok": False}
    try:
        require_programs(binary)
        broker = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "test_broker.py"), "--ca-file", env["SSL_CERT_FILE"],
             "--log", os.path.join(work, "requests.jsonl"), "--channel-log", channel_log, "--channel-stdin",
             "--media-dir", media, "--channel-ack", DIAGNOSTICS_ACK, "--lifetime",
             str(args.timeout + 60 + args.minutes * 60 + args.clipboard_pushes)] + clipboard,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
            preexec_fn=owned_children.end_with_this_process())
        origin = json.loads(broker.stdout.readline())["origin"]

        send_lock = threading.Lock()

        def broker_send(message):
            with send_lock:
                broker.stdin.write(json.dumps({"send": json.dumps(message, separators=(",", ":"))}) + "\n")
                broker.stdin.flush()

        display = ["--owned-monitor"]
        if args.display_v2:
            display = ["--virtual-display"]
        if args.console_profile:
            # The service proves its own image to be the installed one before it takes the console.
            display = ["--qemu-console", "--extended-display"]
            installed = os.path.join(root, "ProgramFiles", "Zorvane", "Host")
            os.makedirs(installed)
            for program in ("ZorvaneHost", "ZorvaneHostTool", "ZorvaneDisplay"):
                if os.path.exists(os.path.join(binary, program)):
                    os.link(os.path.join(binary, program), os.path.join(installed, program))
            binary = installed
        if monitor != (1920, 1080):
            display += ["--monitor-size", "%dx%d" % monitor]
        laid = subprocess.run([sys.executable, os.path.join(HERE, "simulated_machine.py"), env["ZORVANE_LINUX_ROOT"],
                               "--programs", binary, "--computer-name", "STREAM-HOST"] + display,
                              check=True, env=env, stdout=subprocess.PIPE, text=True)
        if args.display_v2:
            give_console_logon_time(env["ZORVANE_LINUX_ROOT"])
        if args.console_profile:
            use_native_display(root, viewport_trial=True)
        service = start_enrolled_service(binary, env, origin, channel_log, "STREAM-CODE")
        if args.display_v2 or args.console_profile:
            wait_for_offer(lambda: virtual_display_offered(channel_log), channel_log, broker_send, args.timeout,
                           "its virtual display")

        started = time.time()
        start = {"type": "session.start", "sessionId": SESSION, "mode": "stream", "width": args.width,
                 "height": args.height, "fps": args.fps, "audio": True, "audioCodec": "opus",
                 "inputLatencyProtocol": "input-latency-v1", "inputFrameTimingProtocol": "frame-timing-v1",
                 "cursorProtocol": "cursor-v1", "cursorEchoProtocol": "cursor-echo-v1", "bitrateMode": "auto",
                 "bitrate": 4000000, "bitrateMax": 8000000, "observabilityProtocol": "stream-observability-v1"}
        if args.display_v2:
            start.update({"monitor": "0", "resizeProtocol": "epoch-v1", "epoch": 1})
        if args.clipboard_pushes > 0:
            start["clipboardUrl"] = origin.replace("https://", "wss://", 1) + "/api/v1/hosts/sessions/%s/clipboard" % SESSION
        if args.console_profile:
            start.update({"monitor": "0", "resizeProtocol": "epoch-v1",
                          "consoleProfile": {"protocol": "console-profile-v1", "sessionId": SESSION, "model": "std",
                                             "machineUuid": json.loads(laid.stdout)["uuid"]}})
        broker_send(start)

        def received_texts(kind):
            return [json.loads(e["text"]) for e in read_jsonl(channel_log)
                    if e.get("event") == "received" and e.get("type") == kind]

        if not wait_until(lambda: received_texts("stream.info"), args.timeout):
            raise RuntimeError("no stream.info arrived")
        feedback_sent = []
        feedback_thread = threading.Thread(target=send_feedback, args=(media, broker_send, feedback_sent, stop_feedback),
                                           daemon=True)
        feedback_thread.start()
        # Input once the picture runs: a pointer move and the cursor echo on, then sampled key
        # presses (a key-down is a latency candidate), one a second, until a frame reports one:
        # a sample that no captured frame shows within half a second expires, which a slow
        # (sanitizer) build's capture may well take.
        broker_send({"type": "input", "event": "move", "x": 0.25, "y": 0.75})
        broker_send({"type": "cursor.echo", "sessionId": SESSION, "on": True})
        input_log = os.path.join(env["ZORVANE_LINUX_ROOT"], "machine", "input.jsonl")
        samples = []
        for sample in range(SAMPLE, SAMPLE + 30):
            samples.append(sample)
            broker_send({"type": "input", "event": "key", "vk": 65, "down": True, "sample": sample})
            broker_send({"type": "input", "event": "key", "vk": 65, "down": False})
            if wait_until(lambda: received_texts("input.frame"), 1.0):
                break
        acked = wait_until(lambda: len(received_texts("input.ack")) >= len(samples) and received_texts("input.frame"),
                           10)

        def video_frames():
            return [m for m in read_jsonl(os.path.join(media, "media.jsonl")) if m["kind"] == 1]

        if not wait_until(lambda: len(video_frames()) >= args.frames // 2, args.timeout):
            raise RuntimeError("only %d video frames arrived" % len(video_frames()))
        key_requested = time.time()
        broker_send({"type": "stream.keyframe", "sessionId": SESSION})
        if not wait_until(lambda: len(video_frames()) >= args.frames, args.timeout):
            raise RuntimeError("only %d video frames arrived" % len(video_frames()))
        elapsed = time.time() - started
        long_use = None
        if args.clipboard_pushes > 0:
            long_use = long_use_clipboard(clipboard_log, args.clipboard_pushes, args.timeout)
        long_run = None
        if args.minutes > 0:
            long_run = hold_session(args.minutes, lambda: len(video_frames()),
                                    lambda: host_ended(channel_log, SESSION), channel_log=channel_log)
        broker_send({"type": "session.stop", "sessionId": SESSION, "sessionStopProtocol": "stop-v1",
                     "stopRequestId": STOP_REQUEST, "reason": "user_requested"})

        def stopped():
            return any(e.get("type") == "host.session.stopped" for e in read_jsonl(channel_log))

        stop_feedback.set()
        feedback_thread.join()
        stop_answered = wait_until(stopped, 30)
        worker_left = not wait_until(lambda: not children_with(service.pid, "--worker"), 30)

        events = read_jsonl(channel_log)
        received = [e for e in events if e.get("event") == "received"]
        info = [json.loads(e["text"]) for e in received if e.get("type") == "stream.info"]
        stats = [json.loads(e["text"]) for e in received if e.get("type") == "stream.stats"]
        first_media = next((e["time"] for e in received if "binary" in e), None)
        first_info = next((e["time"] for e in received if e.get("type") == "stream.info"), None)
        frames = video_frames()
        keys = sum(1 for m in frames if m["flags"] & 1)
        media_log = read_jsonl(os.path.join(media, "media.jsonl"))
        first_audio = next((m["time"] for m in media_log if m["kind"] == 2), None)
        cursor_records = sum(1 for m in media_log if m["kind"] == 3)
        # A record's type is its first payload byte: 1 a shape, 2 a state (channel log heads).
        shape_records = sum(1 for e in received if e.get("head", "").startswith("03") and e["head"][24:26] == "01")
        cursor_windows = [w for w in (s.get("cursor") for s in stats) if isinstance(w, dict)]
        shapes_counted = sum(w.get("shapes", 0) for w in cursor_windows)
        states_counted = sum(w.get("states", 0) + w.get("echoes", 0) for w in cursor_windows)
        cursor_stats = bool(stats) and len(cursor_windows) == len(stats) and all(
            w.get("protocol") == "cursor-v1" and
            sorted(w) == ["composed", "echoes", "protocol", "shapes", "states", "warps"] for w in cursor_windows) and \
            0 < shapes_counted <= shape_records and states_counted > 0

        # The audio: FFmpeg's own Opus decoder must hear the simulated machine's tone.
        audio_frames = os.path.join(media, "audio.frames")
        audio = {"ok": False, "reason": "no audio frames"}
        if os.path.exists(audio_frames):
            run = subprocess.run([sys.executable, os.path.join(HERE, "opus_frames_check.py"), audio_frames,
                                  "--left", "1000", "--right", "1000", "--live", "--epoch", str(start.get("epoch", 0))],
                                 capture_output=True, text=True)
            audio = json.loads(run.stdout or '{"ok": false}')

        # The input: what the simulated machine's injector recorded, and the client's answers.
        injected = read_jsonl(input_log)
        keyboard = [r for r in injected if r.get("input") == "keyboard" and r.get("wVk") == 65]
        pointer = [r for r in injected if r.get("input") == "mouse"]
        acks = [a for a in received_texts("input.ack") if a.get("sample") in samples]
        input_frames = [f for f in received_texts("input.frame") if f.get("sample") in samples]
        requested_key = any(m["flags"] & 1 and m["time"] > key_requested for m in frames)
        texts = [e for e in received if "binary" not in e]
        info_after_capabilities = all(
            i > 0 and texts[i - 1].get("type") == "host.capabilities"
            for i, e in enumerate(texts) if e.get("type") == "stream.info")
        stats_texts = [e["text"] for e in received if e.get("type") == "stream.stats"]
        metrics = [s.get("observability", {}).get("metrics", {}) for s in stats]
        observed = bool(stats_texts) and all(
            t.startswith('{"type":"stream.stats",') and "hostQueuePackets" in m and "hostQueueOldestUs" in m
            for t, m in zip(stats_texts, metrics))
        delivery = sum(1 for s in stats if "networkDelayMs" in s and "deliveredKbps" in s)

        # The decoder is the truth: ffprobe counts the frames it decodes and reads their size.
        video = os.path.join(media, "video.h264")
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height,nb_read_frames", "-of", "json", video],
                               capture_output=True, text=True)
        stream = (json.loads(probe.stdout or "{}").get("streams") or [{}])[0]
        decoded = int(stream.get("nb_read_frames", 0) or 0)
        key_probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "frame=key_frame", "-of", "csv=p=0", video], capture_output=True, text=True)
        decoded_keys = sum(1 for line in key_probe.stdout.split() if line.strip().split(",")[0] == "1")
        result = {
            "videoFramesSent": len(frames), "keyFrames": keys, "decodedFrames": decoded,
            "decodedSize": "%sx%s" % (stream.get("width"), stream.get("height")), "codec": stream.get("codec_name"),
            "expectedSize": "%dx%d" % (expected_width, expected_height),
            "streamInfo": info[0] if info else None, "streamStats": len(stats),
            "firstStats": stats[0] if stats else None,
            "infoBeforeMedia": first_info is not None and (first_media is None or first_info <= first_media),
            "infoAfterCapabilities": info_after_capabilities, "observedStats": observed,
            "workerMetrics": sum(1 for m in metrics if "workerCpuPct10" in m or "readbackUs" in m),
            "feedbackSent": len(feedback_sent), "statsWithDeliveryMembers": delivery, "keyAfterRequest": requested_key, "decodedKeyFrames": decoded_keys,
            "secondsToFrames": round(elapsed, 2), "stopAnswered": stop_answered, "workerLeft": worker_left,
            "audio": audio, "audioAfterInfo": first_audio is not None and first_info is not None and
            first_info <= first_audio, "injectedRecords": len(injected), "keyRecords": len(keyboard), "mouseRecords": len(pointer),
            "samplesSent": len(samples), "inputAcks": len(acks), "inputAck": acks[0] if acks else None, "inputFrame": input_frames[0] if input_frames else None,
            "ackedInTime": acked, "cursorRecords": cursor_records, "shapeRecords": shape_records,
            "shapesCounted": shapes_counted, "statesCounted": states_counted, "cursorStats": cursor_stats,
            "longRun": long_run, "longUse": long_use, "stopAnswer": next((json.loads(e["text"]) for e in received
                                                     if e.get("type") == "host.session.stopped"), None),
        }
        audio_info = (info[0].get("audio") or {}) if info else {}
        wanted = min(len(frames), args.frames)
        result["ok"] = bool(
            info and info[0].get("width") == expected_width and info[0].get("height") == expected_height and
            result["infoBeforeMedia"] and info_after_capabilities and stats and observed and requested_key and
            decoded_keys >= 2 and stream.get("codec_name") == "h264" and
            stream.get("width") == expected_width and stream.get("height") == expected_height and
            decoded >= wanted * 94 // 100 and stop_answered and not worker_left and
            audio_info.get("available") is True and audio_info.get("format") == "opus" and audio.get("ok") and
            result["audioAfterInfo"] and len(keyboard) >= 2 and pointer and len(acks) == len(samples) and
            all(a.get("ok") is True for a in acks) and
            input_frames and cursor_records > 0 and cursor_stats and delivery > 0 and
            (long_run is None or long_run["stillStreaming"]) and
            (long_use is None or long_use["allApplied"]) and
            # A console profile is given back at the stop.
            (not args.console_profile or (result["stopAnswer"] or {}).get("profileRequired") is True and
             result["stopAnswer"].get("profileRestored") is True))
    except Exception as error:  # reported as the result; the clean-up below still runs
        result["error"] = str(error)
    finally:
        stop_feedback.set()
        stop_processes([service, broker])
        if args.keep:
            shutil.copytree(work, args.keep, dirs_exist_ok=True, ignore=shutil.ignore_patterns(os.path.basename(root)))
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
