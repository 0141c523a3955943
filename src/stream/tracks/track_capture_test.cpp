/*
 * Checks the point mapping, the monitor check and the topology watch on made-up values, without a
 * real desktop. The first two are plain calls over tables of cases. The watch runs its check on
 * its own thread, so its tests count calls in an atomic and poll for the outcome instead of
 * expecting it at once.
 */
#include "stream/tracks/track_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "foundation/time/wait_testing.h"

namespace host {
namespace {

using testing::eventually;

TEST(TrackCapture, PointsMapIntoATracksOutput) {
  struct Case {
    const char* name;
    capture::PixelRect source;
    std::int32_t w, h, x, y;
    TrackPoint expected;
  };
  // Rectangles are left, top, right, bottom. In the first row 1380 - 100 equals the output width
  // 1280, so x 110 becomes 10. At half scale 3000 becomes 1500, while 5000 would become 2500 and
  // is held at 1919. An empty source has no size to divide by, so it is treated as an offset.
  const Case cases[] = {
      {"equal sizes: an offset", {100, 50, 1380, 770}, 1280, 720, 110, 60, {10, 10}},
      {"equal sizes: left of the track stays negative", {100, 50, 1380, 770}, 1280, 720, 90, 40, {-10, -10}},
      {"scaled by half", {0, 0, 3840, 2160}, 1920, 1080, 3000, 1000, {1500, 500}},
      {"scaled: clamped to the last pixel", {0, 0, 3840, 2160}, 1920, 1080, 5000, 3000, {1919, 1079}},
      {"scaled: clamped to 0", {1920, 0, 5760, 2160}, 1920, 1080, 100, -5, {0, 0}},
      {"empty source: an offset", {10, 10, 10, 10}, 1920, 1080, 15, 12, {5, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mapPointToTrack(c.source, c.w, c.h, c.x, c.y), c.expected);
  }
}

TEST(TrackCapture, OnlyATrustedOwnedMonitorGivesACaptureArea) {
  // The two monitors share the edge at x 1920 without overlapping; moving the second to 1900 makes
  // them overlap by 20 pixels.
  const CaptureMonitor owned{u"\\\\.\\DISPLAY3", u"ID3|key3", {0, 0, 1920, 1080}, true};
  const CaptureMonitor other{u"\\\\.\\DISPLAY4", u"ID4|key4", {1920, 0, 3200, 1080}, false};
  struct Case {
    const char* name;
    CaptureMonitor selected;
    std::vector<CaptureMonitor> current;
    std::optional<capture::PixelRect> mode;
    std::optional<capture::PixelRect> expected;
  };
  CaptureMonitor noIdentity = owned;
  noIdentity.identity.clear();
  CaptureMonitor overlapping = other;
  overlapping.rect = {1900, 0, 3180, 1080};
  // Each later row departs from the first in a single point, so a wrong result shows which
  // condition was not enforced.
  const Case cases[] = {
      {"present and agreeing", owned, {owned, other}, capture::PixelRect{0, 0, 1920, 1080}, capture::PixelRect{0, 0, 1920, 1080}},
      {"no mode rectangle", owned, {owned, other}, std::nullopt, std::nullopt},
      {"mode differs from the monitor", owned, {owned, other}, capture::PixelRect{0, 0, 1280, 720}, std::nullopt},
      {"listed twice", owned, {owned, owned}, capture::PixelRect{0, 0, 1920, 1080}, std::nullopt},
      {"an unselected monitor overlaps", owned, {owned, overlapping}, capture::PixelRect{0, 0, 1920, 1080}, std::nullopt},
      {"no identity", noIdentity, {owned, other}, capture::PixelRect{0, 0, 1920, 1080}, std::nullopt},
      {"gone", owned, {other}, capture::PixelRect{0, 0, 1920, 1080}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(validateOwnedCaptureArea(c.selected, c.current, c.mode), c.expected);
  }
}

TEST(CaptureTopologyWatch, KeepsTheFirstFailureAndStopsChecking) {
  // Declared before the watch and so destroyed after it, because the watch's thread uses this
  // counter.
  std::atomic<int> calls{0};
  CaptureTopologyWatch watch(
      [&] {
        const int n = ++calls;
        // Checks 1 and 2 pass and the third fails. A fourth would throw another text, which would
        // show both that checking went on and whether the kept text was overwritten.
        if (n == 3) throw std::runtime_error("Selected virtual monitor changed; reconnect the session");
        if (n > 3) throw std::runtime_error("a later failure");
      },
      1);
  ASSERT_TRUE(eventually([&] { return watch.change().has_value(); }));
  EXPECT_EQ(*watch.change(), "Selected virtual monitor changed; reconnect the session");
  // At a period of 1 ms this pause leaves time for many more checks, so a count still at 3 shows
  // that the watch has stopped. checks() includes the failing one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(watch.checks(), 3u);

  // An int is not a std::exception and has no text to keep. The watch has to catch it all the
  // same, because an exception leaving a thread's function ends the process.
  CaptureTopologyWatch odd([] { throw 7; }, 1);
  ASSERT_TRUE(eventually([&] { return odd.change().has_value(); }));
  EXPECT_EQ(*odd.change(), "Cannot validate the selected virtual monitor topology");
}

TEST(CaptureTopologyWatch, AHealthyWatchChecksAtOnceAndEndsWithoutWaitingItsPeriod) {
  std::atomic<int> calls{0};
  const auto start = std::chrono::steady_clock::now();
  {
    // With a period of 60 seconds, a prompt first call can only be the immediate check. The
    // block's end destroys the watch during its wait, and the 30 second bound below fails if the
    // destructor sits out the period.
    CaptureTopologyWatch watch([&] { ++calls; }, 60000);
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    EXPECT_FALSE(watch.change());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(calls.load(), 1);
}

}  // namespace
}  // namespace host
