// What a tracks session streams: from its "session.start", the worker's display state and the
// present monitors, the checked plan of one or two tracks (each an owned virtual monitor with
// its geometry, its capture selection and its share of the bitrate). The plan only admits owned
// monitors that already have the requested sizes and layout; it never changes the display.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"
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

// The bitrate of each track, in order, for the tracks' source areas: proportional to the area,
// never below 500 000 for any but the last track, and the last always keeps at least 500 000.
std::vector<std::int32_t> splitTrackBitrate(std::int32_t total, const std::vector<std::uint64_t>& areas);

}  // namespace host
