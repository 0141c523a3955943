#!/usr/bin/python3
"""The link step of a build that compiles only the sources its kept test suites reach
(tools/reached_sources.py): runs the link, and where the linker names symbols nothing compiled
defines, compiles the sources of the build's rest that define them and links again, until the
program links or no source is left to add. So that any filter links, whatever the reach missed.

    python3 tools/link_closure.py CONFIG -- LINK COMMAND...
    python3 tools/link_closure.py --self-test

CONFIG (written by cmake/ZorvaneTargets.cmake) is a JSON object: "compileCommands" (the build's
compile_commands.json), "launcher" (the compiler launcher, a list), "rest" (the sources the build
does not compile; their objects are the rest object libraries'), "missed" (a file that collects,
one a line, the sources a link needed: the next configure compiles them with the rest of the
build). A source's object is made only when it is older than its source or a header it read
(a lock per object lets links that run side by side share it). Standard library only.
"""

import fcntl
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reached_sources  # noqa: E402 - the reach's own reading of what a source defines

# lld's words for a symbol nothing defines, from an object or from a shared library linked in.
UNDEFINED = re.compile(r"undefined symbol: (.+)$|undefined reference to (.+) \[--no-allow-shlib-undefined\]$", re.M)
ROUNDS = 20


def output_of(arguments):
    for i, a in enumerate(arguments):
        if a == "-o" and i + 1 < len(arguments):
            return arguments[i + 1]
    return "?"


def fresh(obj, command):
    """Whether the object exists, was made by this command and is newer than what it read."""
    try:
        with open(obj + ".cmd", encoding="utf-8") as f:
            if f.read() != command:
                return False
        made = os.stat(obj).st_mtime
        with open(obj + ".d", encoding="utf-8") as f:
            text = f.read().replace("\\\n", " ")
    except OSError:
        return False
    inputs = shlex.split(text.partition(":")[2])
    try:
        return all(os.stat(p).st_mtime <= made for p in inputs)
    except OSError:
        return False


