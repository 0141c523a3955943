// The worker's change of the number of owned monitors: checked, recorded as a baseline, agreed
// with the service (prepare, commit), applied and verified, and rolled back to the baseline
// when anything fails after the service prepared it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "display/journals/recovery_scope.h"
#include "display/topology/topology_access.h"
#include "display/topology/topology_plan_records.h"
#include "display/virtual/exchange/display_operation.h"
#include "display/virtual/worker/native_change_request.h"
#include "display/virtual/worker/stream_resize_budget.h"
#include "foundation/diagnostics/display_state.h"
#include "media/selection/capture_selection.h"

namespace host {

struct NativeWorkerCountAccess {
    std::function<bool()> alive;
    std::function<DisplayState()> displayState;
    std::function<std::vector<CaptureMonitor>()> monitors;
    std::function<Json()> nativeState;
    NativeTopologyAccess topology;
    std::function<NativeRecoveryScope(const NativeTopologyBaseline& baseline)> recoveryScope;
    std::function<NativeWorkerViewportReply(const std::string& type, const std::string& leaseKey, bool windowsVerified,
                                            const std::string& baselineText, const StreamResizeBudget& budget)>
        request;
};

struct NativeWorkerCountResult {
    bool ok = false;
    bool rollbackAttempted = false;
    bool restored = false;
    DisplayState display;
    std::string reason = "display_configuration_failed";
    std::uint32_t nativeStage = 0;  // the step that failed (1..7)
    std::uint32_t nativeError = 0;  // a Windows error of that step
};

inline constexpr std::int64_t kNativeRollbackReserveMs = 10000;
inline constexpr std::uint32_t kNativeApplyLimitMs = 8000;

// Never throws.
NativeWorkerCountResult applyNativeWorkerCount(const NativeCountRequest& request, NativeWorkerCountAccess access,
                                               const StreamResizeBudget& budget);

}  // namespace host
