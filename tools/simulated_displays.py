#!/usr/bin/python3
"""The simulated machine's desktop: writes ROOT/machine/displays.json.

The default desktop is one 1920 x 1080 foreign monitor (\\\\.\\DISPLAY1, primary, 60 Hz, 100 %),
showing the moving test pattern, and a 32 x 32 arrow cursor in its middle, in the file's second
schema (adapters, sources, targets, and the display configuration paths and modes).
The shape of the file is documented at the top of the host's reader,
src/foundation/platform/linux/machine/simulated_displays.h; this
writer is a separate implementation of it in another language, so that the two check each other.

    python3 tools/simulated_displays.py ROOT [--owned-monitor | --owned-monitors]

write_default_displays(root) is the same for other tools. Standard library only.
"""

import base64
import contextlib
import fcntl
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


# ---- The display configuration: the Windows records, packed here from wingdi.h's layout
# (DISPLAYCONFIG_PATH_INFO, 72 bytes; DISPLAYCONFIG_MODE_INFO, 64 bytes), not from the host's
# mirror of it. ----

PATH_ACTIVE = 0x1
FOREIGN_ADAPTER_LOW = 0x1000
VIRTUAL_ADAPTER_LOW = 0x2000
NO_INDEX = 0xFFFFFFFF
QEMU_CONSOLE_ID = "PCI\\VEN_1234&DEV_1111"
QEMU_CONSOLE_INSTANCE = QEMU_CONSOLE_ID + "\\0"
# The adapter's display-adapter interface, as the adapter name request answers it.
QEMU_CONSOLE_MONITOR_PATH = "\\\\?\\DISPLAY#RHT1234#1&1&0&UID0#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}"
QEMU_CONSOLE_PATH = "\\\\?\\PCI#VEN_1234&DEV_1111#0#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}"
SPARE_ADAPTER_LOW = 0x1001
SPARE_ADAPTER_ID = "PCI\\VEN_1AF4&DEV_1050"
SPARE_ADAPTER_INSTANCE = SPARE_ADAPTER_ID + "\\1"
SPARE_ADAPTER_PATH = "\\\\?\\PCI#VEN_1AF4&DEV_1050#1#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}"
VIRTUAL_DISPLAY_INSTANCE = "ROOT\\DISPLAY\\0000"
OUTPUT_HD15, OUTPUT_INDIRECT_WIRED = 0, 16
VIDEO_KEY = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Video\\"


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


def luid(low):
    return {"low": low, "high": 0}


def add_active_path(world, adapter_low, source, target, width, height, x, y, output=OUTPUT_HD15):
    """An active path from the source to the target at (x, y), with its two modes appended."""
    modes = len(world["modes"])
    world["paths"].append(pack_path(adapter_low, source, target, modes, modes + 1, True, output).hex())
    world["modes"].append(pack_source_mode(adapter_low, source, width, height, x, y).hex())
    world["modes"].append(pack_target_mode(adapter_low, target, width, height).hex())


def default_displays():
    """One 1920 x 1080 foreign monitor at (0, 0), primary, 60 Hz, showing the moving test
    pattern, and the arrow cursor in its middle."""
    world = {
        "schema": 2,
        "adapters": [{"luid": luid(FOREIGN_ADAPTER_LOW), "kind": "foreign", "deviceId": "SIMULATED\\DISPLAY_ADAPTER",
                      "deviceKey": VIDEO_KEY + "{5a1b0000-0000-4000-8000-000000000001}\\0000",
                      "instanceId": "", "devicePath": ""}],
        "sources": [{"adapter": luid(FOREIGN_ADAPTER_LOW), "id": 0, "name": "\\\\.\\DISPLAY1",
                     "dpi": {"minimum": 0, "current": 0, "maximum": 0}}],
        "targets": [{"adapter": luid(FOREIGN_ADAPTER_LOW), "id": 0, "connector": 0, "outputTechnology": OUTPUT_HD15,
                     "available": True, "modes": [{"width": 1920, "height": 1080, "refreshHz": 60}],
                     "scalePercent": 100, "picture": {"kind": "pattern"}}],
        "paths": [],
        "modes": [],
        "cursor": {
            "x": 960,
            "y": 540,
            "visible": True,
            "suppressed": False,
            "handle": ARROW_HANDLE,
            "shape": arrow_cursor(),
        },
    }
    add_active_path(world, FOREIGN_ADAPTER_LOW, 0, 0, 1920, 1080, 0, 0)
    return world


