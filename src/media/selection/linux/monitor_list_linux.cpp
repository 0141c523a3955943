// The simulated machine's monitors and display devices: each monitor of machine/displays.json
// is one display device, in the file's order.
#include "foundation/platform/linux/simulated_displays.h"
#include "foundation/text/text.h"
#include "media/selection/monitor_list.h"

namespace host {

MonitorEnumerationAccess linuxMonitorEnumerationAccess() {
  MonitorEnumerationAccess access;
  access.enumMonitors = [](const std::function<bool(const std::optional<MonitorInfoRecord>&)>& each) {
    SimulatedDisplays displays;
    try {
      displays = readSimulatedDisplays();
    } catch (const std::exception&) {
      return false;
    }
    for (const SimulatedMonitor& m : displays.monitors) {
      const MonitorInfoRecord info{toWide(m.name), capture::PixelRect{m.left, m.top, m.left + m.width, m.top + m.height},
                                   m.primary};
      if (!each(info)) break;
    }
    return true;
  };
  access.displayDevice = [](std::uint32_t index) -> std::optional<DisplayDeviceRecord> {
    try {
      const SimulatedDisplays displays = readSimulatedDisplays();
      if (index >= displays.monitors.size()) return std::nullopt;
      const SimulatedMonitor& m = displays.monitors[index];
      return DisplayDeviceRecord{toWide(m.name), toWide(m.deviceId), toWide(m.deviceKey)};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  access.displayModeRect = [](const std::u16string& name) -> std::optional<capture::PixelRect> {
    try {
      for (const SimulatedMonitor& m : readSimulatedDisplays().monitors) {
        if (toWide(m.name) == name) return capture::PixelRect{m.left, m.top, m.left + m.width, m.top + m.height};
      }
    } catch (const std::exception&) {
    }
    return std::nullopt;
  };
  return access;
}

MonitorEnumerationAccess platformMonitorEnumerationAccess() { return linuxMonitorEnumerationAccess(); }

}  // namespace host
