#!/usr/bin/python3
"""Lossless tiles of one real single-stream session of the Linux build on loopback, checked from
the client's side.

    python3 tools/lossless_session.py --bin build/linux/bin [--keep DIR] [--timeout S] [--minutes M]

Lays out a simulated machine whose desktop is the host's owned monitor "0" (1920x1080) showing a
still PNG made here with Pillow (flat areas, gradients, a noisy block, thin lines; the cursor
hidden), starts the test broker and the host service, enrolls, then plays the client of one plain
session (no "mediaProtocol"): "session.start" at the monitor's own size, and once "stream.info"
came the lossless switch, a "ping" whose id begins "lt1-". It waits until the host has sent every
tile of the picture, then switches off ("lt0-") and waits for the batch that drops every tile,
then "session.stop". The broker keeps every media frame (test_broker.py --media-dir); this script
cuts them apart again by the lengths it logged. tools/tsl1_decode.py, written from the batch
layout alone, decodes each "TSL1" batch, and ffprobe the H.264 frames between them. It prints
the figures as one JSON line and exits 0 only when:
  - every tile index of the picture was refined, and every refined tile decodes to the RGB
    pixels of the PNG under it (Pillow's reading of the file);
  - no batch came before the first key frame, every batch is a video frame without flags, and the
    batch that drops every tile (all 510) is followed by a video frame one microsecond later;
  - ffprobe decodes every video frame that is not a batch, at 1920x1080;
  - the "stream.stats" windows while tiles run carry a "lossless" object ("tiles-v1") whose
    "packets" add up to the batches that arrived and whose "kbps" over each window's "measuredMs"
    add up to their bytes (within the two decimals), a window once every tile arrived reports
    all of them present and no batch, and no window after the batch that drops them all has it;
  - the session ended with the service's stop answer and no worker process is left.
With --minutes M (a long run, for hands, not for CI) the session is kept for M minutes with every
tile refined before it switches lossless off, and must still stream at their end: nothing ended
it, no pause of the video lasted 30 s, and frames still arrive; the figures go into "longRun".
Everything it starts is stopped and the root removed (unless --keep). Debian's python3-pil and
the standard library.
"""

import argparse
import hashlib
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile

from PIL import Image, ImageDraw

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import owned_children  # noqa: E402 - children that end with this tool
import simulated_displays  # noqa: E402
import tsl1_decode  # noqa: E402
from session_rig import (children_with, require_programs, hold_session, host_ended, read_jsonl, start_enrolled_service,  # noqa: E402
                         stop_processes, wait_until)

