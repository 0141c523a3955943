// The simulated machine's virtual display. With the native display provider on, its status as on
// Windows: the service's published state over the simulated machine's device tree, sessions and
// display world. Otherwise the monitors of the world's desktop (its GDI view) that carry a host
// monitor id are the host's virtual display, as the display helper reports it; any other monitor
// is a foreign display device.
#include "display/virtual/display_status.h"

#include <algorithm>

#include "display/virtual/native/native_display_service.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"

namespace host {

DisplayState displayStatus() {
    if (nativeDisplayModeEnabled()) return nativeDisplayStatus(nativeDisplayStatusAccess());
    std::vector<SimulatedMonitor> desktop;
    try {
        desktop = simulatedGdiMonitors(readSimulatedDisplays());
    } catch (const std::exception&) {
        return DisplayState{};
    }
    DisplayState state;
    for (const SimulatedMonitor& m : desktop) {
        if (m.hostMonitor.empty()) {
            ++state.foreignDeviceCount;
            continue;
        }
        DisplayMonitor monitor;
        monitor.id = m.hostMonitor;
        monitor.displayDeviceName = m.name;
        monitor.left = m.left;
        monitor.top = m.top;
        monitor.width = static_cast<std::uint32_t>(m.width);
        monitor.height = static_cast<std::uint32_t>(m.height);
        monitor.primary = m.primary;
        state.monitors.push_back(std::move(monitor));
    }
    if (state.monitors.empty()) return DisplayState{};  // the driver is not installed
    std::sort(state.monitors.begin(), state.monitors.end(),
              [](const DisplayMonitor& a, const DisplayMonitor& b) { return a.id < b.id; });
    state.installed = state.deviceReady = state.activeDisplay = state.owned = 1;
    const DisplayMonitor& first = state.monitors.front();
    state.displayDeviceName = first.displayDeviceName;
    state.left = first.left;
    state.top = first.top;
    state.width = first.width;
    state.height = first.height;
    return state;
}

}  // namespace host
