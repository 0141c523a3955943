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

}  // namespace
}  // namespace host
