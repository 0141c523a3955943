#!/usr/bin/python3
"""Checks a JPEG file of the host with a decoder that is not the host's: Pillow (Debian's
python3-pil) must open it as a JPEG of the given size, and each pixel named must come back
within a tolerance of the colour the host encoded.

    python3 tools/jpeg_check.py FILE --size 480x270 [--pixel X,Y,R,G,B ...] [--tolerance 24]

Prints one JSON line with what it found; exits 1 with the reason on the first mismatch.
"""

import argparse
import json
import sys

from PIL import Image


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("file")
    parser.add_argument("--size", required=True)
    parser.add_argument("--pixel", action="append", default=[])
    parser.add_argument("--tolerance", type=int, default=24)
    args = parser.parse_args()
    width, height = (int(v) for v in args.size.split("x"))
    with Image.open(args.file) as image:
        image.load()
        found = {"format": image.format, "size": list(image.size), "mode": image.mode, "pixels": []}
        if image.format != "JPEG" or image.size != (width, height):
            print(json.dumps(found))
            print("mismatch: expected a %dx%d JPEG" % (width, height))
            return 1
        rgb = image.convert("RGB")
        for wanted in args.pixel:
            x, y, r, g, b = (int(v) for v in wanted.split(","))
            got = rgb.getpixel((x, y))
            found["pixels"].append([x, y] + list(got))
            if any(abs(a - e) > args.tolerance for a, e in zip(got, (r, g, b))):
                print(json.dumps(found))
                print("mismatch: pixel (%d, %d) is %r, expected %r" % (x, y, got, (r, g, b)))
                return 1
    print(json.dumps(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
