// Why a viewport cannot be streamed from the console display right now, as one reason code.
#pragma once

#include <string>

#include "display/topology/display_state.h"

namespace host {

// The first reason that blocks a viewport, in this order: reboot pending, session locked, not
// the console, the display's own failure code, recovery pending, the virtual display not
// ready; then, with the desktop available, "" when viewports can be provisioned (else
// "viewport_support_unavailable"), and without it "viewport_probe_pending".
std::string viewportBlockingReason(const DisplayState& state, bool unlocked, bool desktopAvailable,
                                   bool consoleActive);

}  // namespace host
