// The console's display state as the host observes it: whether the console display is a virtual
// display the host owns, whether it can be streamed from, and the monitors it shows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host {

struct DisplayMonitor {
  std::string id;                 // "0" or "1" for the host's virtual monitors
  std::string displayDeviceName;  // \\.\DISPLAYn
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool primary = false;
  friend bool operator==(const DisplayMonitor&, const DisplayMonitor&) = default;
};

struct DisplayState {
  std::uint8_t installed = 0;             // the virtual display driver is installed
  std::uint8_t deviceReady = 0;           // its device is started
  std::uint8_t activeDisplay = 0;         // it is an active display of the console
  std::uint8_t owned = 0;  // the console display is a virtual display owned by the host
  std::uint8_t remoteSession = 0;         // the console session is a remote one
  std::uint8_t configurationPending = 0;
  std::uint8_t rebootRequired = 0;
  std::uint8_t recoveryRequired = 0;
  std::uint8_t clipboardSupported = 0;
  std::uint8_t viewportProvisioning = 0;  // the display can take a client's viewport size
  std::uint8_t monitorControlSupported = 0;
  std::uint32_t foreignDeviceCount = 0;   // display devices that are not the host's
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string displayDeviceName;          // \\.\DISPLAYn of the virtual display
  std::string error;                      // a reason code; empty when none
  std::vector<DisplayMonitor> monitors;
  // Every field takes part, so a store can tell whether anything changed.
  friend bool operator==(const DisplayState&, const DisplayState&) = default;
};

}  // namespace host
