#!/usr/bin/python3
"""A single-monitor resize from the client's request to the first frame at the new size.

    /usr/bin/python3 bench/resize_bench.py --bin build/release/bin [--count 20]

Measures, on the simulated machine with the native display provider (the set-up of
tools/resize_session.py: the service, its worker, the test broker as the client), the time from
writing "stream.resize" on the host channel to the arrival of the first video frame of the
restarted stream, for --count resizes back and forth between 1920 x 1080 and 1280 x 720 in one
session. It reports the median, the minimum and the maximum, and, from the restarted streams'
"resizeStages", the median of the stream's own restart ("startMs", "captureMs", "encoderMs").

Compared with, in the same run: the sum of the fixed waits the resize path takes when nothing
fails. The native change waits only for answers (the service's replies, the display's own state),
never for a set time: its 50 ms sleeps come only with retries, so that sum is 0 ms, and what the
median shows is the host's own cost (two pipe exchanges with the service, the topology change
and its checks, and the stream's stop and restart). The 90 000 ms budget of one resize is printed
beside it as the bound a client waits at most. Run an optimised build (a Release build configured
by hand; scripts/test's build/plain is unoptimised) for figures that mean anything. Standard
library only.
"""

import argparse
import json
import os
import statistics
import sys
import tempfile
import shutil

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools"))

import resize_session  # noqa: E402  (tools/ is put on the path just above)

FIXED_WAITS_MS = 0
RESIZE_BUDGET_MS = 90000


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of ZorvaneHost and ZorvaneHostTool")
    parser.add_argument("--count", type=int, default=20)
    parser.add_argument("--timeout", type=float, default=120)
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="zorvane-resize-bench-")
    session = resize_session.Session(os.path.abspath(args.bin), work, args.timeout)
    result = {"ok": False}
    try:
        session.start()
        session.start_stream()
        times, restarts = [], []
        for i in range(args.count):
            width, height = (1920, 1080) if i % 2 == 0 else (1280, 720)
            frames_before = len(session.video_frames())
            request, sent = session.resize(i + 1, width, height)
            answer = session.answer(request)
            if not answer or answer[0] != "stream.info":
                raise RuntimeError("resize %d failed: %s" % (i + 1, answer))
            stages = answer[1].get("resizeStages") or {}
            restarts.append(sum(stages.get(k, 0) for k in ("startMs", "captureMs", "encoderMs")))

            def first_new_frame():
                for frame in session.video_frames()[frames_before:]:
                    if frame.get("epoch") == i + 1:
                        return frame["time"]
                return None
            arrived = resize_session.wait_until(first_new_frame, args.timeout)
            if not arrived:
                raise RuntimeError("no frame of resize %d" % (i + 1))
            times.append((arrived - sent) * 1000.0)
        session.stop()
        result = {"ok": True, "resizes": args.count, "medianMs": round(statistics.median(times), 1),
                  "minMs": round(min(times), 1), "maxMs": round(max(times), 1),
                  "streamRestartMedianMs": statistics.median(restarts), "fixedWaitsMs": FIXED_WAITS_MS,
                  "resizeBudgetMs": RESIZE_BUDGET_MS}
    except Exception as error:  # reported as the result; the clean-up below still runs
        result["error"] = str(error)
    finally:
        session.close()
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result))
    return 0 if result.get("ok") else 1


if __name__ == "__main__":
    sys.exit(main())
