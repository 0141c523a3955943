#!/usr/bin/python3
"""The setup window end to end under Wine, used as a person would use it.

First "--preview-progress" (step 3 running) is screenshotted and its pixel facts are read at the
run's scale: the logo tile covering (28, 20)-(68, 60) DIP (pixels (56, 40)-(136, 120) at 200 %),
the header's separator on row 72 DIP (pixel row 144), three check badges and the progress fill
at half the track; the preview is closed by its button and must exit 0. Then the install:
ZorvaneHostSetup.exe runs from a payload folder that holds a scripted Install.ps1 (steps 0 to 6);
Windows PowerShell's stand-in (fake_powershell.exe of the Windows build) is put where the setup
program looks for powershell.exe in a private Wine prefix on a private Xvfb. xdotool clicks
"설치 시작" and the install confirmation's "설치" (each found on screen by the primary button's
colour). The script sends each step and then waits for this driver: the driver lets it go on
only once the window shows that step (the confirmation gone and as many green check badges as
steps done), so the pace follows what is on screen, not a clock. Screenshots are kept at steps
0, 3 and 6 and of the completed page, which must show the green success badge; a click on "닫기"
closes the window. Passes when the script was started once with the interactive install's
switches and the program exits 0 (a failed install cannot: there button 1 retries and never
closes). An interactive install writes no result file (that is the service update's); the
completed page and the exit code are its outcome.

usage: setup_window_e2e.py BIN_DIR OUT_DIR [--dpi 96|192]
The screenshots are left in OUT_DIR (keep them out of the tree). Needs Xvfb, wine, xdotool,
ImageMagick's import and Pillow (exit 77 without them); a Korean font (fonts-nanum) for texts
outside Pretendard.
"""

import argparse
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import owned_children  # noqa: E402
import wine_verdict  # noqa: E402

try:
    from PIL import Image
except ImportError:
    Image = None

PRIMARY = (0xF5, 0xA6, 0x23)
DONE_BADGE = (0x62, 0xE3, 0xA9)  # a finished step's check badge, and the success badge
BACKGROUND = (0x0E, 0x14, 0x18)
TILE = (0x14, 0x1C, 0x21)  # the logo tile's fill
LINE = (0x1F, 0x2B, 0x32)  # the logo tile's border, the header's separator and the progress track


def run(command, env, timeout=300, check=False):
    return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=timeout, check=check, text=True)


def run_quiet(command, env, timeout=300):
    # Wine's server stays behind as a daemon: nothing of its output may be waited for.
    return subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=timeout).returncode


def start_logged(command, env, log):
    """Starts a Windows program with its output in the file `log` (Wine's processes that outlive
    it may hold the file, never this driver's pipe)."""
    with open(log, "wb") as f:
        return subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=f, stderr=subprocess.STDOUT,
                                preexec_fn=owned_children.end_with_this_process())


def judge_exit(what, code, log):
    """Fails where the program crashed (Wine's debugger often ends it with status 0) or exited
    with anything but 0."""
    with open(log, encoding="utf-8", errors="replace") as f:
        output = f.read()
    if wine_verdict.program_crashed(output, "ZorvaneHostSetup.exe"):
        raise AssertionError("%s crashed under Wine (exit %d):\n%s" % (what, code, output))
    if code != 0:
        raise AssertionError("%s ended with %d:\n%s" % (what, code, output))


def find_window(name, env, deadline):
    while time.monotonic() < deadline:
        found = run(["xdotool", "search", "--onlyvisible", "--name", name], env).stdout.split()
        if found:
            return found[0]
        time.sleep(0.1)
    raise AssertionError("no window named %r was shown" % name)


def geometry(window, env):
    values = {}
    for line in run(["xdotool", "getwindowgeometry", "--shell", window], env, check=True).stdout.splitlines():
        key, _, value = line.partition("=")
        values[key] = int(value)
    return values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]


def screenshot(path, env):
    run(["import", "-window", "root", path], env, check=True)
    return path


def primary_button(path, box):
    """The centre of the tallest band of the primary button's colour inside box (x, y, w, h)."""
    x0, y0, w, h = box
    with Image.open(path) as image:
        pixels = image.convert("RGB").load()
        width, height = image.size
    rows = []
    for y in range(max(y0, 0), min(y0 + h, height)):
        columns = [x for x in range(max(x0, 0), min(x0 + w, width))
                   if all(abs(c - p) <= 6 for c, p in zip(pixels[x, y], PRIMARY))]
        rows.append((y, columns if len(columns) >= 60 else []))
    best, best_rows = [], []
    for y, columns in rows + [(None, [])]:
        if columns:
            best_rows.append((y, columns))
        else:
            if len(best_rows) > len(best):
                best = best_rows
            best_rows = []
    if len(best) < 20:
        raise AssertionError("no primary button in %s within %s" % (path, box))
    ys = [y for y, _ in best]
    xs = [x for _, columns in best for x in columns]
    return (min(xs) + max(xs)) // 2, (min(ys) + max(ys)) // 2


