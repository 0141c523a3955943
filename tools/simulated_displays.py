#!/usr/bin/python3
"""The simulated machine's desktop: writes ROOT/machine/displays.json.

The default desktop is one 1920 x 1080 monitor (\\\\.\\DISPLAY1, primary, 60 Hz, 100 %), the host's
virtual monitor "0", showing the moving test pattern, and a 32 x 32 arrow cursor in its middle.
The shape of the file is documented at the top of the host's reader,
src/foundation/platform/linux/simulated_displays.h; this
writer is a separate implementation of it in another language, so that the two check each other.

    python3 tools/simulated_displays.py ROOT

write_default_displays(root) is the same for other tools. Standard library only.
"""

import base64
import json
import os
import sys

ARROW_HANDLE = 65539  # the handle Windows gives its standard arrow cursor
ARROW_SIZE = 32


def arrow_cursor():
    """A white arrow with a black outline, hot spot at its tip: a colour cursor with alpha."""
    size = ARROW_SIZE
    color = bytearray(size * size * 4)
    mask = bytearray(size * ((size + 31) // 32) * 4)
    stride = (size + 31) // 32 * 4

    def put(x, y, level):
        at = (y * size + x) * 4
        color[at:at + 4] = bytes([level, level, level, 255])

    # The head: a right triangle 17 rows high; the tail: a stem below it, to the right.
    for y in range(17):
        for x in range(min(y, 11) + 1):
            edge = x == 0 or x == min(y, 11) or y == 16
            put(x, y, 0 if edge else 255)
    for y in range(17, 23):
        for x in range(6, 10):
            edge = x in (6, 9) or y == 22
            put(x, y, 0 if edge else 255)
    # The AND mask keeps the screen where the picture is transparent.
    for y in range(size):
        for x in range(size):
            if color[(y * size + x) * 4 + 3] == 0:
                mask[y * stride + x // 8] |= 0x80 >> (x % 8)
    return {
        "kind": "color",
        "width": size,
        "height": size,
        "hotX": 0,
        "hotY": 0,
        "mask": base64.b64encode(bytes(mask)).decode("ascii"),
        "color": base64.b64encode(bytes(color)).decode("ascii"),
    }


def default_displays():
    return {
        "monitors": [
            {
                "name": "\\\\.\\DISPLAY1",
                "deviceId": "SIMULATED\\DISPLAY_ADAPTER",
                "deviceKey": "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\"
                             "{5a1b0000-0000-4000-8000-000000000001}\\0000",
                "left": 0,
                "top": 0,
                "width": 1920,
                "height": 1080,
                "refreshHz": 60,
                "primary": True,
                "scalePercent": 100,
                "hostMonitor": "0",
                "picture": {"kind": "pattern"},
            }
        ],
        "cursor": {
            "x": 960,
            "y": 540,
            "visible": True,
            "suppressed": False,
            "handle": ARROW_HANDLE,
            "shape": arrow_cursor(),
        },
    }


def write_displays(root, displays):
    """Replaces ROOT/machine/displays.json atomically, as the host's writer does."""
    machine = os.path.join(root, "machine")
    os.makedirs(machine, exist_ok=True)
    path = os.path.join(machine, "displays.json")
    temp = os.path.join(machine, ".displays.json.%d.new" % os.getpid())
    with open(temp, "w", encoding="utf-8") as out:
        json.dump(displays, out, separators=(",", ":"))
    os.replace(temp, path)
    return path


def write_default_displays(root):
    return write_displays(root, default_displays())


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: simulated_displays.py ROOT")
    print(write_default_displays(sys.argv[1]))
