// Linux records no wake time: the seconds since boot (CLOCK_BOOTTIME) stand in.
#include <time.h>

#include "foundation/time/last_wake.h"

namespace host {

std::optional<std::uint64_t> secondsSinceLastWake() {
  timespec ts{};
  if (clock_gettime(CLOCK_BOOTTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(ts.tv_sec);
}

}  // namespace host
