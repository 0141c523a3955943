#include "foundation/time/win32/clocks.h"

#include <memory>
#include <random>

#include "foundation/time/win32/waitable_timer.h"

namespace host {

std::uint64_t machineTickMilliseconds() { return ::GetTickCount64(); }

namespace {

constexpr wchar_t kBootSessionKey[] = L"BootSession";
constexpr wchar_t kVolatileProbeKey[] = L"VolatileProbe";

// Windows refuses a lasting key under a volatile one: a probe that it accepts (and that is then
// removed) shows a key that outlives the boot.
bool isVolatileKey(HKEY key) {
    HKEY probe = nullptr;
    DWORD disposition = 0;
    const LSTATUS status = ::RegCreateKeyExW(key, kVolatileProbeKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ,
                                             nullptr, &probe, &disposition);
    if (status == ERROR_CHILD_MUST_BE_VOLATILE) return true;
    if (status == ERROR_SUCCESS) {
        ::RegCloseKey(probe);
        if (disposition == REG_CREATED_NEW_KEY) ::RegDeleteKeyW(key, kVolatileProbeKey);
    }
    return false;
}

// The BootSession key, volatile. REG_OPTION_VOLATILE opens an existing key as it is: one made
// by hand or by a tool would keep its identity across restarts, so it is removed and made
// afresh. Null when that cannot be done.
HKEY openBootSessionKey(HKEY parent) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        HKEY key = nullptr;
        DWORD disposition = 0;
        if (::RegCreateKeyExW(parent, kBootSessionKey, 0, nullptr, REG_OPTION_VOLATILE,
                              KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &key,
                              &disposition) != ERROR_SUCCESS)
            return nullptr;
        if (disposition == REG_CREATED_NEW_KEY || isVolatileKey(key)) return key;
        ::RegCloseKey(key);
        if (::RegDeleteTreeW(parent, kBootSessionKey) != ERROR_SUCCESS) return nullptr;
    }
    return nullptr;
}

}  // namespace

std::uint64_t machineBootIdentity() {
    // The parent is made non-volatile first: a volatile key cannot hold the lasting keys that
    // others keep under it.
    HKEY parent = nullptr;
    if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Zorvane\\Host", 0, nullptr, REG_OPTION_NON_VOLATILE,
                          KEY_CREATE_SUB_KEY | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_SET_VALUE | DELETE,
                          nullptr, &parent, nullptr) != ERROR_SUCCESS)
        return 0;
    HKEY key = openBootSessionKey(parent);
    ::RegCloseKey(parent);
    if (key == nullptr) return 0;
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