def with_monitor_size(world, width, height):
    """The one monitor shown (the primary at (0, 0)) at width x height instead of 1920 x 1080, 60 Hz,
    with the cursor in its middle. Refused (ValueError) when more than one monitor shows."""
    if not (320 <= width <= 16384 and 180 <= height <= 16384):
        raise ValueError("a monitor size is 320x180 to 16384x16384")
    active = [i for i, record in enumerate(world["paths"]) if struct.unpack_from("<I", bytes.fromhex(record), 68)[0] & PATH_ACTIVE]
    if len(active) != 1:
        raise ValueError("a monitor size is for a layout that shows one monitor")
    record = bytes.fromhex(world["paths"][active[0]])
    source_mode, = struct.unpack_from("<I", record, 12)
    target_mode, = struct.unpack_from("<I", record, 32)
    for index, pack in ((source_mode, lambda low, id_: pack_source_mode(low, id_, width, height, 0, 0)),
                        (target_mode, lambda low, id_: pack_target_mode(low, id_, width, height))):
        _, id_, low, _ = struct.unpack_from("<IIIi", bytes.fromhex(world["modes"][index]))
        world["modes"][index] = pack(low, id_).hex()
    adapter_low, _, target_id = struct.unpack_from("<IiI", record, 20)
    for target in world["targets"]:
        if target["adapter"]["low"] == adapter_low and target["id"] == target_id:
            wanted = {"width": width, "height": height, "refreshHz": 60}
            target["modes"] = [wanted] + [m for m in target["modes"] if m != wanted]
    world["cursor"]["x"], world["cursor"]["y"] = width // 2, height // 2
    return world


def with_qemu_console(world):
    """The console's monitor is on a QEMU standard VGA adapter, a console adapter the host does
    not own."""
    console = world["adapters"][0]
    console["kind"] = "console"
    console["deviceId"] = QEMU_CONSOLE_ID
    console["instanceId"] = QEMU_CONSOLE_INSTANCE
    console["devicePath"] = QEMU_CONSOLE_PATH
    world["targets"][0]["monitorPath"] = QEMU_CONSOLE_MONITOR_PATH
    return world


def with_displaced_console(world):
    """With the host's monitor "0" shown (with_owned_monitor), the console's monitor shown as well,
    to its right at (1920, 0): active, but not at the desktop origin."""
    console = world["adapters"][0]["luid"]["low"]
    paths = []
    for record in world["paths"]:
        adapter_low, source, target, _ = path_ends(record)
        if (adapter_low, source, target) != (console, 0, 0):
            paths.append(record)
    world["paths"] = paths
    add_active_path(world, console, 0, 0, 1920, 1080, 1920, 0)
    return world


def with_spare_monitor(world):
    """A second foreign monitor (1280 x 1024, its own adapter) attached but not shown: the one a
    user may switch on."""
    world["adapters"].append({"luid": luid(SPARE_ADAPTER_LOW), "kind": "foreign", "deviceId": SPARE_ADAPTER_ID,
                              "deviceKey": VIDEO_KEY + "{5a1b0000-0000-4000-8000-000000000003}\\0000",
                              "instanceId": SPARE_ADAPTER_INSTANCE, "devicePath": SPARE_ADAPTER_PATH})
    taken = {source["name"] for source in world["sources"]}
    number = 1
    while "\\\\.\\DISPLAY%d" % number in taken:
        number += 1
    world["sources"].append({"adapter": luid(SPARE_ADAPTER_LOW), "id": 0, "name": "\\\\.\\DISPLAY%d" % number,
                             "dpi": {"minimum": 0, "current": 0, "maximum": 0}})
    world["targets"].append({"adapter": luid(SPARE_ADAPTER_LOW), "id": 0, "connector": 0, "outputTechnology": OUTPUT_HD15,
                             "available": True, "modes": [{"width": 1280, "height": 1024, "refreshHz": 60}],
                             "scalePercent": 100, "picture": {"kind": "pattern"}})
    world["paths"].append(pack_path(SPARE_ADAPTER_LOW, 0, 0, NO_INDEX, NO_INDEX, False).hex())
    return world


def virtual_adapter(world):
    for adapter in world["adapters"]:
        if adapter["kind"] == "virtual":
            return adapter
    return None