def button_when_painted(path, env, window, deadline):
    """Screenshots until the window shows its primary button (Wine paints late under load)."""
    while True:
        screenshot(path, env)
        try:
            return primary_button(path, geometry(window, env))
        except AssertionError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.5)


def blobs(path, box, colour, tolerance=8):
    """The pixel counts of the 4-connected areas of `colour` inside box (x, y, w, h)."""
    x0, y0, w, h = box
    with Image.open(path) as image:
        rgb = image.convert("RGB")
        width, height = rgb.size
        pixels = rgb.load()
    left, top, right, bottom = max(x0, 0), max(y0, 0), min(x0 + w, width), min(y0 + h, height)
    mask = set()
    for y in range(top, bottom):
        for x in range(left, right):
            if all(abs(c - p) <= tolerance for c, p in zip(pixels[x, y], colour)):
                mask.add((x, y))
    sizes = []
    while mask:
        stack = [mask.pop()]
        size = 0
        while stack:
            x, y = stack.pop()
            size += 1
            for n in ((x + 1, y), (x - 1, y), (x, y + 1), (x, y - 1)):
                if n in mask:
                    mask.remove(n)
                    stack.append(n)
        sizes.append(size)
    return sizes


def shown_step(path, window_box, scale):
    """The finished steps the running view shows: the check badges in the step column at
    x = 52 DIP (the window's frame may add an offset)."""
    x, y, w, h = window_box
    column = (x, y, int(110 * scale), h)
    return len([size for size in blobs(path, column, DONE_BADGE) if size >= 60 * scale * scale])


def wait_for_step(step, path, env, window, scale, deadline):
    """Screenshots until the window shows `step`; the last one stays at path."""
    while True:
        screenshot(path, env)
        if run(["xdotool", "search", "--onlyvisible", "--name", "설치 내용 확인"], env).stdout.strip():
            # The confirmation still covers the window.
            if time.monotonic() > deadline:
                raise AssertionError("the install confirmation stayed on screen")
            time.sleep(0.2)
            continue
        done = shown_step(path, geometry(window, env), scale)
        if done == step:
            return
        if time.monotonic() > deadline:
            raise AssertionError("step %d was never shown (last: %d steps done)" % (step, done))
        time.sleep(0.2)


def near(pixel, colour, tolerance=8):
    return all(abs(c - p) <= tolerance for c, p in zip(pixel, colour))


def client_origin(pixels, box, scale):
    """The client area's top-left pixel inside the window box (x, y, w, h): the start of the
    first long run of the background colour (the client's top row is background from its left
    edge to the preview pill; the frame and caption are Wine's)."""
    x0, y0, w, h = box
    for y in range(y0, y0 + h):
        start, length = None, 0
        for x in range(x0, x0 + w):
            if near(pixels[x, y], BACKGROUND, 2):
                start = x if start is None else start
                length += 1
                if length >= 40 * scale:
                    return start, y
            else:
                start, length = None, 0
    raise AssertionError("no client area found in the window")


def run_length(pixels, x, y, dx, dy, test, limit):
    n = 0
    while n < limit and test(pixels[x + n * dx, y + n * dy]):
        n += 1
    return n


