// Whether the host's own virtual display is ready to stream from.
#pragma once

#include "display/topology/display_state.h"

namespace host {

// True when the virtual display is installed, its device ready, active and owned by the host,
// nothing is pending (recovery, configuration, reboot), no foreign display device is present,
// it is at least 320 x 180, its device name is a \\.\DISPLAY name and a monitor is listed.
bool virtualDisplayReady(const DisplayState& state);

}  // namespace host
