#include "display/virtual/worker/native_activation.h"

#include <stdexcept>

#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/display_state_json.h"
#include "display/virtual/native/native_display_state.h"

namespace host {

namespace {

bool pendingTrue(const Json& snapshot) {
    const Json& value = jsonMember(&snapshot, "configurationPending");
    return value.isBool() && std::get<bool>(value);
}

void markNotReady(DisplayState& state, bool recovery, const char* error) {
    state.activeDisplay = 0;
    state.viewportProvisioning = 0;
    state.monitorControlSupported = 0;
    state.recoveryRequired = state.recoveryRequired || recovery;
    state.configurationPending = 1;
    state.error = error;
}

}  // namespace

NativeActivationOutcome activateNativeDisplay(const NativeBootstrapAccess& access) {
    NativeActivationOutcome outcome;
    try {
        outcome.state = access.displayState();
        const DisplayState& s = outcome.state;
        if (!access.nativeModeEnabled() || !access.consoleReady() || !s.installed || !s.deviceReady || !s.owned ||
            s.remoteSession || s.rebootRequired || s.recoveryRequired)
            return outcome;
    } catch (...) {
        return outcome;
    }
    try {
        const Json snapshot = access.nativeState();
        if (pendingTrue(snapshot)) return outcome;
        const std::string leaseKey = nativeDisplayStateSignature(snapshot);
        const std::vector<NativeDisplayTarget> targets = parseNativeDisplayTargets(snapshot);
        if (!access.consoleReady()) return outcome;
        outcome.attempted = true;
        outcome.diagnostic = NativeActivationDiagnostic{"native_topology_failed", 0, true, false, std::nullopt};
        const NativeTopologyResult result = access.applyTopology(targets, leaseKey);
        outcome.attempted = result.attempted;
        outcome.diagnostic = NativeActivationDiagnostic{result.reason, result.systemError, result.attempted, false,
                                                        result.diagnostic};
        outcome.state = access.displayState();
        if (result.ok && access.consoleReady() && outcome.state.activeDisplay &&
            outcome.state.error == "native_display_activation_pending") {
            const Json again = access.nativeState();
            if (!pendingTrue(again) && nativeDisplayStateSignature(again) == leaseKey) {
                outcome.state.configurationPending = 0;
                outcome.state.error.clear();
            }
        }
        const bool ready = access.consoleReady();
        const bool sameLease = nativeDisplayStateSignature(access.nativeState()) == leaseKey;
        if (result.ok) {
            if (ready && sameLease) {
                if (virtualDisplayReady(outcome.state))
                    outcome.diagnostic->windowsVerified = true;
                else
                    outcome.diagnostic->reason = "native_activation_observation_pending";
                return outcome;
            }
            outcome.diagnostic->reason = ready ? "native_activation_lease_changed" : "interactive_console_required";
        }
        markNotReady(outcome.state, result.recoveryRequired,
                     result.recoveryRequired ? "native_topology_recovery_required" : "native_topology_not_ready");
        return outcome;
    } catch (const std::exception& e) {
        if (!outcome.diagnostic) outcome.diagnostic = NativeActivationDiagnostic{};
        outcome.diagnostic->reason = isTopologyFailureReason(e.what()) ? e.what() : "native_topology_failed";
        outcome.diagnostic->attempted = outcome.attempted;
        outcome.diagnostic->windowsVerified = false;
    } catch (...) {
        outcome.diagnostic = NativeActivationDiagnostic{"native_topology_failed", 0, outcome.attempted, false, std::nullopt};
    }
    markNotReady(outcome.state, outcome.attempted, "native_topology_not_ready");
    return outcome;
}

std::string workerDisplayMessage(const DisplayState& state, bool desktopAvailable, bool privileged,
                                 std::pair<bool, bool> activationRequestedAttempted,
                                 const std::optional<NativeActivationDiagnostic>& diagnostic) {
    auto flag = [](bool b) { return b ? "true" : "false"; };
    std::string text = std::string("{\"type\":\"worker.display\",\"desktopAvailable\":") + flag(desktopAvailable) +
                       ",\"privileged\":" + flag(privileged);
    if (activationRequestedAttempted.first) {
        text += std::string(",\"nativeActivationAttempted\":") + flag(activationRequestedAttempted.second);
        if (diagnostic) text += ",\"nativeActivation\":" + nativeTopologyFailureJson(*diagnostic);
    }
    text += ",\"display\":" + displayStateJson(state) + "}";
    return text;
}

}  // namespace host
