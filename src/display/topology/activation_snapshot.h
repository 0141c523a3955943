// The one snapshot an activation can trust: three snapshots taken in a row must agree; the
// result is the first one's compact active topology plus the inactive paths the second offers.
// Bad mode references carry a NativeCcdIssue (stage = phase x 10 + mode kind).
#pragma once

#include "display/topology/ccd/ccd_records.h"

namespace host {

// Throws "native_topology_plan_invalid", "native_topology_changed", "native_topology_mode_invalid"
// or NativeActivationCcdError.
NativeCcdData stableActivationCcd(const NativeCcdData& first, const NativeCcdData& second, const NativeCcdData& third);
void validateActivationSnapshot(const NativeCcdData& snapshot, std::uint32_t phase);

}  // namespace host
