// libFuzzer target for a tracks session's start as the worker plans its sources from it (JSON
// from the client): two owned monitors, 2560 x 1440 at (0,0) and 1280 x 720 at (2560,0), or only
// the first when the first byte is odd. A start is refused only with a runtime_error; a plan
// holds one or two tracks in id order, each of its monitor's size, no larger once scaled, at the
// start's frame rate, with shares of the start's bitrate that add up to no more than it, and a
// capture area that holds every track's.
// Fuzz sources: track_source_plan.cpp display_readiness.cpp owned_monitor_selection.cpp
// Fuzz sources: capture_selection.cpp session_start_rules.cpp stream_size.cpp initial_layout.cpp
// Fuzz sources: v2_session_changes.cpp encode_scale.cpp stream_pacing.cpp track_gate.cpp json.cpp text.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=20000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "stream/tracks/track_source_plan.h"

namespace {

using namespace host;

bool holds(const capture::PixelRect& outer, const capture::PixelRect& inner) {
  return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right && outer.bottom >= inner.bottom;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  DisplayState state;
  state.installed = state.deviceReady = state.activeDisplay = state.owned = 1;
  state.width = 2560;
  state.height = 1440;
  state.displayDeviceName = "\\\\.\\DISPLAY3";
  state.monitors = {DisplayMonitor{"0", "\\\\.\\DISPLAY3", 0, 0, 2560, 1440, true}};
  std::vector<CaptureMonitor> present = {CaptureMonitor{u"\\\\.\\DISPLAY3", u"ID3|key3", {0, 0, 2560, 1440}, true}};
  if (data[0] % 2 == 0) {
    state.monitors.push_back(DisplayMonitor{"1", "\\\\.\\DISPLAY4", 2560, 0, 1280, 720, false});
    present.push_back(CaptureMonitor{u"\\\\.\\DISPLAY4", u"ID4|key4", {2560, 0, 3840, 720}, false});
  }
  Json start;
  try {
    start = parseControlJson(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  } catch (const std::runtime_error&) {
    return 0;
  }
  TrackSourcePlan plan;
  try {
    plan = parseTrackSourcePlan(start, state, present, 1000000000);
  } catch (const std::runtime_error&) {
    return 0;
  }
  if (plan.tracks.empty() || plan.tracks.size() > 2 || (plan.fps != 30 && plan.fps != 60)) std::abort();
  if (plan.bitrate < 4000000 || plan.bitrate > 100000000) std::abort();
  std::int64_t shares = 0;
  for (std::size_t i = 0; i < plan.tracks.size(); ++i) {
    const PlannedTrack& t = plan.tracks[i];
    const TrackGeometry& g = t.geometry;
    if (g.id > 1 || (i > 0 && plan.tracks[i - 1].geometry.id >= g.id)) std::abort();
    const DisplayMonitor& monitor = state.monitors.at(g.id);
    if (g.sourceWidth != monitor.width || g.sourceHeight != monitor.height || g.left != monitor.left ||
        g.top != monitor.top || g.width == 0 || g.height == 0 || g.width > g.sourceWidth || g.height > g.sourceHeight)
      std::abort();
    if (t.bitrate <= 0) std::abort();
    shares += t.bitrate;
    if (!holds(plan.captureArea, t.selection.area)) std::abort();
  }
  if (shares > plan.bitrate) std::abort();
  if (!plan.trackLayout(true).isValid()) std::abort();
  return 0;
}
