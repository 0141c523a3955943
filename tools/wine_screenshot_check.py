#!/usr/bin/python3
"""scripts/wine-screenshot against a program of the Windows build whose exit code is known: the
settings window's self-test against a broker that cannot answer fails, so the program ends with
1, and the script must say so and end with 1 itself (not with the code of Wine's desktop program)
and keep a screenshot of the screen with the window on it.

usage: wine_screenshot_check.py BIN_DIR OUT_DIR
The private Wine prefix and the screenshot are kept in OUT_DIR. Needs Xvfb, wine, xdotool and
ImageMagick (exit 77 without them).
"""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    bin_dir, out_dir = argv[1], argv[2]
    missing = [tool for tool in ("Xvfb", "wine", "xdotool", "import", "compare") if shutil.which(tool) is None]
    if missing:
        print("skipped: missing " + ", ".join(missing))
        return 77
    os.makedirs(out_dir, exist_ok=True)
    shot = os.path.join(out_dir, "settings.png")
    if os.path.exists(shot):
        os.remove(shot)
    env = dict(os.environ, WINEPREFIX=os.path.join(out_dir, "prefix"))
    env.pop("DISPLAY", None)
    run = subprocess.run([os.path.join(HERE, "..", "scripts", "wine-screenshot"), shot, "Zorvane Host", "--",
                          os.path.join(bin_dir, "ZorvaneHostTool.exe"), "--settings-selftest",
                          "https://broker.example", "1.5"],
                         env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         timeout=600, text=True)
    print(run.stdout, end="")
    print(run.stderr, end="", file=sys.stderr)
    failures = []
    if '"testPassedThenEditInvalidated":false' not in run.stdout:
        failures.append("the self-test did not report its failure")
    if "exit code: 1\n" not in run.stdout:
        failures.append("the script did not report the program's exit code 1")
    if "crashed under Wine" in run.stderr:
        failures.append("the program crashed")
    if run.returncode != 1:
        failures.append("the script ended with %d, not the program's 1" % run.returncode)
    if not os.path.isfile(shot) or "screenshot: " + shot not in run.stdout:
        failures.append("no screenshot was kept")
    for failure in failures:
        print("FAILED: " + failure, file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
