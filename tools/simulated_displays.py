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
import struct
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


# ---- The display configuration ("ccd"): the Windows records, packed here from wingdi.h's
# layout (DISPLAYCONFIG_PATH_INFO, 72 bytes; DISPLAYCONFIG_MODE_INFO, 64 bytes), not from the
# host's mirror of it. ----

PATH_ACTIVE = 0x1
VIRTUAL_ADAPTER_LOW = 0x2000
NO_INDEX = 0xFFFFFFFF
QEMU_CONSOLE_ID = "PCI\\VEN_1234&DEV_1111"
OUTPUT_HD15, OUTPUT_INDIRECT_WIRED = 0, 16


def pack_path(adapter_low, source, target, source_mode, target_mode, active, output=OUTPUT_HD15, refresh=60):
    source_info = struct.pack("<IiIII", adapter_low, 0, source, source_mode, 0)
    target_info = struct.pack("<IiIIiiiIIiiI", adapter_low, 0, target, target_mode, output, 1, 1,
                              refresh if active else 0, 1 if active else 0, 1 if active else 0, 1, 0)
    return source_info + target_info + struct.pack("<I", PATH_ACTIVE if active else 0)


def pack_source_mode(adapter_low, source, width, height, x, y):
    body = struct.pack("<IIiii", width, height, 4, x, y)
    return struct.pack("<IIIi", 1, source, adapter_low, 0) + body + bytes(48 - len(body))


def pack_target_mode(adapter_low, target, width, height, refresh=60):
    body = struct.pack("<QIIIIIIIIIi", width * height * refresh, refresh * height, 1, refresh, 1,
                       width, height, width, height, 0, 1)
    return struct.pack("<IIIi", 2, target, adapter_low, 0) + body


def ccd_from_monitors(displays):
    """One active path per monitor that has a place, inactive candidates for the host's targets
    that are not shown (each of the virtual adapter's two sources to each of its targets)."""
    paths, modes = [], []
    for index, monitor in enumerate(displays["monitors"]):
        low = monitor.get("adapterLow", 0x1000 + index)
        target = monitor.get("target", 0)
        if monitor.get("shown", True):
            paths.append(pack_path(low, target, target, len(modes), len(modes) + 1, True,
                                   OUTPUT_INDIRECT_WIRED if low == VIRTUAL_ADAPTER_LOW else OUTPUT_HD15))
            modes.append(pack_source_mode(low, target, monitor["width"], monitor["height"], monitor["left"],
                                          monitor["top"]))
            modes.append(pack_target_mode(low, target, monitor["width"], monitor["height"]))
    for monitor in displays["monitors"]:
        if monitor.get("adapterLow") == VIRTUAL_ADAPTER_LOW and not monitor.get("shown", True):
            for source in (0, 1):
                paths.append(pack_path(VIRTUAL_ADAPTER_LOW, source, monitor["target"], NO_INDEX, NO_INDEX, False,
                                       OUTPUT_INDIRECT_WIRED))
    for monitor in displays["monitors"]:
        monitor.pop("shown", None)
    displays["ccd"] = {"paths": [p.hex() for p in paths], "modes": [m.hex() for m in modes]}
    return displays


def with_qemu_console(displays):
    """The console's monitor is foreign, on the QEMU standard VGA adapter."""
    console = displays["monitors"][0]
    console.pop("hostMonitor", None)
    console["deviceId"] = QEMU_CONSOLE_ID
    console["adapterLow"], console["target"] = 0x1000, 0
    return displays


def with_virtual_display(displays):
    """The host's virtual display driver installed: its two targets, not shown yet; the console's
    monitor is then a foreign one."""
    displays["monitors"][0].pop("hostMonitor", None)
    displays["monitors"][0].setdefault("adapterLow", 0x1000)
    displays["monitors"][0].setdefault("target", 0)
    for n in (0, 1):
        displays["monitors"].append({
            "name": "\\\\.\\DISPLAY%d" % (n + 2), "deviceId": "ROOT\\DISPLAY\\0000",
            "deviceKey": "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\"
                         "{5a1b0000-0000-4000-8000-00000000000%d}\\0000" % (n + 2),
            "left": 0, "top": 0, "width": 1920, "height": 1080, "refreshHz": 60, "primary": False,
            "scalePercent": 100, "hostMonitor": str(n), "adapterLow": VIRTUAL_ADAPTER_LOW, "adapterHigh": 0,
            "target": n, "picture": {"kind": "pattern"}, "shown": False})
    return displays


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
