#!/usr/bin/python3
"""Whether a Windows program that ran under Wine crashed, or ended before its GoogleTest run did.

Wine 8 starts its debugger for an unhandled exception; the debugger prints its dump and then
ends the program, often with exit status 0, so the status alone takes a crash for a pass. The
dump names the process it was started for on a line of its thread list, "<pid> (D) <image path>":
the program crashed when that image is the program's own. A child program that crashes (a test
may make one crash on purpose) is named with its own image and judged by its test, not here.
A GoogleTest program writes its report (--gtest_output=xml) only once its run has ended: without
a whole report the run did not finish, whatever the status says.

    wine_verdict.py --program PATH --status N --output FILE [--report FILE]

prints what it found on standard error and exits with the run's status: N, or 1 where N is 0 but
the program crashed or its report is missing or cut short. cmake/wine-run and the Wine tests that
start programs themselves (tools/setup_window_e2e.py) judge with it. Standard library only.
"""

import argparse
import ntpath
import os
import re
import sys
import xml.etree.ElementTree as ElementTree

# The debugger's thread list: the debuggee's line carries "(D)" between its id and its image.
_DEBUGGEE = re.compile(r"^\s*[0-9A-Fa-f]{8} \(D\) (.+?)\s*$", re.MULTILINE)


def crashed_images(output):
    """The image names (lower case, without folders) of every process the debugger dumped."""
    return [ntpath.basename(path.replace("/", "\\")).lower() for path in _DEBUGGEE.findall(output)]


def program_crashed(output, program):
    """True where the debugger's dump in `output` names `program` (a Unix or Windows path)."""
    name = ntpath.basename(program.replace("/", "\\")).lower()
    return name in crashed_images(output)


def report_problem(path):
    """None for a whole GoogleTest XML report at `path`, else what is wrong with it."""
    if not os.path.exists(path):
        return "it wrote no report"
    try:
        root = ElementTree.parse(path).getroot()
    except ElementTree.ParseError as error:
        return "its report is cut short (%s)" % error
    if root.tag != "testsuites" or "tests" not in root.attrib:
        return "its report holds no test run (<%s>)" % root.tag
    return None


def verdict(program, status, output, report=None):
    """The run's status and the lines that explain a changed one."""
    name = os.path.basename(program)
    lines = []
    failed = False
    if program_crashed(output, program):
        lines.append("wine_verdict: %s crashed under Wine (the debugger's dump above), exit status %d" % (name, status))
        failed = True
    others = sorted(set(crashed_images(output)) - {name.lower()})
    if others:
        lines.append("wine_verdict: a program %s started crashed: %s (its test judges that)" % (name, ", ".join(others)))
    if report is not None:
        problem = report_problem(report)
        if problem is not None:
            lines.append("wine_verdict: %s did not finish its GoogleTest run: %s, exit status %d" % (name, problem, status))
            failed = True
    if failed and status == 0:
        status = 1
    return status, lines


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--program", required=True)
    parser.add_argument("--status", type=int, required=True)
    parser.add_argument("--output", required=True, help="the program's collected output")
    parser.add_argument("--report", help="where the program was asked to write its GoogleTest XML report")
    args = parser.parse_args(argv)
    with open(args.output, encoding="utf-8", errors="replace") as f:
        output = f.read()
    status, lines = verdict(args.program, args.status, output, args.report)
    for line in lines:
        print(line, file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