def with_virtual_display(world):
    """The host's virtual display driver installed: its adapter with two sources and two
    targets, and an inactive candidate path from each source to each target (not shown yet)."""
    if virtual_adapter(world):
        return world
    world["adapters"].append({"luid": luid(VIRTUAL_ADAPTER_LOW), "kind": "virtual",
                              "deviceId": VIRTUAL_DISPLAY_INSTANCE.rsplit("\\", 1)[0],
                              "deviceKey": VIDEO_KEY + "{5a1b0000-0000-4000-8000-000000000002}\\0000",
                              "instanceId": VIRTUAL_DISPLAY_INSTANCE, "devicePath": ""})
    taken = {source["name"] for source in world["sources"]}
    number = 1
    for n in (0, 1):
        while "\\\\.\\DISPLAY%d" % number in taken:
            number += 1
        taken.add("\\\\.\\DISPLAY%d" % number)
        world["sources"].append({"adapter": luid(VIRTUAL_ADAPTER_LOW), "id": n, "name": "\\\\.\\DISPLAY%d" % number,
                                 "dpi": {"minimum": 0, "current": 0, "maximum": 0}})
        world["targets"].append({"adapter": luid(VIRTUAL_ADAPTER_LOW), "id": n, "connector": n,
                                 "outputTechnology": OUTPUT_INDIRECT_WIRED, "available": True, "modes": [],
                                 "scalePercent": 100, "picture": {"kind": "pattern"}})
    for target in (0, 1):
        for source in (0, 1):
            world["paths"].append(pack_path(VIRTUAL_ADAPTER_LOW, source, target, NO_INDEX, NO_INDEX, False,
                                            OUTPUT_INDIRECT_WIRED).hex())
    return world


def path_ends(record):
    """A packed path's adapter LowPart, source id, target id and output technology."""
    path = bytes.fromhex(record)
    return (struct.unpack_from("<I", path, 0)[0], struct.unpack_from("<I", path, 8)[0],
            struct.unpack_from("<I", path, 28)[0], struct.unpack_from("<i", path, 36)[0])


def is_virtual_path(record, source, target):
    adapter_low, path_source, path_target, _ = path_ends(record)
    return adapter_low == VIRTUAL_ADAPTER_LOW and path_source == source and path_target == target


def with_owned_monitor(world):
    """The host's virtual display showing its monitor "0" (1920 x 1080 at (0, 0), primary, the
    moving picture) in place of the console's monitors, which stay attached but not shown: a
    virtual display is ready only while no foreign display shows."""
    with_virtual_display(world)
    world["modes"] = []
    paths = []
    for record in world["paths"]:
        if is_virtual_path(record, 0, 0):
            continue
        adapter_low, source, target, output = path_ends(record)
        paths.append(pack_path(adapter_low, source, target, NO_INDEX, NO_INDEX, False, output).hex())
    world["paths"] = []
    add_active_path(world, VIRTUAL_ADAPTER_LOW, 0, 0, 1920, 1080, 0, 0, OUTPUT_INDIRECT_WIRED)
    world["paths"] += paths
    return world


def with_extended_display(world):
    """The host's virtual display showing its monitor "0" (1920 x 1080, the moving picture) to
    the right of the console's monitor, which stays primary at (0, 0): the desktop as the native
    display's activation leaves it, before a console stream profile switches the console off."""
    with_virtual_display(world)
    paths = []
    for record in world["paths"]:
        path = bytearray.fromhex(record)
        adapter_low, = struct.unpack_from("<I", path, 0)
        source, = struct.unpack_from("<I", path, 8)
        target, = struct.unpack_from("<I", path, 28)
        if not (adapter_low == VIRTUAL_ADAPTER_LOW and source == 0 and target == 0):
            paths.append(record)
    world["paths"] = []
    for record in paths:
        if struct.unpack_from("<I", bytearray.fromhex(record), 68)[0] & PATH_ACTIVE:
            world["paths"].append(record)
    add_active_path(world, VIRTUAL_ADAPTER_LOW, 0, 0, 1920, 1080, 1920, 0, OUTPUT_INDIRECT_WIRED)
    world["paths"] += [r for r in paths if not struct.unpack_from("<I", bytearray.fromhex(r), 68)[0] & PATH_ACTIVE]
    return world


SECOND_MONITOR_SQUARES = "#2020E0"


