#include <windows.h>

#include "stream/waits/signalling.h"

namespace host {

bool armRelativeTimer(void* timer, std::int64_t nanoseconds) {
    LARGE_INTEGER due;
    due.QuadPart = -relativeTimerUnits(nanoseconds);  // negative: relative to now
    return SetWaitableTimer(static_cast<HANDLE>(timer), &due, 0, nullptr, nullptr, FALSE) != FALSE;
}

}  // namespace host
