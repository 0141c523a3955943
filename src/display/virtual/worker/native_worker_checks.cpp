#include "display/virtual/worker/native_worker_checks.h"

#include <algorithm>
#include <exception>

#include "display/topology/owned_monitor_selection.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/text/text.h"

namespace host {

std::vector<ForeignMonitor> foreignMonitorSet(const std::vector<CaptureMonitor>& monitors, const DisplayState& state) {
    std::vector<ForeignMonitor> set;
    for (const CaptureMonitor& m : monitors) {
        const std::string name = toUtf8(m.name);
        const bool owned = std::any_of(state.monitors.begin(), state.monitors.end(),
                                       [&](const DisplayMonitor& d) { return d.displayDeviceName == name; });
        if (!owned) set.emplace_back(m.identity, m.rect.left, m.rect.top, m.rect.right, m.rect.bottom, m.primary);
    }
    std::sort(set.begin(), set.end());
    return set;
}

bool selectsOneOwnedMonitor(const DisplayState& state, const std::string& id, const std::vector<CaptureMonitor>& monitors) {
    try {
        return selectOwnedMonitors(state, id, monitors).monitors.size() == 1;
    } catch (const std::exception&) {
        return false;
    }
}

bool sameTargetSizes(const std::vector<NativeDisplayTarget>& a, const std::vector<NativeDisplayTarget>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].id != b[i].id || a[i].width != b[i].width || a[i].height != b[i].height) return false;
    return true;
}

bool nativeReplyAgreed(const NativeWorkerViewportReply& r, bool pending) {
    return r.answered && r.accepted && r.pending == pending && !r.recoveryRequired;
}

bool nativeLeaseHeld(const Json& snapshot, const std::string& leaseKey, bool pending) {
    try {
        const Json& flag = jsonMember(&snapshot, "configurationPending");
        return nativeDisplayStateSignature(snapshot) == leaseKey && flag.isBool() && std::get<bool>(flag) == pending;
    } catch (...) {
        return false;
    }
}

void markNativeChangeUnrestored(DisplayState& d) {
    d.activeDisplay = 0;
    d.viewportProvisioning = 0;
    d.recoveryRequired = 1;
    d.monitorControlSupported = 0;
    d.configurationPending = 1;
    d.error = "native_topology_recovery_required";
}

}  // namespace host
