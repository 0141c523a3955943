// Display states the tests of several layers build alike.
#pragma once

#include <cstdint>

#include "foundation/diagnostics/display_state.h"

namespace host {

// The host's two owned monitors side by side, as a tracks session shows them: "0" of the given
// size at the origin and primary, "1" of 1920x1080 to its right.
inline DisplayState twoOwnedMonitorsShown(std::uint32_t firstWidth, std::uint32_t firstHeight) {
    DisplayState d;
    d.installed = d.deviceReady = d.activeDisplay = d.owned = d.viewportProvisioning = 1;
    d.width = firstWidth + 1920;
    d.height = 1080;
    d.displayDeviceName = "\\\\.\\DISPLAY2";
    d.monitors = {{"0", "\\\\.\\DISPLAY2", 0, 0, firstWidth, firstHeight, true},
                  {"1", "\\\\.\\DISPLAY3", static_cast<std::int32_t>(firstWidth), 0, 1920, 1080, false}};
    return d;
}

}  // namespace host
