#!/usr/bin/python3
"""Lays out a complete default simulated machine for the Linux build under one root.

    python3 tools/simulated_machine.py [ROOT] [--programs DIR] [--computer-name NAME]
                                       [--uuid UUID] [--user NAME] [--replace]
                                       [--qemu-console] [--virtual-display] [--owned-monitor]
                                       [--owned-monitors] [--extended-display] [--console-displaced]
                                       [--spare-monitor] [--webclient] [--winfsp]

The console shows one 1920x1080 monitor that the host does not own. --qemu-console puts it on a
QEMU standard VGA adapter (PCI\VEN_1234&DEV_1111); --virtual-display adds the host's virtual
display driver (its device, its two sources and targets, not shown yet, the driver's VDDPATH
folder) and the native display configuration; --owned-monitor shows the host's virtual display's
monitor "0" (1920x1080, primary) in place of the console's, which stays attached but not shown:
the desktop a stream session captures; --owned-monitors shows monitor "1" (1280x720, the pattern
with blue squares) to its right as well: the desktop of a two-track session. --extended-display
shows monitor "0" to the right of the console's instead, as the native display's activation
leaves the desktop. With --owned-monitor, --console-displaced shows the console's monitor too, to
the right of monitor "0"; --spare-monitor adds a second foreign monitor that is attached but not
shown.

ROOT defaults to $ZORVANE_LINUX_ROOT, else /var/lib/zorvane-host, as the Linux bindings resolve
it. The machine: a computer name, an SMBIOS table whose type-1 structure carries the machine
UUID, one user signed in at the console, the host service "ZorvaneHost" registered (stopped) as
setup registers it, and the root's folders. Each facility is one function below that writes the
file its reader in the Linux bindings documents. Files are written atomically; existing machine
files are kept unless --replace is given, which lays the machine out anew: it also takes away
what only an option writes (the native display configuration, the driver's settings, WinFsp), so
an earlier layout's options do not carry over. The rest of the host data directory stays.

Prints one JSON line describing the machine (root, computerName, uuid, user, service command).
Standard library only.
"""

import argparse
import hashlib
import json
import os
import re
import struct
import sys
import tempfile
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simulated_displays  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_ROOT = "/var/lib/zorvane-host"
SERVICE_NAME = "ZorvaneHost"

# The virtual display driver's maker's key and its settings file, in the folder VDDPATH names.
VENDOR_KEY = "HKLM\\SOFTWARE\\Hollowquill\\VirtualDisplayDriver"
DRIVER_FOLDER = os.path.join("ProgramFiles", "Zorvane", "Host", "driver")
VDD_SETTINGS = """<?xml version="1.0" encoding="utf-8"?>
<vdd_settings>
  <monitors><count>2</count></monitors>
  <resolutions>
    <resolution><width>1920</width><height>1080</height><refresh_rate>60</refresh_rate></resolution>
  </resolutions>
</vdd_settings>
"""

# Service control manager numbers, as the simulated manager stores them.
SERVICE_AUTO_START = 2
SERVICE_STOPPED = 1
SERVICE_DEMAND_START = 3


class Machine:
    """What the facilities lay out, and where."""

    def __init__(self, root, programs, computer_name, machine_uuid, user, qemu_console=False,
                 virtual_display=False, owned_monitor=False, owned_monitors=False):
        self.qemu_console = qemu_console
        self.virtual_display = virtual_display
        self.owned_monitor = owned_monitor or owned_monitors
        self.owned_monitors = owned_monitors
        self.console_displaced = False
        self.spare_monitor = False
        self.monitor_size = None
        self.root = root
        self.programs = programs
        self.computer_name = computer_name
        self.uuid = machine_uuid
        self.user = user

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, relative, data):
        """Writes root/relative atomically: a new file in the same folder, then a rename."""
        target = self.path(relative)
        folder = os.path.dirname(target)
        os.makedirs(folder, exist_ok=True)
        handle, temporary = tempfile.mkstemp(prefix=".%s." % os.path.basename(target), dir=folder)
        try:
            with os.fdopen(handle, "wb") as f:
                f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
            os.replace(temporary, target)
        except BaseException:
            os.unlink(temporary)
            raise


# ---- Facilities. Each is one function that writes the file its reader in src/*/linux
# documents, registered with the files it owns, in the order they are laid out. A further
# facility (displays, audio, clipboard, spooler) is one more function here.

