#include "stream/tracks/track_source_plan.h"

#include <algorithm>
#include <stdexcept>

#include "display/topology/readiness/display_readiness.h"
#include "display/topology/owned_monitor_selection.h"
#include "display/v2/v2_session_changes.h"
#include "foundation/text/text.h"
#include "stream/session/initial_layout.h"
#include "stream/session/session_start_rules.h"
#include "stream/session/stream_size.h"

namespace host {

namespace {

[[noreturn]] void fail(const char* reason) { throw std::runtime_error(reason); }

bool wholeIn(const Json& object, std::string_view key, double low, double high, double& out) {
  const Json& v = jsonMember(&object, key);
  if (!v.isNumber()) return false;
  out = std::get<double>(v);
  return isWholeNumberInRange(out, low, high);
}

bool isRequestIdText(const std::string& text) {
  if (text.empty() || text.size() > 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

constexpr double kInt32Min = -2147483648.0;
constexpr double kInt32Max = 2147483647.0;

}  // namespace

std::vector<std::int32_t> splitTrackBitrate(std::int32_t total, const std::vector<std::uint64_t>& areas) {
  std::vector<std::int32_t> result;
  std::int64_t remaining = total;
  std::uint64_t remainingArea = 0;
  for (std::uint64_t a : areas) remainingArea += a;
  for (std::size_t i = 0; i < areas.size(); ++i) {
    std::int64_t share = remaining;
    if (i + 1 < areas.size()) {
      share = remainingArea == 0 ? 0
                                 : static_cast<std::int64_t>(static_cast<unsigned __int128>(remaining) * areas[i] /
                                                             remainingArea);
      if (share < 500000) share = 500000;
      if (share > remaining - 500000) share = remaining - 500000;
    }
    result.push_back(static_cast<std::int32_t>(share));
    remaining -= share;
    remainingArea -= areas[i];
  }
  return result;
}

TrackLayout TrackSourcePlan::trackLayout(bool includeAudio) const {
  TrackLayout layout;
  layout.topologyEpoch = topologyEpoch;
  layout.audio = includeAudio && audio;
  layout.audioOpus = layout.audio && opus;
  for (const PlannedTrack& t : tracks) layout.tracks.push_back(t.geometry);
  return layout;
}

TrackSourcePlan parseTrackSourcePlan(const Json& start, const DisplayState& state,
                                     const std::vector<CaptureMonitor>& monitors, std::int64_t nowNs) {
  if (!isUuidString(jsonString(&jsonMember(&start, "sessionId"))) ||
      jsonString(&jsonMember(&start, "mediaProtocol")) != "tracks-v1" ||
      jsonString(&jsonMember(&start, "mode")) != "stream" || jsonHasMember(start, "resizeProtocol") ||
      !virtualDisplayReady(state))
    fail("virtual_display_required");

  TrackSourcePlan plan;
  plan.sessionId = jsonString(&jsonMember(&start, "sessionId"));
  double number = 0;
  if (!wholeIn(start, "topologyEpoch", 1, 4294967295.0, number)) fail("invalid_track_request");
  plan.topologyEpoch = static_cast<std::uint32_t>(number);

  plan.requestId = jsonString(&jsonMember(&start, "requestId"));
  plan.resizeId = jsonString(&jsonMember(&start, "resizeId"));
  if ((!plan.requestId.empty() || !plan.resizeId.empty()) &&
      (!isUuidString(plan.resizeId) || !isRequestIdText(plan.requestId)))
    fail("invalid_track_request");

  if (!wholeIn(start, "fps", 30, 60, number) || (number != 30 && number != 60)) fail("invalid_track_request");
  plan.fps = static_cast<std::uint32_t>(number);
  if (!wholeIn(start, "bitrate", 4000000, 100000000, number)) fail("invalid_track_request");
  plan.bitrate = static_cast<std::int32_t>(number);
  if (!jsonMember(&start, "audio").isBool()) fail("invalid_track_request");
  plan.audio = std::get<bool>(jsonMember(&start, "audio"));
  plan.opus = requestsOpusAudio(start);

  const bool v2 = jsonString(&jsonMember(&start, "streamSizeProtocol")) == "stream-size-v2";
  std::optional<DecoderLimits> limits = parseSessionDecoderLimits(start);
  if (!v2) limits.reset();

  double maxWidth = 0, maxHeight = 0;
  if (!wholeIn(start, "maxWidth", v2 ? 16 : 320, v2 ? 536870911 : 3840, maxWidth) ||
      !wholeIn(start, "maxHeight", v2 ? 16 : 180, v2 ? 536870911 : 2160, maxHeight))
    fail("invalid_track_request");

  const Json& tracks = jsonMember(&start, "tracks");
  if (!tracks.isArray()) fail("invalid_track_request");
  const JsonArray& list = std::get<JsonArray>(tracks);
  if (list.empty() || list.size() > 2) fail("invalid_track_request");

  bool used[2] = {false, false};
  std::optional<std::pair<std::int64_t, std::int64_t>> offset;
  std::uint64_t areaSum = 0;
  for (const Json& element : list) {
    if (!element.isObject()) fail("invalid_track_request");
    const JsonObject& object = std::get<JsonObject>(element);
    static constexpr const char* kMembers[] = {"id", "width", "height", "x", "y", "epoch"};
    if (object.size() != 6) fail("invalid_track_request");
    for (const char* name : kMembers) {
      if (!object.count(name)) fail("invalid_track_request");
    }
    const std::string id = jsonString(&jsonMember(&element, "id"));
    if (!jsonMember(&element, "id").isString() || (id != "0" && id != "1")) fail("invalid_track_request");
    const std::uint8_t trackId = static_cast<std::uint8_t>(id[0] - '0');
    if (used[trackId]) fail("invalid_track_request");
    used[trackId] = true;

    double width = 0, height = 0, epoch = 0, x = 0, y = 0;
    if (!wholeIn(element, "width", 320, v2 ? 536870911 : maxWidth, width) ||
        !wholeIn(element, "height", 180, v2 ? 536870911 : maxHeight, height))
      fail("invalid_track_request");
    const auto w = static_cast<std::uint64_t>(width), h = static_cast<std::uint64_t>(height);
    if (w % 2 != 0 || h % 2 != 0 || w > 536870911 || h > 2147483647 || w * h > 2863311530ull)
      fail("invalid_track_request");
    if (!wholeIn(element, "epoch", 1, 4294967295.0, epoch)) fail("invalid_track_request");
    if (!wholeIn(element, "x", kInt32Min, kInt32Max, x) || !wholeIn(element, "y", kInt32Min, kInt32Max, y) ||
        x + width > kInt32Max || y + height > kInt32Max)
      fail("invalid_track_request");

    const auto monitor = std::find_if(state.monitors.begin(), state.monitors.end(),
                                      [&](const DisplayMonitor& m) { return m.id == id; });
    if (monitor == state.monitors.end()) fail("monitor_not_available");
    if (monitor->width != w || monitor->height != h) fail("track_viewport_not_applied");
    const std::pair<std::int64_t, std::int64_t> d{std::int64_t{monitor->left} - static_cast<std::int64_t>(x),
                                                  std::int64_t{monitor->top} - static_cast<std::int64_t>(y)};
    if (offset && *offset != d) fail("track_viewport_not_applied");
    offset = d;

    PlannedTrack track;
    track.selection = selectOwnedMonitors(state, id, monitors);
    TrackGeometry& g = track.geometry;
    g.id = trackId;
    g.epoch = static_cast<std::uint32_t>(epoch);
    g.width = g.sourceWidth = static_cast<std::uint32_t>(w);
    g.height = g.sourceHeight = static_cast<std::uint32_t>(h);
    g.left = monitor->left;
    g.top = monitor->top;
    g.primary = monitor->primary;
    if (limits) {
      EncodeScaleInputs inputs;
      inputs.captureWidth = static_cast<std::int32_t>(w);
      inputs.captureHeight = static_cast<std::int32_t>(h);
      inputs.fps = static_cast<std::int32_t>(plan.fps);
      inputs.width = static_cast<std::int32_t>(w);
      inputs.height = static_cast<std::int32_t>(h);
      inputs.maxWidth = limits->maxWidth;
      inputs.maxHeight = limits->maxHeight;
      inputs.maxPixels = limits->maxPixels;
      inputs.maxPixelRate = limits->maxPixelRate;
      track.scaleState.emplace(inputs, EncodeScaleMemory{}, nowNs);
      g.width = static_cast<std::uint32_t>(track.scaleState->encodeWidth());
      g.height = static_cast<std::uint32_t>(track.scaleState->encodeHeight());
    }
    areaSum += w * h;
    plan.tracks.push_back(std::move(track));
  }
  std::sort(plan.tracks.begin(), plan.tracks.end(),
            [](const PlannedTrack& a, const PlannedTrack& b) { return a.geometry.id < b.geometry.id; });

  const std::string monitor = jsonString(&jsonMember(&start, "monitor"));
  const std::string expected =
      plan.tracks.size() == 2 ? std::string("all") : std::string(1, static_cast<char>('0' + plan.tracks[0].geometry.id));
  if (monitor != expected) fail("invalid_track_request");
  if (!v2 && areaSum > 8294400) fail("invalid_track_request");
  if (!plan.trackLayout(false).isValid()) fail("invalid_track_request");

  std::vector<std::uint64_t> areas;
  for (const PlannedTrack& t : plan.tracks) areas.push_back(std::uint64_t{t.geometry.sourceWidth} * t.geometry.sourceHeight);
  const std::vector<std::int32_t> shares = splitTrackBitrate(plan.bitrate, areas);
  for (std::size_t i = 0; i < plan.tracks.size(); ++i) plan.tracks[i].bitrate = shares[i];

  plan.captureArea = plan.tracks[0].selection.area;
  for (const PlannedTrack& t : plan.tracks) {
    plan.captureArea.left = std::min(plan.captureArea.left, t.selection.area.left);
    plan.captureArea.top = std::min(plan.captureArea.top, t.selection.area.top);
    plan.captureArea.right = std::max(plan.captureArea.right, t.selection.area.right);
    plan.captureArea.bottom = std::max(plan.captureArea.bottom, t.selection.area.bottom);
  }
  return plan;
}

std::optional<DisplayState> awaitTrackLayout(const Json& tracksRequest, const NativeTrackResize& expected,
                                             std::optional<TrackSourcePlan>& plan, const TrackLayoutWaitAccess& access) {
    plan.reset();
    if (!access.displayState || !access.tickMs || !access.sleepMs) return std::nullopt;
    const std::uint64_t deadline = access.tickMs() + kTrackLayoutWaitMs;
    for (;;) {
        try {
            DisplayState state = access.displayState();
            if (satisfiesTracks(state, expected, true)) {
                const std::vector<CaptureMonitor> monitors =
                    access.monitors ? access.monitors() : std::vector<CaptureMonitor>{};
                plan = parseTrackSourcePlan(tracksRequest, state, monitors, access.steadyNs ? access.steadyNs() : 0);
                state.clipboardSupported = access.clipboardWindow && access.clipboardWindow() ? 1 : 0;
                return state;
            }
        } catch (...) {
            // A state or plan that cannot be read now may be readable on the next look.
            plan.reset();
        }
        if (access.tickMs() >= deadline) return std::nullopt;
        access.sleepMs(kTrackLayoutPollMs);
    }
}

bool confirmTrackLayout(TrackLayoutConfirmation& confirmation, const NativeTrackResize& confirming,
                        const TrackLayoutWaitAccess& access) {
    confirmation.plan.reset();
    confirmation.state.reset();
    try {
        const bool asked = confirming == confirmation.current;
        confirmation.request =
            mergeTrackResizeRequest(asked ? confirmation.changeRequest : confirmation.fallbackRequest, confirming);
    } catch (...) {
        return false;
    }
    confirmation.state = awaitTrackLayout(confirmation.request, confirming, confirmation.plan, access);
    return confirmation.state.has_value() && confirmation.plan.has_value();
}

}  // namespace host
