#!/usr/bin/python3
"""The Wine runners' verdicts on runs that crashed, ended early, or passed.

Run by ctest in the Windows build (label "wine") with the build's bin folder: cmake/wine-run (and
once cmake/wine-run-private) runs wine_crash_probe.exe and wine_probe_tests.exe
(tools/wine_crash_probe_win32.cpp, tools/wine_probe_tests_win32.cpp) in each way a run can end,
and each run must pass or fail as ctest should count it. The exit status of a crashed program
under Wine is no help (its debugger often ends it with 0), so every failing case is one whose
status alone said "passed". The programs run on a heap that fills what they free.

    wine_run_check.py BIN_DIR
"""

import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CMAKE = os.path.join(os.path.dirname(HERE), "cmake")

# (runner, program, arguments, passes, a text the run's output must hold)
CASES = [
    ("wine-run", "wine_crash_probe.exe", ["exit", "0"], True, None),
    ("wine-run", "wine_crash_probe.exe", ["exit", "3"], False, None),
    # Taken for a GoogleTest program (it is given a --gtest_ option) that ends before any test:
    # started again once, and failing still.
    ("wine-run", "wine_crash_probe.exe", ["exit", "1", "--gtest_brief=1"], False,
     "before its tests began, printing nothing; started again"),
    ("wine-run", "wine_crash_probe.exe", ["crash"], False, "wine_crash_probe.exe crashed under Wine"),
    ("wine-run", "wine_crash_probe.exe", ["crash-thread"], False, "wine_crash_probe.exe crashed under Wine"),
    ("wine-run", "wine_crash_probe.exe", ["freed"], True, "freed block reads eefeeefe"),
    ("wine-run", "wine_probe_tests.exe", ["--gtest_filter=WineProbe.Passes"], True, None),
    ("wine-run", "wine_probe_tests.exe", ["--gtest_filter=WineProbe.AChildThatCrashes"], True,
     "a program wine_probe_tests.exe started crashed: wine_crash_probe.exe"),
    ("wine-run", "wine_probe_tests.exe", ["--gtest_filter=WineProbe.ACrashInAThread"], False,
     "wine_probe_tests.exe did not finish its GoogleTest run"),
    ("wine-run", "wine_probe_tests.exe", ["--gtest_filter=WineProbe.AnEarlyEnd"], False,
     "wine_probe_tests.exe did not finish its GoogleTest run: it wrote no report"),
    ("wine-run", "wine_probe_tests.exe", ["--gtest_filter=WineProbe.ACrashAtExit"], False,
     "wine_probe_tests.exe crashed under Wine"),
    ("wine-run-private", "wine_probe_tests.exe", ["--gtest_filter=WineProbe.Passes"], True, None),
    ("wine-run-private", "wine_probe_tests.exe", ["--gtest_filter=WineProbe.ACrashInAThread"], False,
     "wine_probe_tests.exe did not finish its GoogleTest run"),
]


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    bin_dir = argv[1]
    failures = []
    for runner, program, arguments, passes, text in CASES:
        command = [os.path.join(CMAKE, runner), os.path.join(bin_dir, program)] + arguments
        name = "%s %s %s" % (runner, program, " ".join(arguments))
        run = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             timeout=300, text=True, errors="replace")
        wrong = []
        if (run.returncode == 0) != passes:
            wrong.append("exit status %d, expected %s" % (run.returncode, "0" if passes else "a failure"))
        if text is not None and text not in run.stdout:
            wrong.append("its output lacks %r" % text)
        if wrong:
            failures.append(name)
            print("FAILED: %s: %s\n%s" % (name, "; ".join(wrong), run.stdout))
        else:
            print("ok: %s: exit status %d" % (name, run.returncode))
    print("%d passed, %d failed" % (len(CASES) - len(failures), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
