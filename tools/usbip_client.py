#!/usr/bin/python3
"""A USB/IP 1.1.1 client for the host's tests, standing in for the virtual host controller.

    python3 tools/usbip_client.py --port N [--busid 1-1] STEP...

Connects to 127.0.0.1:N, imports the bus id (OP_REQ_IMPORT) and runs the steps in order on the
imported device, then prints one JSON object: {"import": {...}, "steps": [...]}. Steps:
    devlist                     a separate connection's OP_REQ_DEVLIST (before the import)
    descriptor:TYPE:INDEX:LEN   GET_DESCRIPTOR on endpoint 0
    control:RT:REQ:VALUE:LEN    any control request (OUT when bit 7 of RT is clear)
    bulk-in:EP:LEN              bulk or interrupt IN of LEN bytes on endpoint EP
    bulk-out:EP:LEN             OUT of LEN bytes (a counting pattern)
    unlink-in:EP:LEN            an IN submit, then CMD_UNLINK for it; the one reply reported
    raw:HEX                     send these bytes as they stand and report what comes back
Each step reports the reply's status, actual length, the data's length and SHA-256 (and the
first 64 bytes in hex). The layouts are written here with struct, independently of the host.
A reply that a real client refuses (another version than 0x0111, another code, an imported bus
id other than the one asked for) is reported as "rejected" in its part, and no step runs.
Standard library only; stops itself after --lifetime seconds.
"""

import argparse
import hashlib
import json
import socket
import struct
import sys
import threading

OP_HEADER = struct.Struct(">HHI")                 # version, code, status
DEVICE_RECORD = struct.Struct(">256s32sIIIHHHBBBBBB")  # 312 bytes
SUBMIT = struct.Struct(">IIIIIIiiii8s")           # 48 bytes
UNLINK = struct.Struct(">IIIIII24s")              # 48 bytes
RET = struct.Struct(">IIIIIiIiii8s")              # RET_SUBMIT: ..., status, actual_length, ...
assert DEVICE_RECORD.size == 312 and SUBMIT.size == 48 and UNLINK.size == 48 and RET.size == 48


def receive(sock, count):
    data = b""
    while len(data) < count:
        piece = sock.recv(count - len(data))
        if not piece:
            raise EOFError("connection closed after %d of %d bytes" % (len(data), count))
        data += piece
    return data


def text(field):
    return field.split(b"\0", 1)[0].decode("ascii", "replace")


def header_fault(version, code, wanted):
    if version != 0x0111:
        return "version %#06x" % version
    if code != wanted:
        return "code %#06x" % code
    return None


class Device:
    def __init__(self, port, busid):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=30)
        # Each request is small and waits for its answer: no delayed acknowledgement between.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(OP_HEADER.pack(0x0111, 0x8003, 0) + busid.encode().ljust(32, b"\0"))
        header = receive(self.sock, OP_HEADER.size)
        version, code, status = OP_HEADER.unpack(header)
        self.imported = {"version": version, "code": code, "status": status, "bytes": OP_HEADER.size}
        fault = header_fault(version, code, 0x0003)
        if fault:
            self.imported["rejected"] = fault
            return
        if status != 0:
            return
        record = DEVICE_RECORD.unpack(receive(self.sock, DEVICE_RECORD.size))
        self.imported.update(bytes=OP_HEADER.size + DEVICE_RECORD.size, path=text(record[0]), busid=text(record[1]),
                             busnum=record[2], devnum=record[3], speed=record[4], idVendor=record[5],
                             idProduct=record[6], bcdDevice=record[7], bDeviceClass=record[8],
                             bConfigurationValue=record[11], bNumConfigurations=record[12], bNumInterfaces=record[13])
        if self.imported["busid"] != busid:
            self.imported["rejected"] = "bus id " + self.imported["busid"]
        self.devid = (record[2] << 16) | record[3]
        self.seqnum = 0

    def submit(self, direction, ep, length, setup=b"\0" * 8, data=b""):
        self.seqnum += 1
        self.sock.sendall(SUBMIT.pack(1, self.seqnum, self.devid, direction, ep, 0, length, 0, 0, 0, setup) + data)
        return self.seqnum

    def reply(self):
        fields = RET.unpack(receive(self.sock, RET.size))
        command, seqnum, status, actual = fields[0], fields[1], fields[5], fields[6]
        data = receive(self.sock, actual) if command == 3 and fields[3] == 1 and actual > 0 else b""
        return {"command": command, "seqnum": seqnum, "status": status, "actual": actual,
                "length": len(data), "sha256": hashlib.sha256(data).hexdigest(), "head": data[:64].hex()}


def devlist(port):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as sock:
        sock.sendall(OP_HEADER.pack(0x0111, 0x8005, 0))
        version, code, status = OP_HEADER.unpack(receive(sock, OP_HEADER.size))
        fault = header_fault(version, code, 0x0005)
        if fault:
            return {"version": version, "code": code, "status": status, "rejected": fault}
        (count,) = struct.unpack(">I", receive(sock, 4))
        rest = sock.recv(1)
        return {"version": version, "code": code, "status": status, "count": count, "closed": rest == b""}


def run_step(device, step):
    kind, *args = step.split(":")
    if kind == "descriptor":
        dtype, index, length = (int(a, 0) for a in args)
        setup = struct.pack("<BBHHH", 0x80, 6, (dtype << 8) | index, 0, length)
        device.submit(1, 0, length, setup)
        return device.reply()
    if kind == "control":
        rt, req, value, length = (int(a, 0) for a in args)
        direction = 1 if rt & 0x80 else 0
        setup = struct.pack("<BBHHH", rt, req, value, 0, length)
        data = b"" if direction else bytes(length)
        device.submit(direction, 0, length, setup, data)
        return device.reply()
    if kind == "bulk-in":
        ep, length = (int(a, 0) for a in args)
        device.submit(1, ep, length)
        return device.reply()
    if kind == "bulk-out":
        ep, length = (int(a, 0) for a in args)
        device.submit(0, ep, length, data=bytes(i & 0xFF for i in range(length)))
        return device.reply()
    if kind == "unlink-in":
        ep, length = (int(a, 0) for a in args)
        target = device.submit(1, ep, length)
        device.seqnum += 1
        device.sock.sendall(UNLINK.pack(2, device.seqnum, device.devid, 0, 0, target, b"\0" * 24))
        # An unlinked URB gets one answer: the RET_UNLINK, never a RET_SUBMIT too.
        return device.reply()
    if kind == "raw":
        device.sock.sendall(bytes.fromhex(args[0]))
        try:
            data = device.sock.recv(65536)
        except OSError:
            data = b""
        return {"received": data.hex(), "closed": data == b""}
    raise ValueError("unknown step " + step)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--busid", default="1-1")
    parser.add_argument("--lifetime", type=float, default=60.0)
    parser.add_argument("steps", nargs="*")
    args = parser.parse_args()
    timer = threading.Timer(args.lifetime, lambda: sys.exit(2))
    timer.daemon = True
    timer.start()
    result = {"steps": []}
    steps = list(args.steps)
    if steps and steps[0] == "devlist":
        result["devlist"] = devlist(args.port)
        steps = steps[1:]
    try:
        device = Device(args.port, args.busid)
        result["import"] = device.imported
        if device.imported["status"] == 0 and "rejected" not in device.imported:
            for step in steps:
                result["steps"].append(run_step(device, step))
    except (OSError, EOFError) as error:
        result["error"] = str(error)
    print(json.dumps(result), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
