#include "foundation/time/win32/waitable_timer.h"

namespace host {

bool armWaitableTimer(HANDLE timer, std::int64_t durationNs) {
    std::int64_t units = durationNs / 100;
    if (units < 1) units = 1;
    LARGE_INTEGER dueTime;
    dueTime.QuadPart = -units;  // negative: relative to now
    return ::SetWaitableTimer(timer, &dueTime, 0, nullptr, nullptr, FALSE) != FALSE;
}

}  // namespace host
