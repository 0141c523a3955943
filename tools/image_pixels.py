#!/usr/bin/python3
"""Decodes PNG files with Pillow (Debian's python3-pil), an outside decoder for the host's image
tests: prints one JSON object per file given, {"file", "mode", "size": [w, h], "rgba": [[r, g, b, a],
...]} with the pixels row by row from the top, one line each."""

import json
import sys

from PIL import Image


def main():
    for path in sys.argv[1:]:
        with Image.open(path) as image:
            image.load()
            mode = image.mode
            rgba = image.convert("RGBA")
            pixels = [list(p) for p in rgba.getdata()]
        print(json.dumps({"file": path, "mode": mode, "size": list(rgba.size), "rgba": pixels}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
