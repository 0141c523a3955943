#include "display/virtual/stream_profile/profile_viewport_result.h"

namespace host {

void completeProfileViewport(NativeStreamProfileWorker& profile, WorkerViewportResult& result,
                             const StreamResize& request, bool driverChangePossible) {
    const bool changeMayHaveApplied = driverChangePossible || result.ok;
    bool settled = false;
    try {
        settled = profile.completeViewport(request, changeMayHaveApplied);
    } catch (...) {
    }
    if (settled) return;
    if (result.ok) {
        result.reason = "viewport_recovery_required";
        result.nativeStage = 9;
        result.ok = false;
        result.display.activeDisplay = 0;
        result.display.viewportProvisioning = 0;
    }
    if (changeMayHaveApplied) {
        // As a failed native change marks itself.
        result.display.activeDisplay = 0;
        result.display.viewportProvisioning = 0;
        result.display.recoveryRequired = 1;
        if (!result.details.isObject()) result.details = JsonObject{};
        std::get<JsonObject>(result.details)["recoveryRequired"] = true;
        result.recoveryReason = "native_topology_recovery_required";
    } else {
        result.recoveryReason = "native_stream_profile_recovery_required";
    }
}

}  // namespace host
