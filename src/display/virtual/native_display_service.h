// The service's native display state: the virtual display controller, its driver lease and the
// published native-display-state.json. Constructed first in the service main and destroyed last.
// The controller is not part of this build yet: every operation here is the one of a machine
// without the native display provider (nothing reserved, nothing to maintain).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "display/profile/stream_launch.h"

namespace host {

class NativeDisplayService {
 public:
  NativeDisplayService() = default;
  NativeDisplayService(const NativeDisplayService&) = delete;
  NativeDisplayService& operator=(const NativeDisplayService&) = delete;

  std::mutex& mutex() { return mutex_; }
  // Written by the service at start, under mutex().
  void setDisplayV2Locked(bool enabled) { displayV2_ = enabled; }
  bool displayV2Locked() const { return displayV2_; }

  // Once per pass of the service main loop; never throws.
  void maintenanceTick() noexcept {}
  // Renews the virtual display driver's lease while a device is active; the result is ignored
  // by the stop watchdog.
  bool virtualDisplayHeartbeat() { return false; }
  // Under mutex(): true while a display reservation is held.
  bool reservationHeldLocked() const { return false; }
  // Rolls back pending changes and stops the controller; harmless when nothing started.
  void stop() {}

  // A session's console profile lease: stores the key unless a retirement marker is pending or
  // a stream profile holds the display. Without the controller nothing can be leased.
  bool acquireLease(const std::string& /*leaseKey*/, const std::string& /*stateSignature*/) { return false; }
  // Writes native-stream-launch.json; the SHA-256 of the saved record, nothing on failure.
  std::optional<std::string> saveStreamProfileLaunch(const StreamLaunchReceipt& /*receipt*/) { return std::nullopt; }
  // Under the service lock, the native display state text with the controller's started flag.
  std::string stateJson() { return "{}"; }

 private:
  std::mutex mutex_;
  bool displayV2_ = false;
};

// False only when the "displayManager" setting (settings.json, then native-display.json) is
// "v1"; without either file, true.
bool displayManagerV2Selected();
// True when native-display.json exists and its "enabled" member is not false.
bool nativeDisplayModeEnabled();
// The process id of "dwm.exe" in the active console session; 0 when there is none.
std::uint32_t consoleDwmProcessId();

}  // namespace host