FACILITIES = []  # (function, the files it owns below the root, those it writes only for an option)


def facility(*files, optional=()):
    def register(function):
        FACILITIES.append((function, files, optional))
        return function
    return register


@facility()
def folders(machine):
    """The root's folders (the known folders, the user's profile, machine/ and run/)."""
    for relative in ("ProgramData", "ProgramFiles", os.path.join("users", machine.user, "AppData", "Local"),
                     "machine", "run"):
        os.makedirs(machine.path(relative), exist_ok=True)


@facility("machine/computer-name")
def computer_name(machine):
    """machine/computer-name: the NetBIOS name, one line (broker/enrollment/linux/machine_identity_linux.cpp)."""
    machine.write("machine/computer-name", machine.computer_name + "\n")


@facility("machine/smbios.bin")
def smbios(machine):
    """machine/smbios.bin: the raw SMBIOS table as Windows returns it for 'RSMB': an 8-byte header
    (calling method, major 3, minor 0, DMI revision, table length as u32) and the structures: the
    type-1 system information with the UUID (SMBIOS 2.6 and later store its first three fields
    little-endian), then the end-of-table structure (type 127)."""
    strings = b"Zorvane\0Simulated machine\0\0"  # manufacturer, product name
    system = bytes([1, 27]) + struct.pack("<H", 1) + bytes([1, 2, 0, 0]) + machine.uuid.bytes_le + \
        bytes([6, 0, 0]) + strings  # wake-up type 6: power switch
    end = bytes([127, 4]) + struct.pack("<H", 2) + b"\0\0"
    body = system + end
    machine.write("machine/smbios.bin", bytes([0, 3, 0, 0]) + struct.pack("<I", len(body)) + body)


@facility("machine/sessions.json")
def sessions(machine):
    """machine/sessions.json: the services' session 0 and the user at the console in session 1
    (foundation/platform/linux/simulated_sessions.h). On a QEMU console the user is an
    administrator whose interactive logon has a time, as a console stream profile needs."""
    console = {"id": 1, "state": "active", "userName": machine.user, "console": True}
    if machine.qemu_console:
        console.update({"administrator": True, "logonTime": 1330000000000000, "logonType": 2})
    listing = {"sessions": [
        {"id": 0, "state": "disconnected", "userName": ""},
        console,
    ]}
    machine.write("machine/sessions.json", json.dumps(listing) + "\n")


@facility("machine/services.json")
def services(machine):
    """machine/services.json: the host service, stopped, started automatically, running
    ZorvaneHost --service (servicecontrol/linux/simulated_scm.h)."""
    command = [os.path.join(machine.programs, "ZorvaneHost"), "--service"]
    entry = {"command": command, "startType": SERVICE_AUTO_START, "state": SERVICE_STOPPED,
             "controlsAccepted": 0, "win32ExitCode": 0, "serviceExitCode": 0, "checkPoint": 0,
             "waitHint": 0, "processId": 0, "processStart": 0}
    machine.write("machine/services.json", json.dumps({"services": {SERVICE_NAME: entry}}) + "\n")


@facility("machine/registry.json")
def registry(machine):
    """machine/registry.json: the Windows version the host's platform checks read (Windows 10,
    build 19045, a workstation), and with the virtual display driver its maker's VDDPATH, the
    folder it reads vdd_settings.xml from (foundation/platform/linux/simulated_registry.h)."""
    keys = {
        "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion": {
            "CurrentMajorVersionNumber": {"type": "REG_DWORD", "data": 10},
            "CurrentBuildNumber": {"type": "REG_SZ", "data": "19045"}},
        "HKLM\\SYSTEM\\CurrentControlSet\\Control\\ProductOptions": {
            "ProductType": {"type": "REG_SZ", "data": "WinNT"}},
    }
    if machine.virtual_display:
        keys[VENDOR_KEY] = {"VDDPATH": {"type": "REG_SZ", "data": machine.path(DRIVER_FOLDER)}}
    machine.write("machine/registry.json", json.dumps({"keys": keys}) + "\n")