def progress_preview_facts(path, window_box, scale):
    """What "--preview-progress" (step 3 running) must show at this scale, read from the
    screenshot in the client's pixels: the logo tile covering (28, 20)-(68, 60) DIP with its fill
    inside, the header's separator on row 72 DIP alone, three finished steps' check badges, and
    the progress fill at half of the 504-DIP track. Returns the failed facts."""
    with Image.open(path) as image:
        pixels = image.convert("RGB").load()
    cx, cy = client_origin(pixels, window_box, scale)

    def at(x, y):
        return pixels[cx + int(round(x)), cy + int(round(y))]

    failed = []
    s = scale
    # The tile: its middle row and column leave the background exactly at its edges (a pixel's
    # tolerance for the anti-aliased border); inside, away from the icon, its fill.
    row, column = 40 * s, 48 * s
    left = next((x for x in range(int(20 * s), int(48 * s)) if not near(at(x, row), BACKGROUND, 2)), -1)
    right = next((x for x in range(int(76 * s), int(48 * s), -1) if not near(at(x, row), BACKGROUND, 2)), -2) + 1
    top = next((y for y in range(int(10 * s), int(40 * s)) if not near(at(column, y), BACKGROUND, 2)), -1)
    bottom = next((y for y in range(int(66 * s), int(40 * s), -1) if not near(at(column, y), BACKGROUND, 2)), -2) + 1
    expected = (28 * s, 20 * s, 68 * s, 60 * s)
    if any(abs(a - b) > 1 for a, b in zip((left, top, right, bottom), expected)):
        failed.append("logo tile covers (%d, %d)-(%d, %d), not (%d, %d)-(%d, %d)" %
                      ((left, top, right, bottom) + tuple(int(v) for v in expected)))
    for x, y in ((31, 40), (65, 40), (48, 23), (48, 57)):
        if not near(at(x * s, y * s), TILE):
            failed.append("logo tile fill missing at (%d, %d) DIP: %r" % (x, y, at(x * s, y * s)))
    # The separator: pixel row 72 DIP in the line's colour left of the tile, and nothing of it
    # further away than its width (Wine's GDI+ puts a 2-pixel line on rows 143 and 144).
    line_rows = [y for y in range(int(66 * s), int(78 * s)) if near(at(10 * s, y), LINE, 4)]
    if int(72 * s) not in line_rows or any(abs(y - 72 * s) > s for y in line_rows):
        failed.append("separator on rows %r, not on %d" % (line_rows, 72 * s))
    done = shown_step(path, window_box, scale)
    if done != 3:
        failed.append("%d check badges, not 3" % done)
    # The progress track (28, 383, 504, 6) with its fill at step 3 of 6.
    track_y = 386 * s
    fill = run_length(pixels, cx + int(28 * s), cy + int(track_y), 1, 0, lambda p: near(p, PRIMARY, 24), int(560 * s))
    if abs(fill - 252 * s) > 2 * s:
        failed.append("progress fill %d pixels wide, not %d" % (fill, 252 * s))
    return failed


def check_progress_preview(program, out_dir, env, scale):
    """Runs `program` (a Windows path) with "--preview-progress", screenshots it once painted and
    checks its pixel facts; the preview ends with its window (exit 0)."""
    log = os.path.join(out_dir, "preview-progress.log")
    preview = start_logged(["wine", program, "--preview-progress"], env, log)
    try:
        window = find_window("Zorvane 설치 화면 미리보기", env, time.monotonic() + 120)
        shot = os.path.join(out_dir, "preview-progress.png")
        deadline = time.monotonic() + 60
        while True:
            close = button_when_painted(shot, env, window, deadline)
            # The fill eases towards its step: judge once it has arrived (or time is up).
            failed = progress_preview_facts(shot, geometry(window, env), scale)
            if not failed or time.monotonic() > deadline:
                break
            time.sleep(0.3)
        if failed:
            raise AssertionError("--preview-progress at %d DPI (%s): %s" % (96 * scale, shot, "; ".join(failed)))
        click(close, env)
        code = preview.wait(timeout=60)
        preview = None
        judge_exit("--preview-progress", code, log)
    finally:
        if preview is not None:
            preview.kill()


