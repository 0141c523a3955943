#!/usr/bin/python3
"""The layers of the source tree, and the check that keeps includes inside them.

A folder under src/ includes only from itself and from the folders of lower rows of LAYERS;
folders on one row are independent of each other. Where a folder calls the interface header
(the seam) of a folder above it, that header is written down in SEAMS under the calling folder.
Anything else fails, with the file, the line and the two folders.

    python3 tools/layers.py [SRC]      check the tree (default: src/ beside tools/)
    python3 tools/layers.py --self-test

ctest runs both in the Linux build. Standard library only.
"""

import os
import re
import sys
import tempfile

# Bottom to top. foundation is the ground; host, which wires the subsystems together, and the
# other programs' entry folders are the top; between them each folder sits above the folders it
# calls. A new folder under src/ must be placed here before its files pass.
LAYERS = [
    ["foundation"],
    # The broker's HTTP client, TLS, the host channel's WebSocket, the origin and relay URL rules,
    # the host credential and the relay connection writer: what the broker channel and every side
    # relay (print, USB, clipboard) share to reach the broker.
    ["transport"],
    # The frames and the overlapped I/O of the pipes between the host's processes, and the local
    # pipe server that the native reset and broker status pipes share; the service
    # control manager's client and service calls and the service's kernel objects; the records a
    # captured picture travels in (its rectangles, the memory check, the media frame).
    # WinFsp's installation on this machine, which the host and the setup program both install.
    ["pipe", "servicecontrol", "media/frame", "winfsp"],
    # Which monitors a capture covers: chosen by the display topology, followed by the capture.
    ["media/selection"],
    # The topology engine: display configuration snapshots, their records and the plans applied.
    ["display/topology", "input", "drive", "print", "update", "clipboard/model"],
    # The display journals' records and their file access; the baseline record holds a topology
    # snapshot. The stream profile and the native display service keep their state in them.
    ["display/journals"],
    # Display v2: owned monitors planned into the live topology, their settle checks, the
    # recorded state and its restore plan. The display scale of the streamed display.
    ["display/v2", "display/scale"],
    ["display/profile"],
    ["display/virtual"],
    # Recovery of a stream profile after a crash or restart: its records, their archives and proofs.
    ["display/recovery"],
    ["accounts"],
    # The encoder owner drives the encoder backends; the capture converts its pictures into their
    # NV12 and GPU inputs, and its self-test drives both. The thumbnail helper's answer, which the
    # service reads, is the capture's own record.
    ["media/encode"],
    ["media/capture"],
    # Stream session control: the session start, sizes, rates and reports. A tracks stream's plan
    # and packet gate, and the per-track pipelines that follow the plan with the captures and the
    # encoders.
    ["stream"],
    # The machine settings: read by enrollment, written by the settings window; they keep an
    # enrollment's registration with transport's credential record and origin rules.
    ["settings"],
    # The USB and clipboard redirections open their relays through transport, never through the
    # broker; the clipboard worker asks the capture side whether the input desktop is the thread's.
    ["usb", "clipboard/redirect"],
    ["broker"],
    ["ui"],
    # The worker's stream loop drives the capture, the encoder owner and the agent's send path,
    # and reads the machine settings' pixel budget.
    ["stream/worker"],
    ["host", "display-helper", "setup/engine"],
    # The setup window views the setup engine's run; the setup program's main (here) hands it
    # the windowed modes.
    ["setup/ui"],
]

# Headers of higher folders that a folder calls, by calling folder, each with its reason. None:
# each upward call goes through a function or table the higher folder hands down.
SEAMS = {}

