// The one operation through which owned virtual monitors change the Windows topology: within a
// bounded time it queries, plans, validates, checks nothing moved, applies and polls until
// Windows shows the plan; without a baseline an unverified change is rolled back. Topology
// failures come back as a reason code, not as exceptions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "display/topology/topology_access.h"
#include "display/topology/topology_plan.h"

namespace host {

struct NativeTopologyResult {
    bool ok = false;
    bool attempted = false;
    bool rollbackAttempted = false;
    bool rollbackSucceeded = false;
    bool recoveryRequired = false;
    std::string reason = "native_topology_failed";
    std::uint32_t systemError = 0;
    std::optional<NativeCcdIssue> diagnostic;
};

// timeoutMs above 10 000 counts as 10 000. Only an exception of the first `now` reaches the
// caller.
NativeTopologyResult applyNativeTopology(std::span<const NativeDisplayTarget> targets, NativeTopologyAccess access,
                                         std::uint32_t timeoutMs, std::span<const NativeOutputPlacement> placements,
                                         const NativeTopologyBaseline* baseline,
                                         std::span<const NativeOutputPlacement> exactLayout,
                                         NativeTopologyPlanner planner);

}  // namespace host
