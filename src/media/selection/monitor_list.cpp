#include "media/selection/monitor_list.h"

#include <stdexcept>

#include "foundation/text/text.h"

namespace host {

bool enumCaptureMonitor(const std::optional<MonitorInfoRecord>& info, const MonitorEnumerationAccess& access,
                        std::vector<CaptureMonitor>& monitors) {
  if (!info) return false;
  for (std::uint32_t index = 0; index < 64; ++index) {
    const std::optional<DisplayDeviceRecord> device = access.displayDevice(index);
    if (!device) break;
    if (!equalsIgnoringAsciiCase(device->deviceName, info->deviceName)) continue;
    std::u16string identity = device->deviceId + u"|" + device->deviceKey;
    if (identity == u"|") return false;
    monitors.push_back(CaptureMonitor{info->deviceName, std::move(identity), info->rect, info->primary});
    return true;
  }
  return false;
}

std::vector<CaptureMonitor> listCaptureMonitors(const MonitorEnumerationAccess& access) {
  std::vector<CaptureMonitor> monitors;
  bool failed = false;
  const bool enumerated = access.enumMonitors([&](const std::optional<MonitorInfoRecord>& info) {
    if (enumCaptureMonitor(info, access, monitors)) return true;
    failed = true;
    return false;
  });
  if (!enumerated || failed || monitors.empty() || monitors.size() > 64) {
    throw std::runtime_error("Cannot validate the selected virtual monitor topology");
  }
  return monitors;
}

std::vector<CaptureMonitor> listCaptureMonitors() { return listCaptureMonitors(platformMonitorEnumerationAccess()); }

std::function<std::optional<capture::PixelRect>()> captureRectangleQuery(std::u16string deviceName,
                                                                          std::u16string identity,
                                                                          MonitorEnumerationAccess access) {
  return [deviceName = std::move(deviceName), identity = std::move(identity),
          access = std::move(access)]() -> std::optional<capture::PixelRect> {
    try {
      if (deviceName.empty()) return std::nullopt;
      const std::optional<capture::PixelRect> mode = access.displayModeRect(deviceName);
      if (!mode) return std::nullopt;
      return validateOwnedCaptureArea(deviceName, identity, listCaptureMonitors(access), *mode);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
}

}  // namespace host