HERE = os.path.dirname(os.path.abspath(__file__))
INCLUDE = re.compile(r'\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".c", ".inc")
PLATFORM_DIR = re.compile(r"(?:^|/)(linux|win32)/")


def platform_problem(path, header):
    """Why a file may not include a platform header of another folder, or None.

    A folder's platform bindings (its linux/ and win32/ files) are its own: portable code elsewhere
    reaches them through the folder's portable header. Bindings and tests of one platform may build
    on a lower folder's binding of the same platform; nothing includes the other platform's files.
    """
    target = PLATFORM_DIR.search(header)
    if target is None:
        return None
    owner = header[:target.start()]
    mine = PLATFORM_DIR.search(path)
    if mine is not None and mine.group(1) != target.group(1):
        return "a %s file includes the %s binding %s" % (mine.group(1), target.group(1), header)
    if path.startswith(owner + "/"):
        return None
    name = os.path.basename(path)
    if mine is not None or name.endswith("_test.cpp") or "_testing." in name:
        return None
    return ("portable code includes the platform binding %s of %s; include its portable header"
            % (header, owner))


class Order:
    """A layer order and its seams, and the questions the check asks of them."""

    def __init__(self, layers, seams):
        self.layers = layers
        self.seams = seams
        self.rank = {folder: rank for rank, row in enumerate(layers) for folder in row}

    def folder_of(self, path):
        """The listed folder a path below src/ belongs to (the longest listed prefix), or None."""
        best = None
        for folder in self.rank:
            if (path == folder or path.startswith(folder + "/")) and (best is None or len(folder) > len(best)):
                best = folder
        return best

    def where(self, folder):
        row = self.rank[folder]
        return "row %d (%s)" % (row, ", ".join(self.layers[row]))


def check(src, order):
    """The violations in the tree below src, as message lines."""
    problems = []
    listed = [f for row in order.layers for f in row]
    for folder in sorted(set(f for f in listed if listed.count(f) > 1)):
        problems.append("tools/layers.py: %s stands in LAYERS more than once" % folder)
    for caller, headers in order.seams.items():
        if caller not in order.rank:
            problems.append("tools/layers.py: SEAMS names %s, which is not in LAYERS" % caller)
            continue
        for header in headers:
            target = order.folder_of(header)
            if not os.path.isfile(os.path.join(src, header)):
                problems.append("tools/layers.py: the seam %s of %s does not exist" % (header, caller))
            elif order.rank[caller] == 0:
                problems.append("tools/layers.py: %s is the ground and calls no seams; drop %s from SEAMS"
                                % (caller, header))
            elif target is None or order.rank[target] < order.rank[caller]:
                problems.append("tools/layers.py: the seam %s of %s is not above it; drop it from SEAMS"
                                % (header, caller))
    used = set()
    for directory, subdirs, files in os.walk(src):
        subdirs.sort()
        for name in sorted(files):
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            path = os.path.relpath(os.path.join(directory, name), src).replace(os.sep, "/")
            folder = order.folder_of(path)
            if folder is None:
                problems.append("src/%s: its folder is not in the layer order; place it in LAYERS in "
                                "tools/layers.py" % path)
                continue
            with open(os.path.join(directory, name), encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    match = INCLUDE.match(line)
                    if not match:
                        continue
                    header = match.group(1)
                    platform = platform_problem(path, header)
                    if platform is not None:
                        problems.append("src/%s:%d: %s" % (path, number, platform))
                        continue
                    target = order.folder_of(header)
                    if target is None or target == folder or order.rank[target] < order.rank[folder]:
                        continue  # not one of the tree's headers, the folder's own, or from below
                    if header in order.seams.get(folder, []):
                        used.add((folder, header))
                        continue
                    relation = "beside it on" if order.rank[target] == order.rank[folder] else "above it, on"
                    problem = ('src/%s:%d: %s includes "%s", but %s sits %s %s. Move what it needs down '
                               'into %s' % (path, number, folder, header, target, relation,
                                            order.where(target), folder))
                    if order.rank[folder] == 0:
                        problem += ", the ground, which includes nothing else."
                    else:
                        problem += (' (or lower), or, when %s calls that header as the interface of %s, '
                                    'write it down under "%s" in SEAMS (tools/layers.py).'
                                    % (folder, target, folder))
                    problems.append(problem)
    for caller, headers in order.seams.items():
        for header in headers:
            if (caller, header) not in used and caller in order.rank and \
                    os.path.isfile(os.path.join(src, header)):
                target = order.folder_of(header)
                if target is not None and order.rank[target] >= order.rank[caller]:
                    problems.append("tools/layers.py: %s no longer includes its seam %s; drop it from SEAMS"
                                    % (caller, header))
    return problems


def self_test():
    """The check against a small tree: what passes, and that each kind of fault fails."""
    layers = [["base"], ["low", "side"], ["top"]]
    seams = {"low": ["top/api.h"]}
    cases = [
        # (files: path -> text, expected fragments of the problems, in order)
        ({"base/a.h": "", "low/b.cpp": '#include "base/a.h"\n#include "low/b.h"\n', "low/b.h": "",
          "top/api.h": "", "top/c.cpp": '#include "low/b.h"\n#include <vector>\n',
          "side/d.cpp": "", "low/e.cpp": '#include "top/api.h"\n'}, []),
        ({"base/a.cpp": '\n#include "low/b.h"\n', "low/b.h": "", "top/api.h": "",
          "low/e.cpp": '#include "top/api.h"\n'},
         ['src/base/a.cpp:2: base includes "low/b.h", but low sits above it, on row 1']),
        ({"low/b.cpp": '#include "side/s.h"\n', "side/s.h": "", "top/api.h": "",
          "low/e.cpp": '#include "top/api.h"\n'},
         ['low includes "side/s.h", but side sits beside it on row 1']),
        ({"low/b.cpp": '#include "top/api.h"\n#include "top/inner.h"\n', "top/api.h": "", "top/inner.h": ""},
         ['src/low/b.cpp:2: low includes "top/inner.h"']),
        ({"low/b.cpp": "", "top/api.h": ""}, ["low no longer includes its seam top/api.h"]),
        ({"low/b.cpp": '#include "top/api.h"\n'}, ["the seam top/api.h of low does not exist"]),
        ({"base/a.cpp": '#include "top/api.h"\n', "top/api.h": "", "low/e.cpp": '#include "top/api.h"\n'},
         ['base includes "top/api.h", but top sits above it, on row 2 (top). Move what it needs down into '
          'base, the ground, which includes nothing else.']),
        ({"other/x.cpp": "", "top/api.h": "", "low/e.cpp": '#include "top/api.h"\n'},
         ["src/other/x.cpp: its folder is not in the layer order"]),
        # Platform bindings: a folder's own and a lower binding of the same platform pass; portable
        # code reaching another folder's binding, and one platform including the other, fail.
        ({"base/linux/p.h": "", "base/win32/w.h": "", "top/api.h": "", "low/e.cpp": '#include "top/api.h"\n',
          "base/a.cpp": '#include "base/linux/p.h"\n', "low/linux/q.cpp": '#include "base/linux/p.h"\n',
          "low/q_test.cpp": '#include "base/linux/p.h"\n', "low/r.cpp": '\n#include "base/win32/w.h"\n',
          "low/linux/s.cpp": '#include "base/win32/w.h"\n'},
         ['src/low/r.cpp:2: portable code includes the platform binding base/win32/w.h of base',
          'src/low/linux/s.cpp:1: a linux file includes the win32 binding base/win32/w.h']),
    ]
    failures = 0
    for number, (files, expected) in enumerate(cases):
        with tempfile.TemporaryDirectory() as src:
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(src, path)), exist_ok=True)
                with open(os.path.join(src, path), "w", encoding="utf-8") as f:
                    f.write(text)
            problems = check(src, Order(layers, seams))
        if len(problems) != len(expected) or any(e not in p for e, p in zip(expected, problems)):
            failures += 1
            print("self-test case %d: expected %r, got %r" % (number, expected, problems))
    print("self-test: %d of %d cases failed" % (failures, len(cases)))
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) > 2:
        print("usage: tools/layers.py [SRC] | --self-test", file=sys.stderr)
        return 2
    src = argv[1] if len(argv) == 2 else os.path.join(HERE, "..", "src")
    problems = check(src, Order(LAYERS, SEAMS))
    for problem in problems:
        print(problem)
    if problems:
        print("%d layer problem(s); the order of the layers is LAYERS in tools/layers.py" % len(problems))
        return 1
    print("layers: every include keeps to the layer order")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
