#include "stream/tracks/track_source_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace host {
namespace {

// Two owned monitors: 2560 x 1440 at (0,0) and 1280 x 720 at (2560,0).
struct World {
  DisplayState state;
  std::vector<CaptureMonitor> present;
  Json start;
  World() {
    state.installed = state.deviceReady = state.activeDisplay = state.owned = 1;
    state.width = 2560;
    state.height = 1440;
    state.displayDeviceName = "\\\\.\\DISPLAY3";
    state.monitors = {DisplayMonitor{"0", "\\\\.\\DISPLAY3", 0, 0, 2560, 1440, true},
                      DisplayMonitor{"1", "\\\\.\\DISPLAY4", 2560, 0, 1280, 720, false}};
    present = {CaptureMonitor{u"\\\\.\\DISPLAY3", u"ID3|key3", {0, 0, 2560, 1440}, true},
               CaptureMonitor{u"\\\\.\\DISPLAY4", u"ID4|key4", {2560, 0, 3840, 720}, false}};
    start = parseControlJson(R"({"type":"session.start","sessionId":"0f8e2a52-95b4-4b8e-9c1d-1d5d0c2e7a10",
      "mode":"stream","mediaProtocol":"tracks-v1","monitor":"all","topologyEpoch":7,"fps":60,
      "bitrate":10000000,"audio":true,"audioCodec":"opus","maxWidth":3840,"maxHeight":2160,
      "requestId":"","resizeId":"",
      "tracks":[{"id":"1","width":1280,"height":720,"x":2560,"y":0,"epoch":3},
                {"id":"0","width":2560,"height":1440,"x":0,"y":0,"epoch":2}]})");
  }
  JsonObject& object() { return std::get<JsonObject>(start); }
  JsonObject& trackAt(std::size_t i) { return std::get<JsonObject>(std::get<JsonArray>(object()["tracks"])[i]); }
};

TEST(TrackSourcePlan, TwoOwnedMonitorsBecomeTwoTracksWithTheirShareOfTheBitrate) {
  World w;
  const TrackSourcePlan plan = parseTrackSourcePlan(w.start, w.state, w.present);
  EXPECT_EQ(plan.topologyEpoch, 7u);
  EXPECT_EQ(plan.fps, 60u);
  EXPECT_TRUE(plan.audio);
  EXPECT_TRUE(plan.opus);
  ASSERT_EQ(plan.tracks.size(), 2u);
  EXPECT_EQ(plan.tracks[0].geometry, (TrackGeometry{0, 2, 2560, 1440, 2560, 1440, 0, 0, true}));
  EXPECT_EQ(plan.tracks[1].geometry, (TrackGeometry{1, 3, 1280, 720, 1280, 720, 2560, 0, false}));
  EXPECT_EQ(plan.tracks[0].bitrate, 8000000);
  EXPECT_EQ(plan.tracks[1].bitrate, 2000000);
  EXPECT_EQ(plan.tracks[1].selection.monitors.at(0).identity, u"ID4|key4");
  EXPECT_EQ(plan.captureArea, (capture::PixelRect{0, 0, 3840, 1440}));
  const TrackLayout layout = plan.trackLayout(false);
  EXPECT_FALSE(layout.audio);
  EXPECT_FALSE(layout.audioOpus);
  EXPECT_TRUE(plan.trackLayout(true).audioOpus);
}

