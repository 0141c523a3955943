// The streaming holds and the pacing waits on Windows (the GPU scheduling priority calls are
// the foundation's, resolved from gdi32.dll at run time). mingw-w64 lacks the high-resolution
// flag of CreateWaitableTimerExW, which is declared here.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "stream/waits/signalling.h"
#include "stream/rate/stream_pacing.h"
#include "stream/holds/streaming_holds.h"

namespace host {
namespace {

constexpr DWORD kCreateWaitableTimerHighResolution = 0x00000002;

std::int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One high-resolution waitable timer per pacing access (a plain one where the flag is refused).
struct PacingTimer {
    HANDLE handle = nullptr;
    PacingTimer() {
        handle = CreateWaitableTimerExW(nullptr, nullptr, kCreateWaitableTimerHighResolution, TIMER_ALL_ACCESS);
    }
    ~PacingTimer() {
        if (handle) CloseHandle(handle);
    }
    bool arm(std::int64_t untilUs) {
        if (!handle) return false;
        return armRelativeTimer(handle, (untilUs - steadyUs()) * 1000);
    }
};

void sleepUntilWith(PacingTimer& timer, std::int64_t untilUs) {
    if (steadyUs() >= untilUs) return;
    if (timer.arm(untilUs) && WaitForSingleObject(timer.handle, 1100) == WAIT_OBJECT_0) {
        while (steadyUs() < untilUs) SwitchToThread();
        return;
    }
    const std::int64_t sleepUntil = untilUs - 1000;
    if (sleepUntil > steadyUs()) std::this_thread::sleep_for(std::chrono::microseconds(sleepUntil - steadyUs()));
    while (steadyUs() < untilUs) SwitchToThread();
}

}  // namespace

ExecutionStateSetter platformExecutionStateSetter() {
    return [](std::uint32_t state) { return static_cast<std::uint32_t>(SetThreadExecutionState(state)); };
}

ProcessPriorityAccess platformProcessPriorityAccess() {
    ProcessPriorityAccess access;
    access.getClass = [] { return static_cast<std::uint32_t>(GetPriorityClass(GetCurrentProcess())); };
    access.setClass = [](std::uint32_t cls) { return SetPriorityClass(GetCurrentProcess(), cls) != FALSE; };
    access.setThrottling = [](bool controlSpeed) {
        PROCESS_POWER_THROTTLING_STATE state{};
        state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
        state.ControlMask = controlSpeed ? PROCESS_POWER_THROTTLING_EXECUTION_SPEED : 0;
        state.StateMask = 0;
        return SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state) != FALSE;
    };
    return access;
}

PacingWaitAccess platformPacingWait() {
    auto timer = std::make_shared<PacingTimer>();
    PacingWaitAccess access;
    access.nowUs = steadyUs;
    access.sleepUntil = [timer](std::int64_t untilUs) { sleepUntilWith(*timer, untilUs); };
    access.waitAny = [timer](const std::vector<void*>& handles, std::int64_t untilUs) {
        std::vector<HANDLE> waits;
        for (void* h : handles) waits.push_back(static_cast<HANDLE>(h));
        const bool armed = timer->arm(untilUs);
        if (armed) waits.push_back(timer->handle);
        const std::int64_t remainingMs = (untilUs - steadyUs()) / 1000 + 1;
        const DWORD timeout = armed ? 1100 : static_cast<DWORD>(std::clamp<std::int64_t>(remainingMs, 1, 1100));
        const DWORD result = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, timeout);
        if (result < WAIT_OBJECT_0 + handles.size()) {
            if (armed) CancelWaitableTimer(timer->handle);
            return true;
        }
        return false;
    };
    access.poll = [](const std::vector<void*>& handles) {
        std::vector<HANDLE> waits;
        for (void* h : handles) waits.push_back(static_cast<HANDLE>(h));
        return WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE, 0) <
               WAIT_OBJECT_0 + handles.size();
    };
    return access;
}

}  // namespace host
