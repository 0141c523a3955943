#include "display/virtual/viewport_reason.h"

#include "display/topology/display_readiness.h"

namespace host {

namespace {

// The code reported for a display failure. An activation still in progress is a pending
// change to the client; other codes are passed on and filtered by the reader's own list.
std::string displayFailureCode(const std::string& code) {
    if (code == "native_display_activation_pending") return "native_display_change_pending";
    return code;
}

}  // namespace

std::string viewportBlockingReason(const DisplayState& state, bool unlocked, bool desktopAvailable,
                                   bool consoleActive) {
    if (state.rebootRequired) return "reboot_required";
    if (!unlocked) return "no_interactive_session";
    if (!consoleActive) return "interactive_console_required";
    if (!state.error.empty()) return displayFailureCode(state.error);
    if (state.recoveryRequired) return "viewport_recovery_required";
    if (!virtualDisplayReady(state)) return "owned_virtual_display_not_ready";
    if (desktopAvailable) return state.viewportProvisioning ? "" : "viewport_support_unavailable";
    return "viewport_probe_pending";
}

}  // namespace host