@facility("machine/devices.json")
def devices(machine):
    """machine/devices.json: the device tree: no USB/IP controller installed yet; the console's
    QEMU adapter and the virtual display's device when asked for (usb/linux/usb_system_linux.cpp)."""
    nodes = []
    if machine.qemu_console:
        # QEMU's standard VGA adapter, which shows the console.
        nodes.append({"instanceId": simulated_displays.QEMU_CONSOLE_INSTANCE,
                      "hardwareIds": [simulated_displays.QEMU_CONSOLE_ID], "class": "Display",
                      "friendlyName": "QEMU Standard VGA", "present": True, "started": True, "problem": 0})
    if machine.spare_monitor:
        nodes.append({"instanceId": simulated_displays.SPARE_ADAPTER_INSTANCE,
                      "hardwareIds": [simulated_displays.SPARE_ADAPTER_ID], "class": "Display",
                      "friendlyName": "Spare Display Adapter", "present": True, "started": True, "problem": 0})
    if machine.virtual_display or machine.owned_monitor:
        # The virtual display driver's device, as native-display.json and displays.json name it.
        nodes.append({"instanceId": simulated_displays.VIRTUAL_DISPLAY_INSTANCE, "hardwareIds": ["Root\\QrvVDD"],
                      "class": "Display", "friendlyName": "Virtual Display Driver", "present": True,
                      "started": True, "problem": 0})
    machine.write("machine/devices.json", json.dumps({"nodes": nodes, "driverStore": []}) + "\n")


@facility("machine/displays.json",
          optional=(os.path.join(DRIVER_FOLDER, "vdd_settings.xml"), "ProgramData/Zorvane/Host/native-display.json"))
def displays(machine):
    """machine/displays.json: one 1920x1080 foreign monitor with the moving test pattern and the
    arrow cursor, in the second schema (foundation/platform/linux/simulated_displays.h; the
    shape lives in simulated_displays.py); the driver's settings file with --virtual-display."""
    displays = simulated_displays.default_displays()
    if machine.qemu_console:
        displays = simulated_displays.with_qemu_console(displays)
    if machine.virtual_display:
        displays = simulated_displays.with_virtual_display(displays)
    if machine.owned_monitors:
        displays = simulated_displays.with_second_owned_monitor(displays)
    elif machine.owned_monitor:
        displays = simulated_displays.with_owned_monitor(displays)
        if machine.console_displaced:
            displays = simulated_displays.with_displaced_console(displays)
    if getattr(machine, "extended_display", False):
        displays = simulated_displays.with_extended_display(displays)
    if machine.spare_monitor:
        displays = simulated_displays.with_spare_monitor(displays)
    if machine.monitor_size:
        displays = simulated_displays.with_monitor_size(displays, *machine.monitor_size)
    machine.write("machine/displays.json", json.dumps(displays, separators=(",", ":")))
    if machine.virtual_display:
        machine.write(os.path.join(DRIVER_FOLDER, "vdd_settings.xml"), VDD_SETTINGS)
        # The native display provider's configuration in the host data directory.
        machine.write("ProgramData/Zorvane/Host/native-display.json",
                      json.dumps({"enabled": True, "provider": "libvirtualdisplay-1.6.4",
                                  "deviceInstanceId": "ROOT\\DISPLAY\\0000"}) + "\n")


@facility("machine/trust.json")
def trust(machine):
    """machine/trust.json: the Authenticode verdicts, {"signers": {sha256 of a file: signer}}; the
    catalog and the driver of the display helper's package (tools/virtual_display_package) are
    signed, so ZorvaneDisplay installs from a copy of it in the "driver" folder beside the program."""
    package = os.path.join(HERE, "virtual_display_package")
    signers = {}
    for name in ("qrvvdd.cat", "QrvVDD.dll"):
        with open(os.path.join(package, name), "rb") as signed:
            signers[hashlib.sha256(signed.read()).hexdigest()] = "SignPath Foundation"
    machine.write("machine/trust.json", json.dumps({"signers": signers}) + "\n")


@facility("machine/audio/render.json")
def audio(machine):
    """machine/audio/render.json: the default render device, a 48 kHz stereo float device
    playing a 1000 Hz tone at half scale on both channels (foundation/platform/linux/simulated_audio.h)."""
    device = {"present": True, "sample": "float", "bits": 32, "extensible": True, "sampleRate": 48000,
              "channels": 2, "source": {"kind": "tone", "frequencyHz": 1000, "amplitude": 0.5}}
    machine.write("machine/audio/render.json", json.dumps(device) + "\n")


