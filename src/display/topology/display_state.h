// The console's display state as the host observes it: whether the console display is a virtual
// display the host owns, and the monitors it shows. Only what the host's reports read is here.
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
  std::uint8_t owned = 0;  // the console display is a virtual display owned by the host
  std::vector<DisplayMonitor> monitors;
  // Every field takes part, so a store can tell whether anything changed.
  friend bool operator==(const DisplayState&, const DisplayState&) = default;
};

}  // namespace host
