#include "foundation/time/win32/clocks.h"

#include <memory>

#include "foundation/time/win32/waitable_timer.h"

namespace host {

std::uint64_t machineTickMilliseconds() { return ::GetTickCount64(); }


ClockAccess windowsClockAccess() {
    ClockAccess access;
    access.systemTimeAsFileTime = [] {
        FILETIME now;
        ::GetSystemTimeAsFileTime(&now);
        ULARGE_INTEGER value;
        value.LowPart = now.dwLowDateTime;
        value.HighPart = now.dwHighDateTime;
        return static_cast<std::int64_t>(value.QuadPart);
    };
    access.performanceFrequency = [] {
        LARGE_INTEGER frequency;
        if (!::QueryPerformanceFrequency(&frequency)) return std::int64_t{0};
        return static_cast<std::int64_t>(frequency.QuadPart);
    };
    access.performanceCounter = [] {
        LARGE_INTEGER counter;
        if (!::QueryPerformanceCounter(&counter)) return std::int64_t{0};
        return static_cast<std::int64_t>(counter.QuadPart);
    };
    return access;
}

ClockAccess platformClockAccess() { return windowsClockAccess(); }

PreciseWaitAccess windowsPreciseWait(HANDLE timer) {
    PreciseWaitAccess access = steadyPreciseWait();
    if (timer != nullptr && timer != INVALID_HANDLE_VALUE) {
        access.armTimer = [timer](std::int64_t durationNs) {
            return armWaitableTimer(timer, durationNs);
        };
        access.waitTimer = [timer](std::uint32_t timeoutMs) {
            return ::WaitForSingleObject(timer, timeoutMs) == WAIT_OBJECT_0;
        };
    }
    return access;
}

PreciseWaitAccess windowsPreciseWaitAccess() {
    PreciseWaitAccess access = steadyPreciseWait();
    HANDLE created = createHighResolutionTimer();
    if (created == nullptr) return access;
    const std::shared_ptr<void> timer(created, [](HANDLE held) { ::CloseHandle(held); });
    access.armTimer = [timer](std::int64_t durationNs) { return armWaitableTimer(timer.get(), durationNs); };
    access.waitTimer = [timer](std::uint32_t timeoutMs) {
        return ::WaitForSingleObject(timer.get(), timeoutMs) == WAIT_OBJECT_0;
    };
    return access;
}

PreciseWaitAccess platformPreciseWait() { return windowsPreciseWaitAccess(); }

void waitUntilPrecise(HANDLE timer, std::int64_t deadlineNs) {
    waitUntilPrecise(windowsPreciseWait(timer), deadlineNs);
}

}  // namespace host