@facility("machine/power.json")
def power(machine):
    """machine/power.json: the machine's power control, which answers every shutdown or restart
    with "answer" (a Win32 code, 0: started) and appends each request to "requests"; nothing is
    powered off (src/broker/requests/linux/remote_shutdown_linux.cpp reads it)."""
    machine.write("machine/power.json", json.dumps({"answer": 0, "requests": []}) + "\n")


@facility("machine/spooler.json")
def spooler(machine):
    """machine/spooler.json: the print spooler with the PDF driver and the TCP/IP port monitor, no
    printers yet, and the Spooler service stopped until a printing process registers itself
    (tools/print_spooler.py) (print/linux/simulated_spooler.h)."""
    listing = {"service": {"state": SERVICE_STOPPED, "startType": SERVICE_AUTO_START, "processId": 0},
               "drivers": ["Microsoft Print To PDF"], "monitors": ["Standard TCP/IP Port", "Local Port"],
               "ports": [{"name": "LPT1:"}], "printers": [], "defaults": {}}
    machine.write("machine/spooler.json", json.dumps(listing) + "\n")


@facility()
def webclient(machine):
    """With --webclient: the WebClient service in machine/services.json, installed and stopped,
    started on demand (tools/simulated_webclient.py), and its network provider's name in the
    registry (drive/helpers/linux/webclient_service_linux.cpp, drive_mount_linux.cpp)."""
    if not getattr(machine, "webclient", False):
        return
    with open(machine.path("machine/services.json")) as f:
        listing = json.load(f)
    listing["services"]["WebClient"] = {"command": [sys.executable, os.path.join(HERE, "simulated_webclient.py")],
                                        "startType": SERVICE_DEMAND_START, "state": SERVICE_STOPPED}
    machine.write("machine/services.json", json.dumps(listing) + "\n")
    with open(machine.path("machine/registry.json")) as f:
        registry = json.load(f)
    registry["keys"]["HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\NetworkProvider"] = {
        "Name": {"type": "REG_SZ", "data": "Web Client Network"}}
    machine.write("machine/registry.json", json.dumps(registry) + "\n")


@facility(optional=("WinFsp/bin/winfsp-x64.dll",))
def winfsp(machine):
    """With --winfsp: WinFsp as its installer leaves it, its InstallDir in the registry and
    bin/winfsp-x64.dll in that folder (winfsp/linux/winfsp_machine_linux.cpp); the host's drive
    file-system helper then serves its volumes through the simulated dispatcher
    (drive/fs/share/linux/winfsp_simulated_linux.cpp)."""
    if not getattr(machine, "winfsp", False):
        return
    machine.write("WinFsp/bin/winfsp-x64.dll", "")
    with open(machine.path("machine/registry.json")) as f:
        registry = json.load(f)
    registry["keys"]["HKLM\\SOFTWARE\\WOW6432Node\\WinFsp"] = {
        "InstallDir": {"type": "REG_SZ", "data": machine.path("WinFsp")}}
    machine.write("machine/registry.json", json.dumps(registry) + "\n")


# ---- Command line. ----

def netbios_name(text):
    # What GetComputerNameW can answer: 1 to 15 ASCII characters, none of those NetBIOS forbids.
    if not 1 <= len(text) <= 15 or not re.fullmatch(r"[A-Za-z0-9!#$%&'()\-.@^_{}~]+", text):
        raise argparse.ArgumentTypeError("a computer name is 1 to 15 letters, digits or -_.!#$%%&'()@^{}~: %r"
                                         % text)
    return text


