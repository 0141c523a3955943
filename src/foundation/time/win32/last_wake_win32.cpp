#include <windows.h>
#include <powrprof.h>

#include "foundation/time/last_wake.h"

namespace host {

std::optional<std::uint64_t> secondsSinceLastWake() {
  ULONGLONG lastWake = 0;  // interrupt time of the last wake, 100 ns units
  if (CallNtPowerInformation(LastWakeTime, nullptr, 0, &lastWake, sizeof lastWake) != 0) {
    return std::nullopt;
  }
  const ULONGLONG now = GetTickCount64() * 10000ULL;
  if (now < lastWake) return std::nullopt;
  return static_cast<std::uint64_t>((now - lastWake) / 10000000ULL);
}

}  // namespace host
