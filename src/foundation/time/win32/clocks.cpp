#include "foundation/time/win32/clocks.h"

#include <memory>
#include <random>

#include "foundation/time/win32/waitable_timer.h"

namespace host {

std::uint64_t machineTickMilliseconds() { return ::GetTickCount64(); }

std::uint64_t machineBootIdentity() {
    // The parent is made non-volatile first: a volatile key cannot hold the lasting keys that
    // others keep under it.
    HKEY parent = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zorvane\\Host", 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_CREATE_SUB_KEY, nullptr, &parent, nullptr) != ERROR_SUCCESS)
        return 0;
    HKEY key = nullptr;
    const LSTATUS created = ::RegCreateKeyExW(parent, L"BootSession", 0, nullptr, REG_OPTION_VOLATILE,
                                              KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
    ::RegCloseKey(parent);
    if (created != ERROR_SUCCESS) return 0;
    std::uint64_t identity = 0;
    DWORD type = 0;
    DWORD size = sizeof identity;
    const LSTATUS read =
        ::RegQueryValueExW(key, L"Identity", nullptr, &type, reinterpret_cast<BYTE*>(&identity), &size);
    if (read != ERROR_SUCCESS || type != REG_QWORD || size != sizeof identity || identity == 0) {
        try {
            std::random_device random;
            identity = std::uint64_t{random()} << 32 | random();
        } catch (...) {
            identity = 0;
        }
        if (identity == 0) identity = ::GetTickCount64() | 1;
        if (::RegSetValueExW(key, L"Identity", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&identity),
                             sizeof identity) != ERROR_SUCCESS)
            identity = 0;
    }
    ::RegCloseKey(key);
    return identity;
}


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
