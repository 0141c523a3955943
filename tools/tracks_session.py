#!/usr/bin/python3
"""One real two-track remote session of the Linux build on loopback, checked from the client's side.

    python3 tools/tracks_session.py --bin build/linux/bin [--frames 120] [--keep DIR] [--no-resize] [--minutes M]

Lays out a simulated machine whose desktop is the host's two owned monitors (monitor "0" 1920x1080
showing the moving test pattern, monitor "1" 1280x720 to its right with the pattern in blue;
tools/simulated_machine.py --owned-monitors), starts the test broker and the host service, enrolls,
then plays the client of one "tracks-v1" session: "session.start" on the host channel with both
tracks, the track relay (tools/test_broker_tracks.py) keeping every "ZRT1" packet, until both
tracks have sent the wanted number of video frames. Then, unless --no-resize, it asks for
"stream.tracks.resize" to 1280x720 + 1920x1080 over the track relay and waits for both tracks to
stream at the new sizes; for that the machine also has the host's virtual display driver with
the native display provider on (--virtual-display, display manager "v1"), and the session starts
once the host offers its native display. Then "session.stop". tools/zrt1_split.py separates the tracks and
ffprobe and ffmpeg, the decoders that are the test's truth, read each. It prints the figures as one
JSON line and exits 0 only when:
  - "stream.tracks.info" arrived over the track relay before the first track packet, with both
    tracks at their sizes and places;
  - "stream.tracks.stats" arrived, each with the track relay's queue in its observability metrics;
  - each track's first video packet is a key frame, both tracks sent at least --frames video frames
    of the first layout, and ffprobe decodes at least 94 % of each at its size;
  - each track shows its own monitor's moving picture: two of its decoded pictures differ, and
    track 0's squares are red where track 1's are blue;
  - with the resize: the world (machine/displays.json) shows monitor "0" at 1280x720 and monitor "1"
    at 1920x1080, a second "stream.tracks.info" with the request's ids and the new sizes came, no
    "stream.tracks.resize.failed" did, and both tracks decode at their new sizes under the new
    topology epoch;
  - the session ended with the service's stop answer and no worker process is left.
With --minutes M (a long run, for hands, not for CI) the session is kept for M minutes once its
last layout streams, and must still stream at their end: nothing ended it, no pause of the video
lasted 30 s, and packets still arrive; the figures go into "longRun".
Everything it starts is stopped and the root removed (unless --keep). Standard library only.
"""

import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import owned_children  # noqa: E402 - children that end with this tool
import simulated_displays  # noqa: E402
from session_rig import (children_with, keep_and_remove, require_programs, hold_session, host_ended,  # noqa: E402
                         read_jsonl, start_enrolled_service, stop_processes, use_native_display, wait_for_offer,
                         wait_until, DIAGNOSTICS_ACK)

SESSION = "7a2b3c4d-5e6f-4a70-8b81-92a3b4c5d6e7"
STOP_REQUEST = "1b2c3d4e-5f60-4b71-8c82-93a4b5c6d7e8"
RESIZE_ID = "2c3d4e5f-6071-4c82-9d93-a4b5c6d7e8f9"
FIRST = [("0", 1920, 1080, 0, 0), ("1", 1280, 720, 1920, 0)]
RESIZED = [("0", 1280, 720, 0, 0), ("1", 1920, 1080, 1280, 0)]


def tracks_json(layout, epochs):
    return [{"id": i, "width": w, "height": h, "x": x, "y": y, "epoch": e} for (i, w, h, x, y), e in zip(layout, epochs)]


def probe(path):
    run = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=codec_name,width,height,nb_read_frames", "-of", "json", path],
                         capture_output=True, text=True)
    stream = (json.loads(run.stdout or "{}").get("streams") or [{}])[0]
    return {"codec": stream.get("codec_name"), "width": stream.get("width"), "height": stream.get("height"),
            "frames": int(stream.get("nb_read_frames", 0) or 0)}


def pictures(path, count):
    """The first `count` decoded pictures of an Annex B file as RGB bytes, by ffmpeg."""
    info = probe(path)
    if not info["width"]:
        return info, []
    run = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-frames:v", str(count), "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], capture_output=True)
    size = info["width"] * info["height"] * 3
    return info, [run.stdout[i:i + size] for i in range(0, len(run.stdout) - size + 1, size)]


