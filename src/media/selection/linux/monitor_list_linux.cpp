// The simulated machine's monitors and display devices: the GDI view of machine/displays.json
// (one monitor per active display path), each monitor one display device, in path order, so the
// capture follows every topology change.
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/text/text.h"
#include "media/selection/monitor_list.h"

namespace host {

MonitorEnumerationAccess linuxMonitorEnumerationAccess() {
  MonitorEnumerationAccess access;
  access.enumMonitors = [](const std::function<bool(const std::optional<MonitorInfoRecord>&)>& each) {
    std::vector<SimulatedMonitor> monitors;
    try {
      monitors = simulatedGdiMonitors(readSimulatedDisplays());
    } catch (const std::exception&) {
      return false;
    }
    for (const SimulatedMonitor& m : monitors) {
      const MonitorInfoRecord info{toWide(m.name), capture::PixelRect{m.left, m.top, m.left + m.width, m.top + m.height},
                                   m.primary};
      if (!each(info)) break;
    }
    return true;
  };
  access.displayDevice = [](std::uint32_t index) -> std::optional<DisplayDeviceRecord> {
    try {
      const std::vector<SimulatedMonitor> monitors = simulatedGdiMonitors(readSimulatedDisplays());
      if (index >= monitors.size()) return std::nullopt;
      const SimulatedMonitor& m = monitors[index];
      return DisplayDeviceRecord{toWide(m.name), toWide(m.deviceId), toWide(m.deviceKey)};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  access.displayModeRect = [](const std::u16string& name) -> std::optional<capture::PixelRect> {
    try {
      for (const SimulatedMonitor& m : simulatedGdiMonitors(readSimulatedDisplays())) {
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
