// The worker's answer to the service's display questions: the display state as the worker sees
// it ("worker.probe"), and the activation that puts the native provider's leased monitors into
// the Windows topology ("worker.native.activate"), both answered with one "worker.display".
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "display/topology/topology_apply.h"
#include "display/topology/topology_verification.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

struct NativeBootstrapAccess {
    std::function<bool()> nativeModeEnabled;
    std::function<bool()> consoleReady;
    std::function<DisplayState()> displayState;
    std::function<Json()> nativeState;
    std::function<NativeTopologyResult(std::span<const NativeDisplayTarget> targets, const std::string& leaseKey)>
        applyTopology;
};

struct NativeActivationOutcome {
    DisplayState state;
    bool attempted = false;
    std::optional<NativeActivationDiagnostic> diagnostic;
};

// Never throws.
NativeActivationOutcome activateNativeDisplay(const NativeBootstrapAccess& access);

// The "worker.display" text; the activation members only when activation was requested.
std::string workerDisplayMessage(const DisplayState& state, bool desktopAvailable, bool privileged,
                                 std::pair<bool, bool> activationRequestedAttempted,
                                 const std::optional<NativeActivationDiagnostic>& diagnostic);

}  // namespace host
