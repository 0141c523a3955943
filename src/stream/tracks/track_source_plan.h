// What a tracks session streams: from its "session.start", the worker's display state and the
// present monitors, the checked plan of one or two tracks (each an owned virtual monitor with
// its geometry, its capture selection and its share of the bitrate). The plan only admits owned
// monitors that already have the requested sizes and layout; it never changes the display.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"
#include "display/topology/resize_requests.h"
#include "media/selection/capture_selection.h"
#include "stream/rate/encode_scale.h"
#include "stream/tracks/track_gate.h"

namespace host {

struct PlannedTrack {
  TrackGeometry geometry;
  CaptureSelection selection;  // the owned monitor the track captures
  std::int32_t bitrate = 0;
  // Present only when the client's decoder limits apply; the geometry's size is then its choice.
  std::optional<EncodeScaleController> scaleState;
};

// One track's entry of the plan as the capture side takes it.
using OwnedTrackSource = PlannedTrack;

struct TrackSourcePlan {
  std::string sessionId;
  std::string requestId;
  std::string resizeId;
  std::uint32_t topologyEpoch = 0;
  std::uint32_t fps = 0;
  std::int32_t bitrate = 0;
  bool audio = false;
  bool opus = false;
  std::vector<PlannedTrack> tracks;  // ordered by id
  capture::PixelRect captureArea;    // union of the tracks' capture areas

  // Audio flags only when asked for and the plan has audio.
  TrackLayout trackLayout(bool includeAudio) const;
};

// Throws std::runtime_error "virtual_display_required", "invalid_track_request",
// "monitor_not_available", "track_viewport_not_applied", the decoder limits' and the owned
// monitor selection's texts. nowNs: the steady clock, for the encode scale state.
TrackSourcePlan parseTrackSourcePlan(const Json& sessionStart, const DisplayState& state,
                                     const std::vector<CaptureMonitor>& monitors, std::int64_t nowNs = 0);

// What the wait for a track layout reads: the local display state, the desktop's monitors, the
// clipboard window probe, the machine tick (GetTickCount64) and a sleep.
struct TrackLayoutWaitAccess {
    std::function<DisplayState()> displayState;
    std::function<std::vector<CaptureMonitor>()> monitors;
    std::function<bool()> clipboardWindow;
    std::function<std::uint64_t()> tickMs;
    std::function<void(std::uint32_t ms)> sleepMs;
    std::function<std::int64_t()> steadyNs;  // for the plan's encode scale state; empty: 0
};
inline constexpr std::uint64_t kTrackLayoutWaitMs = 2500;
inline constexpr std::uint32_t kTrackLayoutPollMs = 50;

// Waits up to 2500 ms for the console to show exactly the expected tracks (monitor "0" primary
// at 0,0, the others placed as the tracks are placed relative to the first one). Shown: the plan
// of the request is in `plan` and the state is returned with its clipboard flag probed afresh.
// Otherwise nothing, and `plan` is empty. Never throws.
std::optional<DisplayState> awaitTrackLayout(const Json& tracksRequest, const NativeTrackResize& expected,
                                             std::optional<TrackSourcePlan>& plan, const TrackLayoutWaitAccess& access);

// The confirmation a tracks change waits on: the two requests its handler holds (the one for the
// change it asked for, and the one a restore of the earlier tracks falls back to), and what the
// last confirmation saw.
struct TrackLayoutConfirmation {
    NativeTrackResize current;  // the change the handler asked for
    Json changeRequest;         // merged with `current` when that is confirmed
    Json fallbackRequest;       // merged with any other resize
    Json request;               // the merged request of the last confirmation
    std::optional<TrackSourcePlan> plan;
    std::optional<DisplayState> state;
};

// Confirms that `confirming` is shown: merges it into the matching request, keeps that as the
// request, and waits for its layout. True only when both a state and a plan were obtained.
bool confirmTrackLayout(TrackLayoutConfirmation& confirmation, const NativeTrackResize& confirming,
                        const TrackLayoutWaitAccess& access);

// The bitrate of each track, in order, for the tracks' source areas: proportional to the area,
// never below 500 000 for any but the last track, and the last always keeps at least 500 000.
std::vector<std::int32_t> splitTrackBitrate(std::int32_t total, const std::vector<std::uint64_t>& areas);

}  // namespace host
