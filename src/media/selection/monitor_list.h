// The present desktop monitors as the capture checks them: each monitor Windows enumerates,
// with the display device whose name it carries (its adapter identity), so that a selection of
// owned monitors can be validated against the desktop of this moment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/selection/capture_selection.h"

namespace host {

// What GetMonitorInfoW (MONITORINFOEXW) reports of one monitor.
struct MonitorInfoRecord {
  std::u16string deviceName;
  capture::PixelRect rect;  // rcMonitor
  bool primary = false;     // MONITORINFOF_PRIMARY
};

// What EnumDisplayDevicesW reports of one display device.
struct DisplayDeviceRecord {
  std::u16string deviceName;
  std::u16string deviceId;
  std::u16string deviceKey;
};

struct MonitorEnumerationAccess {
  // EnumDisplayMonitors over the whole virtual screen: the callback gets each monitor's info (or
  // nothing when GetMonitorInfoW failed) and answers false to stop. False when the enumeration
  // itself failed.
  std::function<bool(const std::function<bool(const std::optional<MonitorInfoRecord>&)>&)> enumMonitors;
  // EnumDisplayDevicesW(null, index, 0); nothing past the last device.
  std::function<std::optional<DisplayDeviceRecord>(std::uint32_t index)> displayDevice;
  // EnumDisplaySettingsExW(name, ENUM_CURRENT_SETTINGS): position and size; nothing for an
  // empty name or a failure.
  std::function<std::optional<capture::PixelRect>(const std::u16string& deviceName)> displayModeRect;
};

MonitorEnumerationAccess platformMonitorEnumerationAccess();
MonitorEnumerationAccess windowsMonitorEnumerationAccess();
MonitorEnumerationAccess linuxMonitorEnumerationAccess();

// One monitor of the enumeration: appends it with the display device among the first 64 whose
// name equals the monitor's (without regard to case). False (enumeration failed, stop) when the
// monitor info is missing, no device matches, or the identity is empty or only "|".
bool enumCaptureMonitor(const std::optional<MonitorInfoRecord>& info, const MonitorEnumerationAccess& access,
                        std::vector<CaptureMonitor>& monitors);

// Throws std::runtime_error "Cannot validate the selected virtual monitor topology" when the
// enumeration fails, was marked failed, found no monitor or more than 64.
std::vector<CaptureMonitor> listCaptureMonitors(const MonitorEnumerationAccess& access);
std::vector<CaptureMonitor> listCaptureMonitors();

// The stream's capture rectangle query for its display: the display's current mode rectangle,
// validated against the present monitors; nothing on any failure.
std::function<std::optional<capture::PixelRect>()> captureRectangleQuery(std::u16string deviceName,
                                                                          std::u16string identity,
                                                                          MonitorEnumerationAccess access);

}  // namespace host