def compile_source(entry, launcher):
    """Makes the object of one compile_commands.json entry (the compiler's -o), with a depfile
    beside it; answers (object, "" or the compiler's complaint)."""
    arguments = shlex.split(entry["command"])
    obj = os.path.join(entry["directory"], output_of(arguments))
    command = shlex.join(launcher + arguments)
    os.makedirs(os.path.dirname(obj), exist_ok=True)
    with open(obj + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if fresh(obj, command):
            return obj, ""
        run = subprocess.run(launcher + arguments + ["-MD", "-MF", obj + ".d"], cwd=entry["directory"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode != 0:
            return obj, run.stdout
        with open(obj + ".cmd", "w", encoding="utf-8") as f:
            f.write(command)
    return obj, ""


def remember(missed, sources):
    os.makedirs(os.path.dirname(missed), exist_ok=True)
    with open(missed, "a+", encoding="utf-8") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        known = set(f.read().split("\n"))
        for source in sources:
            if source not in known:
                f.write(source + "\n")


def compile_entries(path):
    entries = {}
    with open(path, encoding="utf-8") as f:
        for entry in json.load(f):
            entries.setdefault(os.path.abspath(entry["file"]), entry)
    return entries


def link(config, command):
    entries = None  # read only once a link has failed: most links need nothing more
    rest = [os.path.abspath(p) for p in config["rest"]]
    target = os.path.basename(output_of(command))
    # Every undefined symbol at once, not lld's first twenty.
    command = command + ["-Wl,--error-limit=0"] if "lld" in " ".join(command) or "-fuse-ld=lld" in command else command
    added, objects = [], []
    for _ in range(ROUNDS):
        run = subprocess.run(command + objects, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if run.returncode == 0:
            sys.stdout.write(run.stdout)
            return 0
        symbols = sorted({a or b for a, b in UNDEFINED.findall(run.stdout)})
        if entries is None:
            entries = compile_entries(config["compileCommands"])
        left = [p for p in rest if p not in added and p in entries]
        found = {}
        for symbol in symbols:
            for source in reached_sources.symbol_definers(symbol, left):
                found.setdefault(source, symbol)
        if not found:
            sys.stdout.write(run.stdout)
            if symbols:
                print("link_closure: %s: no source of this build defines %s" % (target, ", ".join(symbols)))
            return run.returncode
        for source, symbol in sorted(found.items()):
            obj, complaint = compile_source(entries[source], config["launcher"])
            if complaint:
                sys.stdout.write(complaint)
                return 1
            added.append(source)
            objects.append(obj)
            print("link_closure: %s needs %s, defined in %s: the reach missed it" % (target, symbol, source))
        remember(config["missed"], list(found))
    print("link_closure: %s: still undefined after %d rounds" % (target, ROUNDS))
    return 1


def self_test():
    """A program whose kept source calls a function of a source left out, through a default
    member initialiser: it links once that source is compiled and remembered; one that calls
    what nothing defines fails with the linker's own words."""
    compiler = "/usr/bin/clang++"
    if not os.path.exists(compiler):
        print("self-test: no %s, skipped" % compiler)
        return 0
    files = {
        "src/a/clock.h": "int ticks();\nstruct Clock {\n  int (*now)() = &ticks;\n};\n",
        "src/a/clock.cpp": '#include "a/clock.h"\nint ticks() { return 7; }\n',
        "src/a/other.cpp": "int unused() { return 1; }\n",
        "src/main.cpp": '#include "a/clock.h"\nint main() { return Clock{}.now() == 7 ? 0 : 1; }\n',
        "src/bad.cpp": "int missing();\nint main() { return missing(); }\n",
    }
    failures = 0
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        build = os.path.join(root, "build")
        os.makedirs(build)
        entries = [{"directory": build, "file": os.path.join(root, "src", name),
                    "command": "%s -I%s/src -c %s/src/%s -o rest/%s.o" % (compiler, root, root, name, name)}
                   for name in ("a/clock.cpp", "a/other.cpp")]
        with open(os.path.join(build, "compile_commands.json"), "w", encoding="utf-8") as f:
            json.dump(entries, f)
        config = {"compileCommands": os.path.join(build, "compile_commands.json"), "launcher": [],
                  "rest": [e["file"] for e in entries], "missed": os.path.join(build, "missed.txt")}
        # (the program's source, its link's exit code, the sources remembered so far)
        cases = [("main.cpp", 0, ["a/clock.cpp"]), ("bad.cpp", 1, ["a/clock.cpp"])]
        for name, expected, missed in cases:
            program = os.path.join(build, name + ".bin")
            command = [compiler, "-fuse-ld=lld", "-I%s/src" % root, os.path.join(root, "src", name), "-o", program]
            rc = link(config, command)
            ran = subprocess.run([program]).returncode if rc == 0 else None
            try:
                with open(config["missed"], encoding="utf-8") as f:
                    got = sorted(os.path.relpath(p, os.path.join(root, "src")) for p in f.read().split())
            except OSError:
                got = []
            ok = (rc == 0) == (expected == 0) and (expected != 0 or ran == 0) and got == missed
            if not ok:
                failures += 1
                print("self-test %s: link %s (ran %s), missed %r; expected %s and %r" % (name, rc, ran, got, expected, missed))
        # A second link finds the object made and does not make it again.
        obj = os.path.join(build, "rest", "a/clock.cpp.o")
        made = os.stat(obj).st_mtime_ns
        if link(config, [compiler, "-fuse-ld=lld", os.path.join(root, "src", "main.cpp"), "-I%s/src" % root, "-o",
                         os.path.join(build, "again")]) != 0 or os.stat(obj).st_mtime_ns != made:
            failures += 1
            print("self-test: the second link did not reuse the object")
    print("self-test: %d failures" % failures)
    return 1 if failures else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) < 4 or argv[2] != "--":
        print(__doc__.strip().splitlines()[0])
        return 2
    with open(argv[1], encoding="utf-8") as f:
        config = json.load(f)
    return link(config, argv[3:])


if __name__ == "__main__":
    sys.exit(main(sys.argv))
