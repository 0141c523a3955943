// The monitors and display devices as Windows enumerates them.
#include <windows.h>

#include "foundation/text/win32/wide_text.h"
#include "media/selection/monitor_list.h"

namespace host {
namespace {

struct Enumeration {
  const std::function<bool(const std::optional<MonitorInfoRecord>&)>* each;
  bool stopped = false;
};

BOOL CALLBACK enumerateMonitor(HMONITOR monitor, HDC, LPRECT, LPARAM data) {
  auto& e = *reinterpret_cast<Enumeration*>(data);
  MONITORINFOEXW info{};
  info.cbSize = sizeof(info);
  std::optional<MonitorInfoRecord> record;
  if (GetMonitorInfoW(monitor, &info)) {
    record = MonitorInfoRecord{fromWide(info.szDevice),
                               capture::PixelRect{info.rcMonitor.left, info.rcMonitor.top, info.rcMonitor.right,
                                                  info.rcMonitor.bottom},
                               (info.dwFlags & MONITORINFOF_PRIMARY) != 0};
  }
  if ((*e.each)(record)) return TRUE;
  e.stopped = true;
  return FALSE;
}

}  // namespace

MonitorEnumerationAccess windowsMonitorEnumerationAccess() {
  MonitorEnumerationAccess access;
  access.enumMonitors = [](const std::function<bool(const std::optional<MonitorInfoRecord>&)>& each) {
    Enumeration e{&each};
    // A stop asked for by the callback makes EnumDisplayMonitors answer FALSE; that is no failure.
    return EnumDisplayMonitors(nullptr, nullptr, enumerateMonitor, reinterpret_cast<LPARAM>(&e)) != FALSE || e.stopped;
  };
  access.displayDevice = [](std::uint32_t index) -> std::optional<DisplayDeviceRecord> {
    DISPLAY_DEVICEW device{};
    device.cb = sizeof(device);
    if (!EnumDisplayDevicesW(nullptr, index, &device, 0)) return std::nullopt;
    return DisplayDeviceRecord{fromWide(device.DeviceName), fromWide(device.DeviceID), fromWide(device.DeviceKey)};
  };
  access.displayModeRect = [](const std::u16string& name) -> std::optional<capture::PixelRect> {
    if (name.empty()) return std::nullopt;
    DEVMODEW mode{};
    mode.dmSize = sizeof(mode);
    if (!EnumDisplaySettingsExW(reinterpret_cast<const wchar_t*>(name.c_str()), ENUM_CURRENT_SETTINGS, &mode, 0)) {
      return std::nullopt;
    }
    return capture::PixelRect{mode.dmPosition.x, mode.dmPosition.y,
                              mode.dmPosition.x + static_cast<LONG>(mode.dmPelsWidth),
                              mode.dmPosition.y + static_cast<LONG>(mode.dmPelsHeight)};
  };
  return access;
}

MonitorEnumerationAccess platformMonitorEnumerationAccess() { return windowsMonitorEnumerationAccess(); }

}  // namespace host
