#!/usr/bin/python3
"""Compares the host's Opus sound of a WAV file with libopus encoding the same file through FFmpeg.

Reads the host's media frames as tools/opus_frames_check.py does (one sine tone in the WAV file,
its frequency given), decodes them with FFmpeg's own Opus decoder, and encodes the WAV file with
FFmpeg's libopus at the host's settings (restricted low delay, 128 kbit/s constrained VBR, 10 ms
frames), decoded the same way. For both it measures THD+N on each channel: a least-squares fit of
the tone (free amplitude, phase and offset) over one second after the start-up, and the ratio of
what the fit leaves to the tone, in dB. The host's sound must be at most --margin dB worse.

Prints one JSON line with both figures; exits 1 with the reason when the host's is worse.
Standard library plus Debian's ffmpeg (with libopus) only.
"""

import argparse
import json
import math
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import opus_frames_check  # noqa: E402

RATE = opus_frames_check.SAMPLE_RATE
SKIP = RATE // 10  # the encoders' start-up
SPAN = RATE  # one second measured


def channels(pcm):
    count = len(pcm) // 4
    values = struct.unpack("<%dh" % (count * 2), pcm[:count * 4])
    return values[0::2], values[1::2]


def solve3(m, v):
    a = [row[:] + [v[i]] for i, row in enumerate(m)]
    for i in range(3):
        pivot = max(range(i, 3), key=lambda r: abs(a[r][i]))
        a[i], a[pivot] = a[pivot], a[i]
        for r in range(3):
            if r != i:
                f = a[r][i] / a[i][i]
                for c in range(i, 4):
                    a[r][c] -= f * a[i][c]
    return [a[i][3] / a[i][i] for i in range(3)]


def thd_n(samples, frequency):
    """THD+N in dB of one channel against a sine of `frequency` Hz."""
    w = 2 * math.pi * frequency / RATE
    basis = [(math.sin(w * i), math.cos(w * i), 1.0) for i in range(len(samples))]
    m = [[sum(b[j] * b[k] for b in basis) for k in range(3)] for j in range(3)]
    v = [sum(b[j] * s for b, s in zip(basis, samples)) for j in range(3)]
    a, c, d = solve3(m, v)
    tone = rest = 0.0
    for b, s in zip(basis, samples):
        fit = a * b[0] + c * b[1]
        tone += fit * fit
        rest += (s - fit - d) ** 2
    if tone <= 0:
        return 0.0
    return 10 * math.log10(max(rest, 1e-12) / tone)


def measure(pcm, frequency, what):
    left, right = channels(pcm)
    if len(left) < SKIP + SPAN:
        raise opus_frames_check.Mismatch("%s: %d frames decoded, %d needed" % (what, len(left), SKIP + SPAN))
    body = slice(SKIP, SKIP + SPAN)
    return [round(thd_n(left[body], frequency), 1), round(thd_n(right[body], frequency), 1)]


def libopus(wav):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "reference.opus")
        run = subprocess.run(
            ["ffmpeg", "-v", "error", "-nostdin", "-i", wav, "-ac", "2", "-c:a", "libopus", "-application", "lowdelay",
             "-b:a", "128000", "-vbr", "constrained", "-frame_duration", "10", "-f", "ogg", path],
            capture_output=True, timeout=120)
        if run.returncode != 0:
            raise opus_frames_check.Mismatch("ffmpeg could not encode: " + run.stderr.decode(errors="replace").strip())
        run = subprocess.run(
            ["ffmpeg", "-v", "error", "-nostdin", "-c:a", "opus", "-i", path, "-f", "s16le", "-c:a", "pcm_s16le",
             "-ac", "2", "-ar", str(RATE), "-"],
            capture_output=True, timeout=120)
        if run.returncode != 0:
            raise opus_frames_check.Mismatch("ffmpeg could not decode: " + run.stderr.decode(errors="replace").strip())
        return run.stdout


def check(frames, wav, frequency, margin):
    packets = opus_frames_check.read_packets(opus_frames_check.read_frames(frames))
    host = measure(opus_frames_check.decode(packets), frequency, "host")
    reference = measure(libopus(wav), frequency, "libopus")
    found = {"hostDb": host, "libopusDb": reference}
    for name, h, r in zip(("left", "right"), host, reference):
        if h > r + margin:
            raise opus_frames_check.Mismatch("%s channel: THD+N %.1f dB, libopus %.1f dB" % (name, h, r))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("frames", help="the host's media frames, each preceded by its length")
    parser.add_argument("wav", help="the sound the host captured")
    parser.add_argument("--frequency", type=float, required=True, help="the WAV file's tone, Hz")
    parser.add_argument("--margin", type=float, default=2.0, help="dB the host may be worse")
    args = parser.parse_args()
    try:
        found = check(args.frames, args.wav, args.frequency, args.margin)
    except opus_frames_check.Mismatch as e:
        print(json.dumps({"ok": False, "reason": str(e)}))
        return 1
    found["ok"] = True
    print(json.dumps(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
