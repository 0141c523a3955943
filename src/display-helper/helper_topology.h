// How many of the owned adapter's two sources are on the desktop: "topology 1|2" attaches or
// detaches them (tested first, verified after, rolled back on failure) and "topology-status"
// checks that both arrangements could be applied without changing anything.
#pragma once

#include <string>
#include <vector>

#include "display-helper/helper_status.h"

namespace display_helper {

// What the owned sources must show: the active ones kept (primary first, then leftmost, then
// topmost), new ones at 1920 x 1080, 60 Hz right of everything, level with the primary.
std::vector<AttachedDisplay> planOwnedTopology(const std::vector<AttachedDisplay>& displays,
                                               const std::vector<std::u16string>& ownedNames, int count);

// The topology-applied or topology-supported object with its line end.
std::string applyOwnedTopology(const HelperSystem& system, int count, bool probeOnly);

// The "topology-test" self-test: the object of a passing run with its line end; throws the
// failing check's code.
std::string runTopologyTests(const HelperSystem& system);

// The "warp-test" object with its line end; throws "warp_unavailable".
std::string runWarpTest(const HelperSystem& system);

}  // namespace display_helper
