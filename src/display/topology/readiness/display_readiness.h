// Whether the host's own virtual display is ready to stream from, and which display sizes the
// host accepts at all.
#pragma once

#include <cstdint>

#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

// True when the virtual display is installed, its device ready, active and owned by the host,
// nothing is pending (recovery, configuration, reboot), no foreign display device is present,
// it is at least 320 x 180 and at most 0x1FFFFFFF x 0x7FFFFFFF, its device name is a \\.\DISPLAY
// name and a monitor is listed.
bool virtualDisplayReady(const DisplayState& state);

// Both sides even, at least 320 x 180, width <= 0x1FFFFFFF, height <= 0x7FFFFFFF and at most
// 2 863 311 530 pixels.
bool validDisplaySize(std::uint32_t width, std::uint32_t height);

// A viewport may be tried on this display: the native provider is on, its configuration names
// "libvirtualdisplay-1.6.4" with "enabled" and "viewportTrialEnabled" true, and the state is a
// ready virtual display outside a remote session.
bool allowsViewportTrial(const DisplayState& state, const Json& config, bool nativeEnabled);

}  // namespace host
