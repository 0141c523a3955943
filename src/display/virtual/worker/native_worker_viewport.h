// A single-monitor stream's resize on the host's own virtual display: the stream resize, with
// the display state read and the viewport application replaced by a topology change agreed with
// the service (prepare, commit), held under the service's lease and verified before and after
// every step, and rolled back to the recorded baseline when anything fails after the prepare.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/journals/recovery_scope.h"
#include "display/topology/console_profile/console_identity.h"
#include "display/topology/topology_access.h"
#include "display/topology/topology_plan_records.h"
#include "display/virtual/worker/native_change_request.h"
#include "display/virtual/worker/stream_resize.h"

namespace host {

struct NativeWorkerViewportAccess {
    // The stream resize's own slots, in its order.
    std::function<DisplayState(std::uint32_t waitMs)> displayState;
    std::function<std::vector<CaptureMonitor>()> monitors;
    std::function<bool()> consoleReady;
    std::function<bool()> administrator;
    std::function<DisplayHelperOutput(const std::u16string& deviceName, int width, int height, std::uint32_t waitMs)>
        applyViewport;
    std::function<Json()> nativeState;
    NativeTopologyAccess topology;
    // One exchange of the viewport family, bound to this resize.
    std::function<NativeWorkerViewportReply(const std::string& type, const std::string& leaseKey, bool windowsVerified,
                                            const std::string& baselineText)>
        request;
    std::function<NativeRecoveryScope(const NativeTopologyBaseline& baseline)> recoveryScope;
    // Present while the session keeps a console stream profile.
    std::function<std::optional<NativeConsoleBinding>(const NativeTopologyBaseline& baseline)> consoleProfile;
    std::function<bool(const NativeConsoleBinding& binding)> consoleProfileMatches;
};

// Failure reasons of the viewport application, next to the topology reasons 1..22.
enum NativeViewportReason : std::uint32_t {
    kViewportChangeNotAllowed = 23,
    kViewportSizeDiffers = 24,
    kViewportLeaseUnreadable = 25,
    kViewportConfigurationPending = 26,
    kViewportStateUnreadable = 27,
    kViewportDisplayNotReady = 28,
    kViewportRemoteSession = 29,
    kViewportMonitorMissing = 30,
    kViewportSelectionNotSingle = 31,
    kViewportTargetsUnreadable = 32,
    kViewportTopologyUnverified = 33,
    kViewportConsoleBindingMissing = 34,
    kViewportLeaseCheckFailed = 35,
    kViewportScopeFailed = 36,
    kViewportBaselineTextFailed = 37,
    kViewportBudgetSpent = 38,
    kViewportUnrecordedFailure = 255,
};

// Never throws.
WorkerViewportResult applyNativeWorkerViewport(const Json& description, const StreamResize& resize,
                                               const std::string& monitorId, NativeWorkerViewportAccess access,
                                               const StreamResizeBudget& budget);

}  // namespace host
