#include "foundation/time/win32/waitable_timer.h"

// Newer than some mingw-w64 headers.
#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace host {

bool armWaitableTimer(HANDLE timer, std::int64_t durationNs) {
    std::int64_t units = durationNs / 100;
    if (units < 1) units = 1;
    LARGE_INTEGER dueTime;
    dueTime.QuadPart = -units;  // negative: relative to now
    return ::SetWaitableTimer(timer, &dueTime, 0, nullptr, nullptr, FALSE) != FALSE;
}

HANDLE createHighResolutionTimer() {
    return ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
}

}  // namespace host
