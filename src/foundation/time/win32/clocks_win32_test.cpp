#include <windows.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "foundation/time/win32/clocks.h"
#include "foundation/platform/win32/handles.h"
#include "foundation/time/win32/waitable_timer.h"

namespace host {
namespace {

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

WinHandle newTimer() {
    HANDLE timer = ::CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                            TIMER_ALL_ACCESS);
    if (timer == nullptr) timer = ::CreateWaitableTimerW(nullptr, FALSE, nullptr);
    return WinHandle(timer);
}

TEST(WaitableTimer, ArmsForAtLeastOneUnit) {
    WinHandle timer = newTimer();
    ASSERT_TRUE(timer.valid());
    for (std::int64_t ns : {0LL, 50LL, 2000000LL}) {
        SCOPED_TRACE(ns);
        ASSERT_TRUE(armWaitableTimer(timer.get(), ns));
        EXPECT_EQ(::WaitForSingleObject(timer.get(), 5000), WAIT_OBJECT_0);
    }
    EXPECT_FALSE(armWaitableTimer(nullptr, 1000000));
}

TEST(WindowsClocks, PreciseWaitWithAndWithoutATimer) {
    WinHandle timer = newTimer();
    ASSERT_TRUE(timer.valid());
    for (HANDLE t : {timer.get(), static_cast<HANDLE>(nullptr)}) {
        SCOPED_TRACE(t == nullptr ? "no timer" : "timer");
        const std::int64_t deadline = steadyNanoseconds() + 5000000;
        waitUntilPrecise(t, deadline);
        // The timer counts whole 100-ns units, so it may fire a fraction of a unit early.
        EXPECT_GE(steadyNanoseconds(), deadline - 100);
    }
    const std::int64_t past = steadyNanoseconds() - 1000000;
    waitUntilPrecise(timer.get(), past);
    // Nothing was armed for a deadline in the past.
    EXPECT_EQ(::WaitForSingleObject(timer.get(), 0), WAIT_TIMEOUT);
}

TEST(WindowsClocks, PreciseWaitOnATimerOfItsOwn) {
    // Wine and older Windows may refuse the high-resolution flag: then there is no timer, and the
    // wait still ends at its deadline.
    const PreciseWaitAccess access = platformPreciseWait();
    const bool timer = access.armTimer && access.waitTimer;
    EXPECT_EQ(static_cast<bool>(access.armTimer), static_cast<bool>(access.waitTimer));
    ::testing::Test::RecordProperty("highResolutionTimer", timer ? "yes" : "no");
    std::printf("high-resolution timer: %s\n", timer ? "yes" : "no");
    int fallbacks = 0;
    PreciseWaitAccess counted = access;
    counted.sleepUntil = [&](std::int64_t ns) {
        ++fallbacks;
        access.sleepUntil(ns);
    };
    counted.yield = [&] {
        ++fallbacks;
        access.yield();
    };
    for (std::int64_t aheadNs : {3000000LL, 500000LL}) {
        SCOPED_TRACE(aheadNs);
        const std::int64_t start = steadyNanoseconds();
        const std::int64_t deadline = start + aheadNs;
        waitUntilPrecise(counted, deadline);
        const std::int64_t end = steadyNanoseconds();
        // The timer counts whole 100-ns units, so it may fire a fraction of a unit early.
        EXPECT_GE(end, deadline - 100);
        EXPECT_LT(end - start, 1000000000) << "a hang, not a slow machine";
    }
    if (timer) {
        EXPECT_EQ(fallbacks, 0) << "the waits went through the timer";
        ASSERT_TRUE(access.armTimer(1000000));
        EXPECT_EQ(access.waitTimer(kPreciseTimerWaitLimitMs), true);
        EXPECT_EQ(access.waitTimer(0), false) << "an auto-reset timer";
    } else {
        EXPECT_GT(fallbacks, 0);
    }
}

TEST(WindowsClocks, CountersArePositive) {
    const ClockAccess access = windowsClockAccess();
    EXPECT_GT(access.performanceFrequency(), 0);
    EXPECT_GT(access.performanceCounter(), 0);
    EXPECT_GT(access.systemTimeAsFileTime(), 0);
}

constexpr wchar_t kBootSessionPath[] = L"SOFTWARE\\Zorvane\\Host\\BootSession";

// Made as `options` says, holding `identity`.
void plantBootSession(DWORD options, std::uint64_t identity) {
    const LSTATUS removed = ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, kBootSessionPath);
    ASSERT_TRUE(removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND) << removed;
    HKEY key = nullptr;
    DWORD disposition = 0;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kBootSessionPath, 0, nullptr, options, KEY_SET_VALUE, nullptr,
                                &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, static_cast<DWORD>(REG_CREATED_NEW_KEY));
    EXPECT_EQ(::RegSetValueExW(key, L"Identity", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&identity),
                               sizeof identity),
              ERROR_SUCCESS);
    ::RegCloseKey(key);
}

// A key that outlives the boot takes a lasting key under it; a volatile one refuses it.
bool bootSessionIsVolatile() {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kBootSessionPath, 0, KEY_CREATE_SUB_KEY, &key) != ERROR_SUCCESS) {
        ADD_FAILURE() << "no BootSession key";
        return false;
    }
    HKEY child = nullptr;
    const LSTATUS status =
        ::RegCreateKeyExW(key, L"TestLasting", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &child, nullptr);
    if (status == ERROR_SUCCESS) {
        ::RegCloseKey(child);
        ::RegDeleteKeyW(key, L"TestLasting");
    }
    ::RegCloseKey(key);
    return status == ERROR_CHILD_MUST_BE_VOLATILE;
}

// A BootSession key made by hand or by a tool, not volatile, would keep one identity across
// restarts (a restart after a crash would read as a kill): it is made afresh, volatile, with an
// identity of its own. The boot's identity goes back afterwards.
TEST(MachineClocks, ABootSessionKeyThatOutlivesTheBootIsMadeAfresh) {
    const std::uint64_t boot = machineBootIdentity();
    ASSERT_NE(boot, 0u);
    ASSERT_TRUE(bootSessionIsVolatile());
    constexpr std::uint64_t kKept = 0x1234567890abcdefULL;
    plantBootSession(REG_OPTION_NON_VOLATILE, kKept);
    ASSERT_FALSE(bootSessionIsVolatile());
    const std::uint64_t identity = machineBootIdentity();
    EXPECT_NE(identity, 0u);
    EXPECT_NE(identity, kKept);
    EXPECT_TRUE(bootSessionIsVolatile());
    EXPECT_EQ(machineBootIdentity(), identity);
    // A volatile key's identity is the boot's and stays.
    plantBootSession(REG_OPTION_VOLATILE, boot);
    EXPECT_EQ(machineBootIdentity(), boot);
    EXPECT_TRUE(bootSessionIsVolatile());
}

}  // namespace
}  // namespace host