def machine_uuid(text):
    try:
        value = uuid.UUID(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a UUID: %r" % text)
    if value.bytes in (bytes(16), b"\xff" * 16):
        raise argparse.ArgumentTypeError("the all-zero and all-one UUIDs mean 'no UUID' to SMBIOS readers")
    return value


def user_name(text):
    # One path component, as the Linux bindings require for users/<name>.
    if not text or text in (".", "..") or "/" in text or "\0" in text:
        raise argparse.ArgumentTypeError("a user name is one path component: %r" % text)
    return text


def root_argument(text):
    try:
        return simulated_displays.machine_root(text)
    except ValueError as refused:
        raise argparse.ArgumentTypeError(str(refused))


def monitor_size(text):
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError("a monitor size is WIDTHxHEIGHT, for example 2560x1440")
    if not (320 <= width <= 16384 and 180 <= height <= 16384):
        raise argparse.ArgumentTypeError("a monitor size is 320x180 to 16384x16384")
    return width, height


def parse(argv):
    parser = argparse.ArgumentParser(prog="tools/simulated_machine.py",
                                     description="Lays out a complete default simulated machine under a root.")
    parser.add_argument("root", nargs="?", type=root_argument, help="the root (default: $ZORVANE_LINUX_ROOT, else %s)" % DEFAULT_ROOT)
    parser.add_argument("--programs", help="folder of the built programs that the host service runs "
                                           "(default: build/linux/bin of this checkout)")
    parser.add_argument("--computer-name", type=netbios_name, default="ZORVANE-HOST")
    parser.add_argument("--uuid", type=machine_uuid, help="the machine UUID (default: a random one)")
    parser.add_argument("--user", type=user_name, default="alice", help="the user signed in at the console")
    parser.add_argument("--replace", action="store_true", help="replace machine files that exist")
    parser.add_argument("--qemu-console", action="store_true",
                        help="the console's monitor on a QEMU standard VGA adapter, not the host's")
    parser.add_argument("--virtual-display", action="store_true",
                        help="the host's virtual display driver installed, its two monitors not shown yet")
    parser.add_argument("--owned-monitor", action="store_true",
                        help="the host's virtual display showing its monitor \"0\" in place of the console's")
    parser.add_argument("--owned-monitors", action="store_true",
                        help="as --owned-monitor, and its monitor \"1\" shown to the right of monitor \"0\"")
    parser.add_argument("--extended-display", action="store_true",
                        help="the host's virtual display showing its monitor \"0\" to the right of the console's")
    parser.add_argument("--console-displaced", action="store_true",
                        help="with --owned-monitor, the console's monitor shown to the right of monitor \"0\"")
    parser.add_argument("--spare-monitor", action="store_true",
                        help="a second foreign monitor, attached but not shown")
    parser.add_argument("--webclient", action="store_true",
                        help="the WebClient service installed (stopped), for drive letters over WebDAV")
    parser.add_argument("--winfsp", action="store_true",
                        help="WinFsp installed, for drives through the host's file-system helper")
    parser.add_argument("--monitor-size", type=monitor_size, metavar="WIDTHxHEIGHT",
                        help="the one monitor shown at this size instead of 1920x1080 (1440p: 2560x1440, "
                             "4K: 3840x2160)")
    return parser.parse_args(argv)


def main(argv):
    args = parse(argv)
    root = args.root or os.environ.get("ZORVANE_LINUX_ROOT") or DEFAULT_ROOT
    root = os.path.abspath(root)
    programs = os.path.abspath(args.programs or os.path.join(HERE, "..", "build", "linux", "bin"))
    if not os.path.isfile(os.path.join(programs, "ZorvaneHost")):
        print("simulated_machine: no ZorvaneHost in %s (build the Linux build, or name the folder with "
              "--programs)" % programs, file=sys.stderr)
        return 1
    existing = [f for _, files, _ in FACILITIES for f in files if os.path.lexists(os.path.join(root, f))]
    if existing and not args.replace:
        print("simulated_machine: %s already holds %s; --replace lays the machine out anew"
              % (root, ", ".join(existing)), file=sys.stderr)
        return 1
    machine = Machine(root, programs, args.computer_name, args.uuid or uuid.uuid4(), args.user, args.qemu_console,
                      args.virtual_display, args.owned_monitor, args.owned_monitors)
    machine.webclient = args.webclient
    machine.console_displaced = args.console_displaced
    machine.spare_monitor = args.spare_monitor
    machine.winfsp = args.winfsp
    machine.extended_display = args.extended_display
    machine.monitor_size = args.monitor_size
    machine.virtual_display = machine.virtual_display or args.extended_display
    try:
        if args.replace:
            for _, _, optional in FACILITIES:
                for f in optional:
                    if os.path.lexists(os.path.join(root, f)):
                        os.unlink(os.path.join(root, f))
        for lay_out, _, _ in FACILITIES:
            lay_out(machine)
    except OSError as error:
        print("simulated_machine: cannot lay out the machine under %s: %s (choose a writable root with "
              "ZORVANE_LINUX_ROOT or the ROOT argument)" % (root, error), file=sys.stderr)
        return 1
    print(json.dumps({"root": root, "computerName": machine.computer_name, "uuid": str(machine.uuid),
                      "user": machine.user, "service": {SERVICE_NAME: [os.path.join(programs, "ZorvaneHost"),
                                                                       "--service"]}}))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
