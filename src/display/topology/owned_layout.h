// Where the owned outputs go for a tracks resize: the requested track rectangles keep their
// arrangement and move as one block, so that the owned output anchoring the desktop stays where
// the baseline has it, without overlapping a foreign monitor.
#pragma once

#include <span>
#include <vector>

#include "display/topology/resize_requests.h"
#include "display/topology/topology_plan_records.h"

namespace host {

struct NativeOwnedLayout {
    std::vector<NativeDisplayTarget> targets;   // the baseline's, resized to their tracks
    std::vector<NativeOutputPlacement> layout;  // one per track, in target order: an exact layout
};

// Throws "native_track_viewport_invalid", "native_topology_mode_invalid" and what
// validateTopologyBaseline throws.
NativeOwnedLayout validateOwnedLayout(const NativeTopologyBaseline& baseline, std::span<const NativeTrack> tracks);

}  // namespace host
