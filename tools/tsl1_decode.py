#!/usr/bin/python3
"""Reads "TSL1" lossless tile messages, as a client would, and prints what they hold.

    python3 tools/tsl1_decode.py < message      one JSON line: header fields, the dropped tile
                                                 indices and every tile record with the SHA-256
                                                 of its decoded pixels (RGB bytes, row by row)

Written from the message layout alone (little-endian header of 24 bytes, the dropped u16
indices, then records of index u16, codec u8 = 1, reserved u8 = 0, length u32 and the payload),
so it checks the host's writer rather than sharing its reading. Exit 1 with the reason on stderr
for anything malformed. Standard library only.
"""

import hashlib
import json
import struct
import sys

TILE = 64


def hash_index(r, g, b):
    return (3 * r + 5 * g + 7 * b + 53) % 64


def decode_tile(payload, width, height):
    total = width * height
    pixels = []
    table = [(0, 0, 0)] * 64
    prev = (0, 0, 0)
    i = 0
    while len(pixels) < total:
        if i >= len(payload):
            raise ValueError("payload ends inside the tile")
        op = payload[i]
        i += 1
        if op == 0xFF:
            count = payload[i] + 1
            i += 1
            if len(pixels) < width or count < 2:
                raise ValueError("bad row copy")
            for _ in range(count):
                if len(pixels) >= total:
                    raise ValueError("row copy past the tile")
                pixels.append(pixels[len(pixels) - width])
            prev = pixels[-1]
        elif op == 0xFE:
            prev = tuple(payload[i:i + 3])
            i += 3
            pixels.append(prev)
        elif op >> 6 == 3:
            count = (op & 0x3F) + 1
            if len(pixels) + count > total:
                raise ValueError("run past the tile")
            pixels.extend([prev] * count)
        elif op >> 6 == 0:
            prev = table[op]
            pixels.append(prev)
        elif op >> 6 == 1:
            dr, dg, db = ((op >> 4) & 3) - 2, ((op >> 2) & 3) - 2, (op & 3) - 2
            prev = ((prev[0] + dr) & 0xFF, (prev[1] + dg) & 0xFF, (prev[2] + db) & 0xFF)
            pixels.append(prev)
        else:
            dg = (op & 0x3F) - 32
            second = payload[i]
            i += 1
            dr = dg + (second >> 4) - 8
            db = dg + (second & 0x0F) - 8
            prev = ((prev[0] + dr) & 0xFF, (prev[1] + dg) & 0xFF, (prev[2] + db) & 0xFF)
            pixels.append(prev)
        table[hash_index(*prev)] = prev
    if i != len(payload):
        raise ValueError("bytes left after the tile")
    return pixels


def decode_message(data):
    if len(data) < 24 or data[:4] != b"TSL1":
        raise ValueError("not a TSL1 message")
    width, height, sequence, clock, dropped_count, count = struct.unpack_from("<HHIQHH", data, 4)
    per_row = (width + TILE - 1) // TILE
    tiles = per_row * ((height + TILE - 1) // TILE)
    at = 24
    dropped = list(struct.unpack_from("<%dH" % dropped_count, data, at))
    at += 2 * dropped_count
    records = []
    for _ in range(count):
        index, codec, reserved, length = struct.unpack_from("<HBBI", data, at)
        at += 8
        if codec != 1 or reserved != 0 or index >= tiles:
            raise ValueError("bad tile record")
        x, y = (index % per_row) * TILE, (index // per_row) * TILE
        w, h = min(TILE, width - x), min(TILE, height - y)
        payload = data[at:at + length]
        if len(payload) != length:
            raise ValueError("record past the message")
        at += length
        rgb = bytes(c for p in decode_tile(payload, w, h) for c in p)
        records.append({"index": index, "width": w, "height": h, "sha256": hashlib.sha256(rgb).hexdigest()})
    if at != len(data):
        raise ValueError("bytes left after the records")
    return {"width": width, "height": height, "sequence": sequence, "clock": clock,
            "dropped": dropped, "tiles": records}


def main():
    try:
        print(json.dumps(decode_message(sys.stdin.buffer.read())))
    except (ValueError, struct.error, IndexError) as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
