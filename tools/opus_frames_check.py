#!/usr/bin/python3
"""Checks the host's Opus media frames with a decoder that is not the host's.

Reads a file of media frames, each preceded by its length (unsigned 32-bit little-endian), as
the host's Opus encoder hands them on: a 12-byte header (kind 2, flags 0, the stream's epoch (0
unless --epoch), timestamp in
microseconds, unsigned 64-bit little-endian) and a payload of the packet's sequence number
(unsigned 16-bit little-endian) followed by one Opus packet. The packets go into an Ogg Opus
file (RFC 7845), FFmpeg's own Opus decoder (not libopus) decodes it, and the sound must be the
tones the test encoded: --left and --right in Hz on the two channels.

Prints one JSON line with what it found; exits 1 with the reason on the first mismatch.
Standard library plus Debian's ffmpeg only.
"""

import argparse
import json
import math
import os
import struct
import subprocess
import sys
import tempfile

SAMPLE_RATE = 48000
PACKET_FRAMES = 480


class Mismatch(Exception):
    pass


def read_frames(path):
    data = open(path, "rb").read()
    frames, at = [], 0
    while at < len(data):
        if len(data) - at < 4:
            raise Mismatch("truncated length at byte %d" % at)
        (length,) = struct.unpack_from("<I", data, at)
        at += 4
        if length > len(data) - at:
            raise Mismatch("frame at byte %d runs past the end" % at)
        frames.append(data[at:at + length])
        at += length
    return frames


def read_packets(frames, slack=1, stream_epoch=0):
    packets, previous = [], 0
    for i, frame in enumerate(frames):
        if len(frame) < 15:
            raise Mismatch("frame %d is %d bytes" % (i, len(frame)))
        kind, flags, epoch, timestamp = struct.unpack_from("<BBHQ", frame, 0)
        (sequence,) = struct.unpack_from("<H", frame, 12)
        if (kind, flags, epoch) != (2, 0, stream_epoch):
            raise Mismatch("frame %d: kind %d flags %d epoch %d" % (i, kind, flags, epoch))
        if slack is not None and sequence != i % 65536:
            raise Mismatch("frame %d carries sequence %d" % (i, sequence))
        # A live session's queue may drop a packet under load: the sequence then skips ahead.
        if slack is None and packets and not 1 <= (sequence - previous) % 65536 <= 1000:
            raise Mismatch("frame %d carries sequence %d after %d" % (i, sequence, previous))
        previous = sequence
        packet = frame[14:]
        if len(packet) > 1143:
            raise Mismatch("frame %d: packet of %d bytes" % (i, len(packet)))
        if packets and slack is None and timestamp <= packets[-1][0]:
            raise Mismatch("frame %d: stamped %d, not after %d" % (i, timestamp, packets[-1][0]))
        if packets and slack is not None and abs(timestamp - packets[-1][0] - 10000) > slack:
            raise Mismatch("frame %d: %d us after the one before" % (i, timestamp - packets[-1][0]))
        packets.append((timestamp, packet))
    return packets


def crc32_ogg(data):
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else crc << 1
            crc &= 0xFFFFFFFF
    return crc


def ogg_page(payload, granule, sequence, header_type, serial=0x5A4F5256):
    lacing, left = [], len(payload)
    while left >= 255:
        lacing.append(255)
        left -= 255
    lacing.append(left)
    head = struct.pack("<4sBBqIIIB", b"OggS", 0, header_type, granule, serial, sequence, 0, len(lacing))
    page = bytearray(head + bytes(lacing) + payload)
    struct.pack_into("<I", page, 22, crc32_ogg(page))
    return bytes(page)


def ogg_opus(packets):
    head = b"OpusHead" + struct.pack("<BBHIhB", 1, 2, 0, SAMPLE_RATE, 0, 0)
    tags = b"OpusTags" + struct.pack("<I", 4) + b"test" + struct.pack("<I", 0)
    pages = [ogg_page(head, 0, 0, 0x02), ogg_page(tags, 0, 1, 0)]
    for i, (_, packet) in enumerate(packets):
        last = i == len(packets) - 1
        pages.append(ogg_page(packet, (i + 1) * PACKET_FRAMES, i + 2, 0x04 if last else 0))
    return b"".join(pages)


def decode(packets):
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "sound.opus")
        with open(path, "wb") as f:
            f.write(ogg_opus(packets))
        run = subprocess.run(
            ["ffmpeg", "-v", "error", "-nostdin", "-c:a", "opus", "-i", path,
             "-f", "s16le", "-c:a", "pcm_s16le", "-ac", "2", "-ar", str(SAMPLE_RATE), "-"],
            capture_output=True, timeout=60)
        if run.returncode != 0:
            raise Mismatch("ffmpeg could not decode: " + run.stderr.decode(errors="replace").strip())
        return run.stdout


def tone(samples):
    """Frequency (from rising zero crossings) and RMS of one channel."""
    crossings = [i for i in range(1, len(samples)) if samples[i - 1] < 0 <= samples[i]]
    if len(crossings) < 2:
        return 0.0, 0.0
    frequency = (len(crossings) - 1) * SAMPLE_RATE / (crossings[-1] - crossings[0])
    rms = math.sqrt(sum(s * s for s in samples) / len(samples))
    return frequency, rms


def check(path, left, right, amplitude, slack=1, stream_epoch=0):
    packets = read_packets(read_frames(path), slack, stream_epoch)
    if not packets:
        raise Mismatch("no frames")
    pcm = decode(packets)
    count = len(pcm) // 4
    values = struct.unpack("<%dh" % (count * 2), pcm[:count * 4])
    if abs(count - len(packets) * PACKET_FRAMES) > PACKET_FRAMES:
        raise Mismatch("decoded %d frames from %d packets" % (count, len(packets)))
    # Leave out the encoder's start-up and the last packet.
    body = slice(2 * PACKET_FRAMES, count - PACKET_FRAMES)
    found = {"packets": len(packets), "frames": count}
    expected_rms = amplitude * 32767 / math.sqrt(2)
    for name, channel, want in (("left", values[0::2], left), ("right", values[1::2], right)):
        frequency, rms = tone(channel[body])
        found[name] = {"frequency": round(frequency, 1), "rms": round(rms)}
        if abs(frequency - want) > want * 0.01:
            raise Mismatch("%s channel at %.1f Hz, not %d Hz" % (name, frequency, want))
        if abs(rms - expected_rms) > expected_rms * 0.2:
            raise Mismatch("%s channel RMS %.0f, not about %.0f" % (name, rms, expected_rms))
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("frames")
    parser.add_argument("--left", type=int, required=True, help="tone on the left channel, Hz")
    parser.add_argument("--right", type=int, required=True, help="tone on the right channel, Hz")
    parser.add_argument("--amplitude", type=float, default=0.5, help="peak, full scale 1")
    parser.add_argument("--live", action="store_true",
                        help="packets of a live session: a packet the send queue dropped leaves a gap in the "
                             "sequence, so timestamps only have to increase (otherwise they lie 10000 us apart)")
    parser.add_argument("--epoch", type=int, default=0, help="the stream's epoch the frames carry")
    args = parser.parse_args()
    try:
        found = check(args.frames, args.left, args.right, args.amplitude, None if args.live else 1, args.epoch)
    except Mismatch as e:
        print(json.dumps({"ok": False, "reason": str(e)}))
        return 1
    found["ok"] = True
    print(json.dumps(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