def with_second_owned_monitor(world, width=1280, height=720):
    """Besides monitor "0" (with_owned_monitor), the host's monitor "1" shown to its right at
    (1920, 0), width x height, with the moving pattern whose odd squares are blue instead of red,
    so that each monitor's picture can be told apart from the other's."""
    with_owned_monitor(world)
    paths = [record for record in world["paths"] if not is_virtual_path(record, 1, 1)]
    world["paths"] = paths[:1]
    add_active_path(world, VIRTUAL_ADAPTER_LOW, 1, 1, width, height, 1920, 0, OUTPUT_INDIRECT_WIRED)
    world["paths"] += paths[1:]
    for target in world["targets"]:
        if target["adapter"]["low"] == VIRTUAL_ADAPTER_LOW and target["id"] == 1:
            target["picture"] = {"kind": "pattern", "color": SECOND_MONITOR_SQUARES}
    return world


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


@contextlib.contextmanager
def displays_locked(root):
    """Holds the simulated displays' lock (ROOT/run/displays.lock), as the host's bindings take it
    for each read-modify-write of machine/displays.json."""
    run = os.path.join(root, "run")
    os.makedirs(run, exist_ok=True)
    with open(os.path.join(run, "displays.lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


def update_displays(root, change):
    """Reads machine/displays.json, lets change(world) edit it and writes it back, under the lock."""
    with displays_locked(root):
        with open(os.path.join(root, "machine", "displays.json"), encoding="utf-8") as f:
            world = json.load(f)
        change(world)
        write_displays(root, world)


def active_paths(root, pending=False):
    """Every active path the display configuration shows (machine/displays.json's "paths" and
    "modes", read from wingdi.h's layout), as comparable tuples sorted by target: the source and
    target (adapter LUID, id), the target's output technology, rotation, scaling, refresh rate,
    scan-line ordering, availability and status, and the whole source and target mode records
    the path names (position, size and pixel format; the video signal). The mode indexes are left
    out: they only say where a record sits in the table. With pending, the same of the change the
    world still holds back ("pendingCcd"), or None when it holds none."""
    with open(os.path.join(root, "machine", "displays.json"), encoding="utf-8") as f:
        world = json.load(f)
    if pending:
        world = world.get("pendingCcd")
        if world is None:
            return None
    modes = [bytes.fromhex(m) for m in world.get("modes", [])]
    shown = []
    for record in world.get("paths", []):
        path = bytes.fromhex(record)
        flags, = struct.unpack_from("<I", path, 68)
        if not flags & PATH_ACTIVE:
            continue
        source_low, source_high, source, source_mode, source_status = struct.unpack_from("<IiIII", path, 0)
        (target_low, target_high, target, target_mode, output, rotation, scaling, refresh_numerator,
         refresh_denominator, scan_line, available, target_status) = struct.unpack_from("<IiIIiiiIIiiI", path, 20)
        if flags & 0x8:  # DISPLAYCONFIG_PATH_SUPPORT_VIRTUAL_MODE: the indexes are packed in their high halves
            source_mode, target_mode = source_mode >> 16, target_mode >> 16
        mode = lambda index: modes[index].hex() if index < len(modes) else None  # noqa: E731
        shown.append(((target_low, target_high, target), (source_low, source_high, source), source_status,
                      (output, rotation, scaling, refresh_numerator, refresh_denominator, scan_line, available,
                       target_status), mode(source_mode), mode(target_mode)))
    return sorted(shown)


def machine_root(text):
    """A ROOT argument as the tools take it: one that starts with "-" is an option mistyped or
    asked for help, and laying out a machine in ./--help/ is never meant."""
    if not text or text.startswith("-"):
        raise ValueError("a ROOT is a folder that does not start with \"-\": %r" % text)
    return text


USAGE = "usage: simulated_displays.py ROOT [--owned-monitor | --owned-monitors]"

if __name__ == "__main__":
    if len(sys.argv) == 2 and sys.argv[1] in ("-h", "--help"):
        print(USAGE)
        sys.exit(0)
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] not in ("--owned-monitor",
                                                                                   "--owned-monitors")):
        sys.exit(USAGE)
    try:
        machine_root(sys.argv[1])
    except ValueError as refused:
        sys.exit("%s\n%s" % (refused, USAGE))
    world = default_displays()
    if len(sys.argv) == 3:
        world = with_owned_monitor(world) if sys.argv[2] == "--owned-monitor" else with_second_owned_monitor(world)
    print(write_displays(sys.argv[1], world))
