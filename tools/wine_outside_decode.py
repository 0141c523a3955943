#!/usr/bin/python3
"""The Windows build's encoders under Wine, checked by decoders that run outside Wine.

Run by ctest in the Windows build (label "wine"), with the build's bin folder:
  - ZorvaneHostTool.exe --encode-selftest writes 60 frames of H.264 through the encoder owner
    (x264 under Wine, which has no Microsoft transform); ffprobe must read all 60 as a
    Constrained Baseline 1280x720 stream, and the index must name x264;
  - media_e2e_tests.exe runs the Opus tone test with ZORVANE_OUTSIDE_CHECK_DIR, which leaves
    its media frames there; tools/opus_frames_check.py decodes them with FFmpeg's own decoder;
  - media_e2e_tests.exe runs the WIC JPEG test with ZORVANE_OUTSIDE_CHECK_DIR, which leaves its
    picture there; tools/jpeg_check.py reads it with Pillow (skipped, with the test's reason,
    when Wine's windowscodecs cannot encode JPEG).
--x264 and --opus say whether the build carries the library (what CMake found); a check for a
library the build lacks is skipped, and when every check is skipped the exit code is 77 (ctest: skip).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import opus_frames_check  # noqa: E402

SKIPPED = 77


def windows_path(path):
    # Wine maps the Unix root to drive Z:.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(program, arguments, env=None, timeout=300):
    run = subprocess.run([os.path.join(SOURCE, "cmake", "wine-run"), program] + arguments,
                         capture_output=True, text=True, timeout=timeout,
                         env=dict(os.environ, **(env or {})))
    return run.returncode, run.stdout, run.stderr


def check_selftest(bin_dir, folder):
    path = os.path.join(folder, "selftest.h264")
    code, out, err = wine(os.path.join(bin_dir, "ZorvaneHostTool.exe"), ["--encode-selftest", windows_path(path)])
    if code != 0 or out.replace("\r\n", "\n") != "Encoded 60 actual software H264 frames.\n":
        raise AssertionError("encode self-test: exit %d, output %r %r" % (code, out, err))
    probe = subprocess.run(
        ["ffprobe", "-v", "error", "-count_frames", "-show_entries",
         "stream=profile,has_b_frames,nb_read_frames,width,height", "-of", "csv=p=0", path],
        capture_output=True, text=True, timeout=120)
    if probe.returncode != 0 or probe.stdout != "Constrained Baseline,1280,720,0,60\n":
        raise AssertionError("ffprobe: %r %r" % (probe.stdout, probe.stderr))
    with open(path + ".index.json", encoding="utf-8") as f:
        index = json.load(f)
    if index.get("encoder") != "x264" or index.get("encodedFrames") != 60:
        raise AssertionError("self-test index: encoder %r, %r frames" % (index.get("encoder"), index.get("encodedFrames")))
    print("encode self-test under Wine: 60 x264 frames, ffprobe reads all of them")


def check_opus(bin_dir, folder):
    code, out, err = wine(os.path.join(bin_dir, "media_e2e_tests.exe"),
                          ["--gtest_filter=OpusAudioEncoderOutside.*", "--gtest_brief=1"],
                          env={"ZORVANE_OUTSIDE_CHECK_DIR": windows_path(folder)})
    frames = os.path.join(folder, "opus-tones.frames")
    if code != 0 or not os.path.exists(frames):
        raise AssertionError("Opus test under Wine: exit %d\n%s%s" % (code, out, err))
    found = opus_frames_check.check(frames, 1000, 500, 0.5)
    print("Opus under Wine: %d packets, FFmpeg decodes %s" % (found["packets"], json.dumps(found)))


def check_jpeg(bin_dir, folder):
    code, out, err = wine(os.path.join(bin_dir, "media_e2e_tests.exe"),
                          ["--gtest_filter=ThumbnailJpegOutside.*", "--gtest_brief=1"],
                          env={"ZORVANE_OUTSIDE_CHECK_DIR": windows_path(folder)})
    picture = os.path.join(folder, "thumbnail.jpg")
    if code != 0:
        raise AssertionError("JPEG test under Wine: exit %d\n%s%s" % (code, out, err))
    if not os.path.exists(picture):
        print("skipped: WIC JPEG under Wine (the test skipped itself)\n%s" % out)
        return False
    check = subprocess.run([sys.executable, os.path.join(HERE, "jpeg_check.py"), picture, "--size", "480x270",
                            "--pixel", "60,135,200,30,30", "--pixel", "420,135,30,30,200"],
                           capture_output=True, text=True, timeout=60)
    if check.returncode != 0:
        raise AssertionError("WIC JPEG: %s%s" % (check.stdout, check.stderr))
    print("WIC JPEG under Wine: Pillow reads %s" % check.stdout.strip())
    return True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("bin_dir")
    parser.add_argument("--x264", choices=("ON", "OFF"), required=True)
    parser.add_argument("--opus", choices=("ON", "OFF"), required=True)
    args = parser.parse_args()
    ran = 0
    with tempfile.TemporaryDirectory(prefix="zorvane-wine-decode-") as folder:
        try:
            if args.x264 == "ON":
                check_selftest(args.bin_dir, folder)
                ran += 1
            else:
                print("skipped: this Windows build has no x264")
            if check_jpeg(args.bin_dir, folder):
                ran += 1
            if args.opus == "ON":
                check_opus(args.bin_dir, folder)
                ran += 1
            else:
                print("skipped: this Windows build has no Opus")
        except (AssertionError, opus_frames_check.Mismatch) as e:
            print("FAILED: %s" % e)
            return 1
    return 0 if ran else SKIPPED


if __name__ == "__main__":
    sys.exit(main())
