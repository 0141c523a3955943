#!/usr/bin/python3
"""Splits a recording of "ZRT1" track packets into one Annex B file per video track.

    python3 tools/zrt1_split.py RECORDING OUTDIR

RECORDING is the packets one after another, as the track relay receives them (each packet's
28-byte little-endian header gives its payload length). Video payloads of track N go to
OUTDIR/trackN.h264 in order; "TSL1" lossless tile batches (which travel as video packets without
the key flag) are left out; audio and cursor packets are counted. Prints one JSON line: packets
per track, key frames per track, tile batches per track, audio packets, and the topology epochs
seen. Exit 1 for a malformed recording. Standard library only.
"""

import json
import os
import struct
import sys

HEADER = struct.Struct("<4sBBBBIIQI")


def split(data, outdir):
    report = {"video": {}, "keys": {}, "tiles": {}, "audio": 0, "other": 0, "topologyEpochs": []}
    files = {}
    at = 0
    try:
        while at < len(data):
            if len(data) - at < HEADER.size:
                raise ValueError("truncated header at %d" % at)
            magic, kind, flags, track, reserved, topology, _, _, length = HEADER.unpack_from(data, at)
            if magic != b"ZRT1" or reserved != 0 or topology == 0:
                raise ValueError("bad packet header at %d" % at)
            payload = data[at + HEADER.size:at + HEADER.size + length]
            if len(payload) != length or length == 0:
                raise ValueError("truncated payload at %d" % at)
            at += HEADER.size + length
            if topology not in report["topologyEpochs"]:
                report["topologyEpochs"].append(topology)
            if kind == 1:
                key = str(track)
                if payload[:4] == b"TSL1" and not flags & 1:
                    report["tiles"][key] = report["tiles"].get(key, 0) + 1
                    continue
                if key not in files:
                    files[key] = open(os.path.join(outdir, "track%d.h264" % track), "wb")
                files[key].write(payload)
                report["video"][key] = report["video"].get(key, 0) + 1
                if flags & 1:
                    report["keys"][key] = report["keys"].get(key, 0) + 1
            elif kind == 2:
                report["audio"] += 1
            else:
                report["other"] += 1
    finally:
        for f in files.values():
            f.close()
    return report


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    try:
        print(json.dumps(split(data, sys.argv[2]), sort_keys=True))
    except ValueError as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
