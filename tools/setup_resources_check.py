#!/usr/bin/python3
"""Checks ZorvaneHostSetup.exe's resources with a PE reader of its own (standard library) and
the fonts with fontTools.

    setup_resources_check.py ZorvaneHostSetup.exe FONT_FOLDER

The program must carry its manifest (RT_MANIFEST 1, asking for administrator rights) and the
RCDATA resources 201 to 204 byte for byte as the font folder holds them, each file as its
SHA256SUMS pins it; the three fonts must be the "Pretendard" family at weights 400, 600, 700.
Prints one line per problem and exits 1 when there is any.
"""

import hashlib
import os
import struct
import sys

RT_RCDATA = 10
RT_MANIFEST = 24


def resources(path):
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("not a PE file")
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise ValueError("not PE32+")
    rsrc_rva = struct.unpack_from("<I", data, optional + 112 + 2 * 8)[0]
    table = optional + optional_size
    spans = []
    for i in range(sections):
        va_size, va, raw_size, raw = struct.unpack_from("<IIII", data, table + i * 40 + 8)
        spans.append((va, max(va_size, raw_size), raw))

    def offset(rva):
        for va, size, raw in spans:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError("rva outside the sections")

    base = offset(rsrc_rva)

    def entries(directory):
        named, ids = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(named + ids):
            name, target = struct.unpack_from("<II", data, base + directory + 16 + i * 8)
            yield name, target

    found = {}
    for type_id, type_target in entries(0):
        for res_id, res_target in entries(type_target & 0x7FFFFFFF):
            for _, leaf in entries(res_target & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                found[(type_id, res_id)] = data[offset(rva):offset(rva) + size]
    return found


def main(argv):
    exe, folder = argv[1], argv[2]
    problems = []
    pinned = {}
    for line in open(os.path.join(folder, "SHA256SUMS"), encoding="ascii"):
        digest, name = line.split()
        pinned[name] = digest
    files = {201: "Pretendard-Regular.otf", 202: "Pretendard-SemiBold.otf", 203: "Pretendard-Bold.otf", 204: "OFL.txt"}
    found = resources(exe)
    manifest = found.get((RT_MANIFEST, 1), b"")
    if b'level="requireAdministrator"' not in manifest:
        problems.append("manifest 1 does not ask for administrator rights")
    for res_id, name in files.items():
        content = open(os.path.join(folder, name), "rb").read()
        if hashlib.sha256(content).hexdigest() != pinned.get(name):
            problems.append("%s differs from SHA256SUMS" % name)
        if found.get((RT_RCDATA, res_id)) != content:
            problems.append("RCDATA %d is not %s" % (res_id, name))
    try:
        from fontTools.ttLib import TTFont
    except ImportError:
        problems.append("fontTools is missing (python3-fonttools)")
    else:
        for name, weight in (("Pretendard-Regular.otf", 400), ("Pretendard-SemiBold.otf", 600),
                             ("Pretendard-Bold.otf", 700)):
            font = TTFont(os.path.join(folder, name))
            family = font["name"].getDebugName(16) or font["name"].getDebugName(1)
            if "CFF " not in font:
                problems.append("%s has no CFF outlines" % name)
            if family != "Pretendard":
                problems.append("%s is of the family %r" % (name, family))
            if font["OS/2"].usWeightClass != weight:
                problems.append("%s has weight %d" % (name, font["OS/2"].usWeightClass))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