def mean_rgb(picture):
    n = len(picture) // 3
    return [round(sum(picture[c::3]) / n) for c in range(3)] if n else None


def split_by_epoch(recording, work):
    """Splits the recording into one file per topology epoch (the layouts) and runs
    zrt1_split.py on each; returns {epoch: (report, folder)}."""
    header = struct.Struct("<4sBBBBIIQI")
    with open(recording, "rb") as f:
        data = f.read()
    parts, at = {}, 0
    while at + header.size <= len(data):
        fields = header.unpack_from(data, at)
        end = at + header.size + fields[8]
        parts.setdefault(fields[5], bytearray()).extend(data[at:end])
        at = end
    out = {}
    for epoch, bytes_ in parts.items():
        folder = os.path.join(work, "epoch%d" % epoch)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "tracks.zrt1")
        with open(path, "wb") as f:
            f.write(bytes_)
        run = subprocess.run([sys.executable, os.path.join(HERE, "zrt1_split.py"), path, folder],
                             capture_output=True, text=True)
        out[epoch] = (json.loads(run.stdout) if run.returncode == 0 else {"error": run.stderr.strip()}, folder)
    return out


def world_monitors(root):
    """The owned monitors the simulated world shows: id -> (width, height, x, y), from the active
    paths of machine/displays.json (the source mode holds the desktop rectangle)."""
    with open(os.path.join(root, "machine", "displays.json")) as f:
        world = json.load(f)
    modes = [bytes.fromhex(m) for m in world["modes"]]
    shown = {}
    for record in world["paths"]:
        path = bytes.fromhex(record)
        adapter, = struct.unpack_from("<I", path, 0)
        mode_index, = struct.unpack_from("<I", path, 12)
        target, = struct.unpack_from("<I", path, 28)
        flags, = struct.unpack_from("<I", path, 68)
        if adapter != simulated_displays.VIRTUAL_ADAPTER_LOW or not flags & simulated_displays.PATH_ACTIVE:
            continue
        if mode_index >= len(modes):
            continue
        width, height, _, x, y = struct.unpack_from("<IIiii", modes[mode_index], 16)
        shown[str(target)] = (width, height, x, y)
    return shown


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of ZorvaneHost and ZorvaneHostTool")
    parser.add_argument("--frames", type=int, default=120)
    parser.add_argument("--no-resize", action="store_true", help="stop after the first layout's frames")
    parser.add_argument("--keep", help="copy the broker's packets and logs here")
    parser.add_argument("--timeout", type=float, default=180)
    parser.add_argument("--minutes", type=float, default=0, help="keep the session this long, then check it")
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)

    work = tempfile.mkdtemp(prefix="zorvane-tracks-")
    root = os.path.join(work, "root")
    env = dict(os.environ, ZORVANE_LINUX_ROOT=root, SSL_CERT_FILE=os.path.join(work, "ca.pem"))
    packets = os.path.join(work, "packets")
    os.makedirs(packets)
    channel_log = os.path.join(work, "channel.jsonl")
    tracks_log = os.path.join(work, "tracks.jsonl")
    commands = os.path.join(work, "track-commands.jsonl")
    broker = service = None
    service_errors = open(os.path.join(work, "service.stderr"), "wb")
    result = {"ok": False}
    try:
        require_programs(binary)
        broker = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "test_broker.py"), "--ca-file", env["SSL_CERT_FILE"],
             "--log", os.path.join(work, "requests.jsonl"), "--channel-log", channel_log, "--channel-stdin",
             "--channel-ack", DIAGNOSTICS_ACK, "--tracks-log", tracks_log, "--tracks-dir", packets,
             "--tracks-commands", commands,
             "--lifetime", str(args.timeout * 2 + 120 + args.minutes * 60)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
            preexec_fn=owned_children.end_with_this_process())
        origin = json.loads(broker.stdout.readline())["origin"]

        def broker_send(message):
            broker.stdin.write(json.dumps({"send": json.dumps(message, separators=(",", ":"))}) + "\n")
            broker.stdin.flush()

        def relay_send(message):
            with open(commands, "a") as f:
                f.write(json.dumps({"send": json.dumps(message, separators=(",", ":"))}) + "\n")

        # A layout change needs the native display provider, whose driver the service leases.
        machine = ["--virtual-display"] if not args.no_resize else []
        subprocess.run([sys.executable, os.path.join(HERE, "simulated_machine.py"), root, "--programs", binary,
                        "--computer-name", "TRACKS-HOST", "--owned-monitors"] + machine,
                       check=True, env=env, stdout=subprocess.DEVNULL)
        if not args.no_resize:
            use_native_display(root, viewport_trial=True, monitors=2)
        service = start_enrolled_service(binary, env, origin, channel_log, "TRACKS-CODE", stderr=service_errors)
        if not args.no_resize:
            # The service takes a session on the native display once it found the leased monitors
            # ready; the capabilities it announces again then say so.
            def ready():
                return any(e.get("event") == "received" and e.get("type") == "host.capabilities" and
                           (json.loads(e["text"]).get("capabilities") or {}).get("virtualDisplayReady") is True
                           for e in read_jsonl(channel_log))
            wait_for_offer(ready, channel_log, broker_send, args.timeout, "its native display")

        tunnel = origin.replace("https://", "wss://") + "/api/v1/hosts/sessions/%s/tracks" % SESSION
        broker_send({"type": "session.start", "sessionId": SESSION, "mode": "stream", "mediaProtocol": "tracks-v1",
                     "tunnelUrl": tunnel, "monitor": "all", "topologyEpoch": 1, "fps": 30, "bitrate": 10000000,
                     "audio": False, "maxWidth": 3840, "maxHeight": 2160, "tracks": tracks_json(FIRST, [1, 1]),
                     "observabilityProtocol": "stream-observability-v1"})

        def relay_texts(kind):
            return [json.loads(e["text"]) for e in read_jsonl(tracks_log)
                    if e.get("event") == "received" and e.get("type") == kind]

        def video(epoch, track):
            return [p for p in read_jsonl(os.path.join(packets, "packets.jsonl"))
                    if p.get("kind") == 1 and p.get("topologyEpoch") == epoch and p.get("track") == track]

        def enough(epoch):
            return all(len(video(epoch, t)) >= args.frames for t in (0, 1))

        if not wait_until(lambda: relay_texts("stream.tracks.info"), args.timeout):
            raise RuntimeError("no stream.tracks.info arrived")
        if not wait_until(lambda: enough(1), args.timeout):
            raise RuntimeError("only %d and %d video packets arrived" % (len(video(1, 0)), len(video(1, 1))))
        first_seconds = time.time()

        resized = None
        if not args.no_resize:
            relay_send({"type": "stream.tracks.resize", "sessionId": SESSION, "requestId": "resize-1",
                        "resizeId": RESIZE_ID, "topologyEpoch": 2, "fps": 30, "tracks": tracks_json(RESIZED, [2, 2])})
            wait_until(lambda: enough(2) or relay_texts("stream.tracks.resize.failed"), args.timeout)
            resized = {"world": world_monitors(root), "failed": relay_texts("stream.tracks.resize.failed")}

        long_run = None
        if args.minutes > 0:
            def video_packets():
                return sum(1 for p in read_jsonl(os.path.join(packets, "packets.jsonl")) if p.get("kind") == 1)
            long_run = hold_session(args.minutes, video_packets, lambda: host_ended(channel_log, SESSION, tracks_log),
                                    channel_log=channel_log)

        broker_send({"type": "session.stop", "sessionId": SESSION, "sessionStopProtocol": "stop-v1",
                     "stopRequestId": STOP_REQUEST, "reason": "user_requested"})
        stop_answered = wait_until(
            lambda: any(e.get("type") == "host.session.stopped" for e in read_jsonl(channel_log)), 30)
        worker_left = not wait_until(lambda: not children_with(service.pid, "--worker"), 30)

        infos = relay_texts("stream.tracks.info")
        events = read_jsonl(tracks_log)
        first_info = next((e["time"] for e in events if e.get("type") == "stream.tracks.info"), None)
        all_packets = read_jsonl(os.path.join(packets, "packets.jsonl"))
        first_packet = all_packets[0]["time"] if all_packets else None
        epochs = split_by_epoch(os.path.join(packets, "tracks.zrt1"), work) if all_packets else {}

        def layout_report(epoch, layout):
            report, folder = epochs.get(epoch, ({}, work))
            tracks = {}
            for track_id, width, height, _, _ in layout:
                packets_of = video(epoch, int(track_id))
                info, decoded = pictures(os.path.join(folder, "track%s.h264" % track_id), 200)
                tracks[track_id] = {
                    "sent": len(packets_of), "firstIsKey": bool(packets_of) and packets_of[0]["flags"] & 1 == 1,
                    "decoded": info, "means": [mean_rgb(p) for p in decoded[:1] + decoded[-1:]],
                    "moves": len(decoded) >= 2 and decoded[0] != decoded[-1],
                    "sizeOk": info["codec"] == "h264" and info["width"] == width and info["height"] == height,
                    "decodedEnough": info["frames"] >= min(len(packets_of), args.frames) * 94 // 100}
            return {"split": report, "tracks": tracks}

        first = layout_report(1, FIRST)
        # Monitor "0" draws its moving squares red (red 230 or 30: a mean near 130), monitor "1"
        # blue (its squares' red is 32, the others' 30; blue is 224 there).
        own_pictures = (
            first["tracks"]["0"]["moves"] and first["tracks"]["1"]["moves"] and
            all(m and 100 <= m[0] <= 160 and m[2] < 150 for m in first["tracks"]["0"]["means"]) and
            all(m and m[0] < 60 and m[2] > 150 for m in first["tracks"]["1"]["means"]))
        # The statistics carry the observability metrics of the worker (capture times) and of the
        # track relay (its queue), which annotates them on their way out.
        stats = relay_texts("stream.tracks.stats")
        metrics = [s.get("observability", {}).get("metrics", {}) for s in stats]
        observed = bool(stats) and all("hostQueuePackets" in m and "hostQueueOldestUs" in m for m in metrics)
        info0 = infos[0] if infos else {}
        info_tracks = sorted((t.get("id"), t.get("width"), t.get("height"), t.get("left"), t.get("top"))
                             for t in info0.get("tracks", []))
        result = {
            "infos": infos, "infoBeforePackets": first_info is not None and first_packet is not None and
            first_info <= first_packet, "first": first, "ownPictures": own_pictures,
            "secondsToFrames": round(first_seconds - (first_info or first_seconds), 2),
            "stopAnswered": stop_answered, "workerLeft": worker_left, "stats": len(stats), "observedStats": observed,
            "firstStats": stats[0] if stats else None, "longRun": long_run,
        }
        ok = (info_tracks == sorted(FIRST) and result["infoBeforePackets"] and own_pictures and
              all(t["firstIsKey"] and t["sizeOk"] and t["decodedEnough"] and t["sent"] >= args.frames
                  for t in first["tracks"].values()) and observed and stop_answered and not worker_left and
              (long_run is None or long_run["stillStreaming"]))
        if resized is not None:
            second = layout_report(2, RESIZED)
            later = [i for i in infos if i.get("topologyEpoch") == 2]
            later_tracks = sorted((t.get("id"), t.get("width"), t.get("height")) for t in (later[0] if later else {})
                                  .get("tracks", []))
            world_ok = {k: v[:2] for k, v in resized["world"].items()} == {"0": (1280, 720), "1": (1920, 1080)}
            result["resize"] = {"world": resized["world"], "failed": resized["failed"], "second": second,
                                "info": later[0] if later else None, "worldOk": world_ok}
            ok = ok and (world_ok and not resized["failed"] and later and later[0].get("requestId") == "resize-1" and
                         later[0].get("resizeId") == RESIZE_ID and
                         later_tracks == sorted((i, w, h) for i, w, h, _, _ in RESIZED) and
                         all(t["firstIsKey"] and t["sizeOk"] and t["decodedEnough"] for t in second["tracks"].values()))
        result["ok"] = bool(ok)
    except Exception as error:  # reported as the result; the clean-up below still runs
        result["error"] = str(error)
    finally:
        stop_processes([service, broker])
        service_errors.close()
        keep_and_remove(work, root, args.keep)
    print(json.dumps(result))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