def click(point, env):
    run(["xdotool", "mousemove", str(point[0]), str(point[1]), "click", "1"], env, check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("out_dir")
    parser.add_argument("--dpi", type=int, default=96)
    args = parser.parse_args()
    for tool in ("Xvfb", "wine", "wineserver", "xdotool", "import"):
        if shutil.which(tool) is None:
            print("skipped: %s is missing" % tool)
            return 77
    if Image is None:
        print("skipped: Pillow is missing")
        return 77
    scale = args.dpi / 96.0
    os.makedirs(args.out_dir, exist_ok=True)
    prefix = os.path.join(os.path.abspath(args.out_dir), "wineprefix")
    # Wine's writes to a home folder (menu entries for what the install adds, with the menu
    # builder off; the sound client's runtime link) stay beside the prefix (cmake/wine-home).
    home = os.path.join(os.path.abspath(args.out_dir), "wine-home")
    env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d",
               HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
               XDG_DATA_HOME=os.path.join(home, ".local", "share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_RUNTIME_DIR=os.path.join(home, ".runtime"))
    os.makedirs(prefix, exist_ok=True)
    os.makedirs(env["XDG_RUNTIME_DIR"], mode=0o700, exist_ok=True)
    display_read, display_write = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(display_write), "-screen", "0", "1600x1200x24", "-nolisten",
                             "tcp"], pass_fds=(display_write,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=owned_children.end_with_this_process())
    os.close(display_write)
    program = None
    try:
        number = b""
        while not number.endswith(b"\n"):
            chunk = os.read(display_read, 16)
            if not chunk:
                raise AssertionError("Xvfb did not start")
            number += chunk
        env["DISPLAY"] = ":" + number.decode().strip()
        run_quiet(["wineserver", "-p"], env)
        run_quiet(["wine", "wineboot"], env)
        # A crash prints the debugger's dump and ends the program, with no dialog to click away.
        run_quiet(["wine", "reg", "add", r"HKCU\Software\Wine\WineDbg", "/v", "ShowCrashDialog", "/t", "REG_DWORD",
                   "/d", "0", "/f"], env)
        if args.dpi != 96:
            run_quiet(["wine", "reg", "add", r"HKCU\Control Panel\Desktop", "/v", "LogPixels", "/t", "REG_DWORD",
                 "/d", str(args.dpi), "/f"], env)
        system = os.path.join(prefix, "drive_c", "windows", "system32", "WindowsPowerShell", "v1.0")
        os.makedirs(system, exist_ok=True)
        shutil.copyfile(os.path.join(args.bin_dir, "fake_powershell.exe"), os.path.join(system, "powershell.exe"))
        payload = os.path.join(prefix, "drive_c", "zorvane-e2e")
        # A run before this one left its gates and its log in a kept prefix.
        shutil.rmtree(payload, ignore_errors=True)
        os.makedirs(payload)
        shutil.copyfile(os.path.join(args.bin_dir, "ZorvaneHostSetup.exe"), os.path.join(payload, "ZorvaneHostSetup.exe"))
        check_progress_preview(r"C:\zorvane-e2e\ZorvaneHostSetup.exe", args.out_dir, env, scale)
        texts = ["설치를 준비하고 있어요", "설치 파일을 확인했어요", "프로그램 파일을 배치했어요", "서버 등록 정보를 보존했어요",
                 "가상 화면 상태를 확인했어요", "Host 서비스를 시작했어요", "Host 설치를 마쳤어요"]
        with open(os.path.join(payload, "Install.ps1"), "w", encoding="utf-8") as f:
            for step, text in enumerate(texts):
                f.write("send %d|%s\nawait C:\\zorvane-e2e\\go-%d\n" % (step, text, step))
            f.write("exit 0\n")
        log = os.path.join(payload, "powershell.log")
        env["ZORVANE_FAKE_POWERSHELL_LOG"] = r"C:\zorvane-e2e\powershell.log"

        setup_log = os.path.join(args.out_dir, "setup.log")
        program = start_logged(["wine", r"C:\zorvane-e2e\ZorvaneHostSetup.exe"], env, setup_log)
        main_window = find_window("Zorvane Host 설치", env, time.monotonic() + 120)
        click(button_when_painted(os.path.join(args.out_dir, "ready.png"), env, main_window, time.monotonic() + 120), env)
        confirmation = find_window("설치 내용 확인", env, time.monotonic() + 60)
        click(button_when_painted(os.path.join(args.out_dir, "confirm.png"), env, confirmation, time.monotonic() + 60), env)

        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not os.path.exists(log):
            time.sleep(0.05)
        if not os.path.exists(log):
            raise AssertionError("the install script was never started")
        for step in range(7):
            shot = os.path.join(args.out_dir, "step-%d.png" % step)
            wait_for_step(step, shot, env, main_window, scale, time.monotonic() + 120)
            if step not in (0, 3, 6):
                os.unlink(shot)
            open(os.path.join(payload, "go-%d" % step), "w").close()
        completed = os.path.join(args.out_dir, "completed.png")
        # The page may be caught half painted: wait until its button and its badge both show.
        deadline = time.monotonic() + 60
        while True:
            close = button_when_painted(completed, env, main_window, deadline)
            if any(size >= 400 * scale * scale for size in blobs(completed, geometry(main_window, env), DONE_BADGE)):
                break
            if time.monotonic() > deadline:
                raise AssertionError("the completed page shows no success badge (%s)" % completed)
            time.sleep(0.2)
        click(close, env)
        code = program.wait(timeout=60)
        program = None
        with open(log, encoding="utf-8") as f:
            starts = f.read().splitlines()
        if len(starts) != 1 or "-Elevated -InstallVirtualDisplay -Launch -ProgressPipe ZorvaneHostSetup-" not in starts[0]:
            raise AssertionError("unexpected script starts: %r" % starts)
        judge_exit("ZorvaneHostSetup", code, setup_log)
        print("setup window e2e at %d DPI: installed through the window, exit 0; screenshots in %s"
              % (args.dpi, args.out_dir))
        return 0
    finally:
        if program is not None:
            program.kill()
        run_quiet(["wineserver", "-k"], env)
        xvfb.terminate()
        xvfb.wait()
        os.close(display_read)


if __name__ == "__main__":
    sys.exit(main())
