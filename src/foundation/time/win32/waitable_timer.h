// Creating and arming the high-resolution waitable timers of the precise waits and the UDP leg.
#pragma once

#include <windows.h>

#include <cstdint>

namespace host {

// Arms the timer once, relative to now, for durationNs in 100-ns units (at least one unit),
// with no period, no completion routine and no resume. Answers whether arming succeeded.
bool armWaitableTimer(HANDLE timer, std::int64_t durationNs);

// A new auto-reset high-resolution waitable timer (TIMER_ALL_ACCESS) the caller closes; null
// where Windows cannot create one (before Windows 10 1803).
HANDLE createHighResolutionTimer();

}  // namespace host