SESSION = "5e0d1c2b-3a49-4f58-8e67-7d8c9b0a1f2e"
STOP_REQUEST = "4d3c2b1a-0f9e-4d8c-9b7a-6f5e4d3c2b1a"
WIDTH, HEIGHT, TILE = 1920, 1080, 64
TILES = ((WIDTH + TILE - 1) // TILE) * ((HEIGHT + TILE - 1) // TILE)


def make_picture(path):
    """A desktop-like still picture: what each tile holds exercises another part of the codec."""
    image = Image.new("RGB", (WIDTH, HEIGHT), (0, 99, 177))
    draw = ImageDraw.Draw(image)
    for x in range(WIDTH):  # a gradient band, as a title bar
        draw.line([(x, 0), (x, 39)], fill=(x * 255 // WIDTH, 40, 255 - x * 255 // WIDTH))
    draw.rectangle([100, 120, 899, 719], fill=(250, 250, 250), outline=(30, 30, 30))
    for y in range(140, 700, 18):  # lines of "text"
        draw.line([(130, y), (130 + (y * 37) % 700, y)], fill=(20, 20, 20), width=2)
    random.seed(11)
    noise = Image.frombytes("RGB", (200, 150), bytes(random.randrange(256) for _ in range(200 * 150 * 3)))
    image.paste(noise, (1601, 901))  # across tile edges, to the picture's last row
    draw.ellipse([1000, 300, 1400, 700], fill=(255, 200, 0), outline=(120, 60, 0), width=5)
    image.save(path)


def tile_digests(image):
    per_row = (WIDTH + TILE - 1) // TILE
    out = {}
    for index in range(TILES):
        x, y = (index % per_row) * TILE, (index // per_row) * TILE
        box = (x, y, min(x + TILE, WIDTH), min(y + TILE, HEIGHT))
        out[index] = hashlib.sha256(image.crop(box).tobytes()).hexdigest()
    return out


def media_frames(media):
    """The media frames of kind 1 as the broker kept them: (header record, payload), in order."""
    records = [r for r in read_jsonl(os.path.join(media, "media.jsonl")) if r["kind"] == 1]
    try:
        with open(os.path.join(media, "video.h264"), "rb") as f:
            data = f.read()
    except OSError:
        return []
    frames, at = [], 0
    for record in records:
        if at + record["bytes"] > len(data):
            break  # its payload is still being written
        frames.append((record, data[at:at + record["bytes"]]))
        at += record["bytes"]
    return frames


def batches(frames):
    out = []
    for index, (record, payload) in enumerate(frames):
        if payload[:4] == b"TSL1":
            out.append((index, record, tsl1_decode.decode_message(payload)))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of ZorvaneHost and ZorvaneHostTool")
    parser.add_argument("--keep", help="copy the broker's media and logs here")
    parser.add_argument("--timeout", type=float, default=120)
    parser.add_argument("--minutes", type=float, default=0, help="keep the session this long, then check it")
    args = parser.parse_args()
    binary = os.path.abspath(args.bin)

    work = tempfile.mkdtemp(prefix="zorvane-lossless-")
    env = dict(os.environ)
    env["ZORVANE_LINUX_ROOT"] = os.path.join(work, "root")
    env["SSL_CERT_FILE"] = os.path.join(work, "ca.pem")
    media = os.path.join(work, "media")
    os.makedirs(media)
    channel_log = os.path.join(work, "channel.jsonl")
    broker = service = None
    result = {"ok": False}
    try:
        require_programs(binary)
        broker = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "test_broker.py"), "--ca-file", env["SSL_CERT_FILE"],
             "--log", os.path.join(work, "requests.jsonl"), "--channel-log", channel_log, "--channel-stdin",
             "--media-dir", media, "--lifetime", str(args.timeout + 60 + args.minutes * 60)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True,
            preexec_fn=owned_children.end_with_this_process())
        origin = json.loads(broker.stdout.readline())["origin"]

        def broker_send(message):
            broker.stdin.write(json.dumps({"send": json.dumps(message, separators=(",", ":"))}) + "\n")
            broker.stdin.flush()

        root = env["ZORVANE_LINUX_ROOT"]
        subprocess.run([sys.executable, os.path.join(HERE, "simulated_machine.py"), root,
                        "--programs", binary, "--computer-name", "LOSSLESS-HOST", "--owned-monitor"],
                       check=True, env=env, stdout=subprocess.DEVNULL)
        os.makedirs(os.path.join(root, "machine", "pictures"), exist_ok=True)
        make_picture(os.path.join(root, "machine", "pictures", "desk.png"))
        # Pillow's own reading of the file it wrote is the truth the tiles are held to.
        with Image.open(os.path.join(root, "machine", "pictures", "desk.png")) as written:
            expected = tile_digests(written.convert("RGB"))
        with open(os.path.join(root, "machine", "displays.json")) as f:
            world = json.load(f)
        for target in world["targets"]:
            target["picture"] = {"kind": "png", "path": "pictures/desk.png"}
        world["cursor"]["visible"] = False
        simulated_displays.write_displays(root, world)

        service = start_enrolled_service(binary, env, origin, channel_log, "LOSSLESS-CODE")
        broker_send({"type": "session.start", "sessionId": SESSION, "mode": "stream", "width": WIDTH,
                     "height": HEIGHT, "fps": 30, "audio": False, "bitrate": 8000000})

        def received(kind):
            return [json.loads(e["text"]) for e in read_jsonl(channel_log)
                    if e.get("event") == "received" and e.get("type") == kind]

        if not wait_until(lambda: received("stream.info"), args.timeout):
            raise RuntimeError("no stream.info arrived")
        broker_send({"type": "ping", "sessionId": SESSION, "id": "lt1-1"})

        def refined():
            return {t["index"] for _, _, b in batches(media_frames(media)) for t in b["tiles"]}

        if not wait_until(lambda: len(refined()) == TILES, args.timeout):
            raise RuntimeError("only %d of %d tiles arrived" % (len(refined()), TILES))

        def tile_windows():
            return [(s["lossless"], s.get("measuredMs", 0)) for s in received("stream.stats")
                    if isinstance(s.get("lossless"), dict)]

        def tiles_settled():
            windows = tile_windows()
            return bool(windows) and windows[-1][0].get("presentTiles") == TILES and \
                windows[-1][0].get("packets") == 0 and \
                sum(w.get("packets", 0) for w, _ in windows) == len(batches(media_frames(media)))

        stats_settled = wait_until(tiles_settled, args.timeout)
        windows = tile_windows()
        batch_bytes = sum(r["bytes"] for _, r, _ in batches(media_frames(media)))
        counted_bytes = sum(w.get("kbps", 0) * ms / 8 for w, ms in windows)
        stats_ok = stats_settled and abs(counted_bytes - batch_bytes) <= 2 * len(windows) and all(
            w.get("protocol") == "tiles-v1" and sorted(w) == ["kbps", "mismatches", "packets", "presentTiles",
                                                              "protocol", "tileMs"] for w, _ in windows)
        long_run = None
        if args.minutes > 0:
            def video_count():
                return sum(1 for m in read_jsonl(os.path.join(media, "media.jsonl")) if m.get("kind") == 1)
            long_run = hold_session(args.minutes, video_count, lambda: host_ended(channel_log, SESSION),
                                    channel_log=channel_log)
        broker_send({"type": "ping", "sessionId": SESSION, "id": "lt0-1"})

        def retired():
            frames = media_frames(media)
            return [(i, r) for i, r, b in batches(frames) if len(b["dropped"]) == TILES and i + 1 < len(frames)]

        retired_in_time = wait_until(retired, args.timeout)
        # Windows that began after the retirement came report no tiles.
        stats_at_retirement = len(received("stream.stats"))
        later_windows = wait_until(lambda: len(received("stream.stats")) >= stats_at_retirement + 2, args.timeout)
        stats_ok = stats_ok and later_windows and not any(
            "lossless" in s for s in received("stream.stats")[stats_at_retirement:])
        broker_send({"type": "session.stop", "sessionId": SESSION, "sessionStopProtocol": "stop-v1",
                     "stopRequestId": STOP_REQUEST, "reason": "user_requested"})
        stop_answered = wait_until(lambda: any(e.get("type") == "host.session.stopped" for e in read_jsonl(channel_log)),
                                   30)
        worker_left = not wait_until(lambda: not children_with(service.pid, "--worker"), 30)

        frames = media_frames(media)
        found = batches(frames)
        first_key = next((i for i, (r, p) in enumerate(frames) if r["flags"] & 1 and p[:4] != b"TSL1"), None)
        wrong, tiles = [], 0
        for _, _, batch in found:
            if (batch["width"], batch["height"]) != (WIDTH, HEIGHT):
                wrong.append("batch of %dx%d" % (batch["width"], batch["height"]))
            for tile in batch["tiles"]:
                tiles += 1
                if tile["sha256"] != expected[tile["index"]]:
                    wrong.append("tile %d" % tile["index"])
        retirement = retired()
        retired_ok = False
        if retirement:
            at, record = retirement[0]
            following, payload = frames[at + 1]
            retired_ok = payload[:4] != b"TSL1" and following["pts"] == record["pts"] + 1
        video = os.path.join(work, "frames.h264")
        with open(video, "wb") as f:
            for _, payload in frames:
                if payload[:4] != b"TSL1":
                    f.write(payload)
        video_frames = sum(1 for _, p in frames if p[:4] != b"TSL1")
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                "stream=codec_name,width,height,nb_read_frames", "-of", "json", video],
                               capture_output=True, text=True)
        stream = (json.loads(probe.stdout or "{}").get("streams") or [{}])[0]
        result = {
            "batches": len(found), "tilesSent": tiles, "tilesRefined": len(refined()), "tiles": TILES,
            "wrong": wrong[:20], "firstKeyFrame": first_key, "firstBatch": found[0][0] if found else None,
            "batchFlags": sorted({r["flags"] for _, r, _ in found}), "retiredInTime": retired_in_time,
            "retiredThenVideo": retired_ok, "videoFrames": video_frames,
            "decoded": {"codec": stream.get("codec_name"), "width": stream.get("width"), "height": stream.get("height"),
                        "frames": int(stream.get("nb_read_frames", 0) or 0)},
            "stopAnswered": stop_answered, "workerLeft": worker_left,
            "tileWindows": len(windows), "tileBytes": batch_bytes, "tileBytesCounted": round(counted_bytes, 1),
            "tileStats": stats_ok, "longRun": long_run,
        }
        result["ok"] = bool(
            found and not wrong and len(refined()) == TILES and first_key is not None and found[0][0] > first_key and
            result["batchFlags"] == [0] and retired_in_time and retired_ok and stream.get("codec_name") == "h264" and
            stream.get("width") == WIDTH and stream.get("height") == HEIGHT and
            result["decoded"]["frames"] == video_frames and stats_ok and stop_answered and not worker_left and
            (long_run is None or long_run["stillStreaming"]))
    except Exception as error:  # reported as the result; the clean-up below still runs
        result["error"] = str(error)
    finally:
        stop_processes([service, broker])
        if args.keep:
            shutil.copytree(work, args.keep, dirs_exist_ok=True, ignore=shutil.ignore_patterns("root"))
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result))
    return 0 if result["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
