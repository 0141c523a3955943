// The Linux stand-in for the window and message calls of the clipboard worker: message-only
// windows owned by the thread that made them, one message queue per thread, periodic timers,
// posted messages and auto-reset wake events, all in this process. Timers and wait time-outs run
// on a clock that tests may replace (a manual clock that they advance); after changing it they
// call simulatedClockAdvanced so that waiting threads look again.
//
// A window handle is (process id << 24) | a per-process counter, so that a handle names its
// process machine-wide. A WM_TIMER is delivered only when no posted message waits, as Windows
// does. Windows of other processes exist while their process runs.
#pragma once

#include <cstdint>
#include <functional>

#include "clipboard/model/system/window_system.h"

namespace host::clipboard {

// The clock of timers, waits and the tick count (milliseconds); empty: the steady clock.
void setSimulatedClock(std::function<std::uint64_t()> clock);
void simulatedClockAdvanced();

// Fault injection for the next calls in this process (each counts down): RegisterClassW,
// CreateWindowExW, SetTimer and the event's creation fail.
struct SimulatedWindowFaults {
    int registerClass = 0;
    int createWindow = 0;
    int setTimer = 0;
    int createEvent = 0;
};
void setSimulatedWindowFaults(const SimulatedWindowFaults& faults);

// For tests: true once no thread has a message or a due timer waiting and at least `waiters`
// threads block in a wait (so everything delivered has been handled); false after `timeoutMs` of
// real time.
bool waitForSimulatedQuiet(int waiters, int timeoutMs);

// The simulated clipboard posts WM_CLIPBOARDUPDATE through this; false for a window of another
// process or one that no longer exists.
bool postSimulatedMessage(WindowHandle window, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam);
bool simulatedWindowExists(WindowHandle window);
std::uint32_t simulatedWindowThread(WindowHandle window);
std::uint32_t simulatedWindowProcess(WindowHandle window);
// A check that waiting threads run every few milliseconds (the simulated clipboard's look for
// changes made by other processes).
void setSimulatedWaitPoll(std::function<void()> poll);

}  // namespace host::clipboard
