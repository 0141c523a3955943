// One remembered display scale: a display's name and the scale step chosen for it. The
// display-scale store keeps up to eight in the user's display-scale.state file.
#pragma once

#include <cstddef>
#include <string>

namespace host {

struct DisplayScaleEntry {
  std::u16string name;  // the display device name, as Windows reports it
  int scale = 0;        // scale step, -11 to 11
};

inline constexpr int kDisplayScaleStepMin = -11;
inline constexpr int kDisplayScaleStepMax = 11;
inline constexpr std::size_t kDisplayScaleEntriesMax = 8;

inline bool operator==(const DisplayScaleEntry& a, const DisplayScaleEntry& b) {
  return a.scale == b.scale && a.name == b.name;
}

}  // namespace host