TEST(TrackSourcePlan, BitrateSplitKeepsHalfAMegabitForEveryTrack) {
  struct Case {
    const char* name;
    std::int32_t total;
    std::vector<std::uint64_t> areas;
    std::vector<std::int32_t> shares;
  };
  const Case cases[] = {
      {"two equal", 10000000, {1920 * 1080, 1920 * 1080}, {5000000, 5000000}},
      {"four to one", 10000000, {2560 * 1440, 1280 * 720}, {8000000, 2000000}},
      {"tiny first", 4000000, {1, 1000000000}, {500000, 3500000}},
      {"tiny last", 4000000, {1000000000, 1}, {3500000, 500000}},
      {"one track", 4000000, {100}, {4000000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(splitTrackBitrate(c.total, c.areas), c.shares);
  }
}

TEST(TrackSourcePlan, RefusesRequestsItCannotStream) {
  struct Case {
    const char* name;
    std::function<void(World&)> change;
    const char* reason;
  };
  const Case cases[] = {
      {"fps 50", [](World& w) { w.object()["fps"] = 50; }, "invalid_track_request"},
      {"three tracks",
       [](World& w) {
         std::get<JsonArray>(w.object()["tracks"])
             .push_back(parseControlJson(R"({"id":"0","width":1280,"height":720,"x":5000,"y":0,"epoch":4})"));
       },
       "invalid_track_request"},
      {"one track named all",
       [](World& w) { std::get<JsonArray>(w.object()["tracks"]).pop_back(); },
       "invalid_track_request"},
      {"two tracks named 0", [](World& w) { w.object()["monitor"] = "0"; }, "invalid_track_request"},
      {"numeric id", [](World& w) { w.trackAt(0)["id"] = 1; }, "invalid_track_request"},
      {"extra member", [](World& w) { w.trackAt(0)["primary"] = true; }, "invalid_track_request"},
      {"same id twice", [](World& w) { w.trackAt(1)["id"] = "1"; }, "invalid_track_request"},
      {"bitrate too low", [](World& w) { w.object()["bitrate"] = 3999999; }, "invalid_track_request"},
      {"audio not a boolean", [](World& w) { w.object()["audio"] = 1; }, "invalid_track_request"},
      {"epoch 0", [](World& w) { w.object()["topologyEpoch"] = 0; }, "invalid_track_request"},
      {"monitor size differs", [](World& w) { w.trackAt(0)["width"] = 1920; w.trackAt(0)["height"] = 1080; },
       "track_viewport_not_applied"},
      {"offsets differ", [](World& w) { w.trackAt(0)["x"] = 10; }, "track_viewport_not_applied"},
      {"monitor missing", [](World& w) { w.state.monitors.pop_back(); }, "monitor_not_available"},
      {"resize protocol present", [](World& w) { w.object()["resizeProtocol"] = ""; }, "virtual_display_required"},
      {"hyphen missing in session id",
       [](World& w) { w.object()["sessionId"] = "0f8e2a52-95b4-4b8e-9c1da1d5d0c2e7a10"; }, "virtual_display_required"},
      {"single stream", [](World& w) { w.object()["mediaProtocol"] = "single"; }, "virtual_display_required"},
      {"request id without resize id", [](World& w) { w.object()["requestId"] = "r1"; }, "invalid_track_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    c.change(w);
    try {
      parseTrackSourcePlan(w.start, w.state, w.present);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.reason);
    }
  }
}

TEST(TrackSourcePlan, UpperCaseSessionIdAndTwoFourKTracksWithoutStreamSizeV2) {
  World w;
  w.object()["sessionId"] = "0F8E2A52-95B4-4B8E-9C1D-1D5D0C2E7A10";
  EXPECT_NO_THROW(parseTrackSourcePlan(w.start, w.state, w.present));

  World big;
  big.state.monitors = {DisplayMonitor{"0", "\\\\.\\DISPLAY3", 0, 0, 3840, 2160, true},
                        DisplayMonitor{"1", "\\\\.\\DISPLAY4", 3840, 0, 3840, 2160, false}};
  big.present = {CaptureMonitor{u"\\\\.\\DISPLAY3", u"ID3|key3", {0, 0, 3840, 2160}, true},
                 CaptureMonitor{u"\\\\.\\DISPLAY4", u"ID4|key4", {3840, 0, 7680, 2160}, false}};
  big.state.width = 3840;
  big.state.height = 2160;
  big.trackAt(0)["width"] = 3840;
  big.trackAt(0)["height"] = 2160;
  big.trackAt(0)["x"] = 3840;
  big.trackAt(1)["width"] = 3840;
  big.trackAt(1)["height"] = 2160;
  try {
    parseTrackSourcePlan(big.start, big.state, big.present);
    ADD_FAILURE() << "two 4K tracks accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "invalid_track_request");
  }
}

// The console as the track layout wait sees it, on a clock that only the wait's sleeps move.
struct LayoutWorld {
  DisplayState state;
  std::vector<CaptureMonitor> present;
  std::uint64_t tick = 1000;
  int looks = 0;
  int shownFromLook = 1;  // the look from which the state read shows `state` (before: nothing)
  bool readThrows = false;
  LayoutWorld() {
    state.installed = state.deviceReady = state.activeDisplay = state.owned = 1;
    state.viewportProvisioning = 1;
    state.width = 1920;
    state.height = 1080;
    state.displayDeviceName = "\\\\.\\DISPLAY3";
    state.monitors = {DisplayMonitor{"0", "\\\\.\\DISPLAY3", 0, 0, 1920, 1080, true},
                      DisplayMonitor{"1", "\\\\.\\DISPLAY4", 1920, 0, 1920, 1080, false}};
    present = {CaptureMonitor{u"\\\\.\\DISPLAY3", u"ID3|key3", {0, 0, 1920, 1080}, true},
               CaptureMonitor{u"\\\\.\\DISPLAY4", u"ID4|key4", {1920, 0, 3840, 1080}, false}};
  }
  TrackLayoutWaitAccess access() {
    TrackLayoutWaitAccess a;
    a.displayState = [this] {
      ++looks;
      if (readThrows) throw std::runtime_error("native_display_snapshot_invalid");
      return looks >= shownFromLook ? state : DisplayState{};
    };
    a.monitors = [this] { return present; };
    a.clipboardWindow = [] { return true; };
    a.tickMs = [this] { return tick; };
    a.sleepMs = [this](std::uint32_t ms) { tick += ms; };
    return a;
  }
};

// Two 1920 x 1080 tracks, the second placed `dx` right of the first, which sits at (100,100).
Json tracksStart(int dx = 1920) {
  return parseControlJson(R"({"type":"session.start","sessionId":"0f8e2a52-95b4-4b8e-9c1d-1d5d0c2e7a10",
      "mode":"stream","mediaProtocol":"tracks-v1","monitor":"all","topologyEpoch":2,"fps":60,
      "bitrate":10000000,"audio":false,"maxWidth":3840,"maxHeight":2160,"requestId":"","resizeId":"",
      "tracks":[{"id":"0","width":1920,"height":1080,"x":100,"y":100,"epoch":1},
                {"id":"1","width":1920,"height":1080,"x":)" +
                          std::to_string(100 + dx) + R"(,"y":100,"epoch":1}]})");
}

TEST(TrackLayoutWait, OnlyTheExpectedLayoutWithMonitorZeroPrimaryAtTheOriginIsShown) {
  struct Case {
    const char* name;
    std::function<void(LayoutWorld&)> change;
    int dx;
    bool shown;
    std::uint64_t waitedMs;
  };
  const Case cases[] = {
      // The tracks' own origin does not matter, only where they sit relative to the first.
      {"1 at 1920,0 for tracks at 100,100 and 2020,100", [](LayoutWorld&) {}, 1920, true, 0},
      {"shown on the fourth look", [](LayoutWorld& w) { w.shownFromLook = 4; }, 1920, true, 150},
      {"0 not primary", [](LayoutWorld& w) { w.state.monitors[0].primary = false; }, 1920, false, 2500},
      {"0 away from the origin",
       [](LayoutWorld& w) {
         w.state.monitors[0].left = 10;
         w.state.monitors[1].left = 1930;
       },
       1920, false, 2500},
      {"1 one pixel off", [](LayoutWorld&) {}, 1921, false, 2500},
      {"no viewport provisioning", [](LayoutWorld& w) { w.state.viewportProvisioning = 0; }, 1920, false, 2500},
      {"a remote console", [](LayoutWorld& w) { w.state.remoteSession = 1; }, 1920, false, 2500},
      {"a third display", [](LayoutWorld& w) { w.state.monitors.push_back(DisplayMonitor{"2", "\\\\.\\DISPLAY5", 3840, 0, 800, 600, false}); },
       1920, false, 2500},
      {"the state cannot be read", [](LayoutWorld& w) { w.readThrows = true; }, 1920, false, 2500},
      // Shown, but the desktop lacks a monitor the plan captures.
      {"no capture monitor", [](LayoutWorld& w) { w.present.pop_back(); }, 1920, false, 2500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutWorld w;
    c.change(w);
    const Json request = tracksStart(c.dx);
    std::optional<TrackSourcePlan> plan = TrackSourcePlan{};
    const std::optional<DisplayState> seen = awaitTrackLayout(request, initialSourceTrackResize(request), plan, w.access());
    EXPECT_EQ(w.tick - 1000, c.waitedMs);
    ASSERT_EQ(seen.has_value(), c.shown);
    EXPECT_EQ(plan.has_value(), c.shown);
    if (!c.shown) continue;
    EXPECT_EQ(seen->clipboardSupported, 1) << "the clipboard window is probed afresh";
    ASSERT_EQ(plan->tracks.size(), 2u);
    EXPECT_EQ(plan->tracks[1].selection.monitors.at(0).identity, u"ID4|key4");
  }
}

TEST(TrackLayoutWait, AConfirmationWaitsOnTheRequestItsResizeBelongsTo) {
  const Json start = tracksStart();
  const NativeTrackResize before = initialSourceTrackResize(start);
  NativeTrackResize asked = before;
  asked.requestId = "r-2";
  asked.topologyEpoch = 3;
  asked.tracks[1].width = 1280;
  asked.tracks[1].epoch = 2;
  struct Case {
    const char* name;
    const NativeTrackResize* confirming;
    std::int32_t secondWidth;  // what the desktop shows of track "1"
    double bitrate;            // tells the request the confirmation merged into
    bool confirmed;
  };
  const Case cases[] = {
      {"the change asked for", &asked, 1280, 20000000, true},
      {"the earlier tracks put back", &before, 1920, 10000000, true},
      {"the change not shown", &asked, 1920, 20000000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutWorld w;
    w.state.monitors[1].width = static_cast<std::uint32_t>(c.secondWidth);
    w.present[1].rect.right = 1920 + c.secondWidth;
    TrackLayoutConfirmation confirmation;
    confirmation.current = asked;
    confirmation.changeRequest = start;
    setJsonNumber(confirmation.changeRequest, "bitrate", 20000000);
    confirmation.fallbackRequest = start;
    EXPECT_EQ(confirmTrackLayout(confirmation, *c.confirming, w.access()), c.confirmed);
    EXPECT_EQ(jsonNumber(&jsonMember(&confirmation.request, "bitrate"), 0), c.bitrate);
    EXPECT_EQ(initialSourceTrackResize(confirmation.request).tracks, c.confirming->tracks);
    EXPECT_EQ(confirmation.state.has_value(), c.confirmed);
    EXPECT_EQ(confirmation.plan.has_value(), c.confirmed);
  }
}

}  // namespace
}  // namespace host
