#include "clipboard/model/system/linux/simulated_windows.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "foundation/time/clocks.h"

namespace host::clipboard {
namespace {

struct Timer {
    std::uint32_t interval = 0;
    std::uint64_t due = 0;
};

struct Window {
    std::uint32_t thread = 0;
    WindowProcedure procedure = nullptr;
    void* userData = nullptr;
    std::map<std::uintptr_t, Timer> timers;
};

struct Event {
    bool signalled = false;
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<WindowHandle, Window> windows;
    std::map<std::uint32_t, std::deque<WindowMessage>> queues;
    std::map<std::u16string, WindowProcedure> classes;
    std::uint64_t counter = 0;
    std::function<std::uint64_t()> clock;
    SimulatedWindowFaults faults;
    std::function<void()> poll;
    int waiting = 0;  // threads blocked in a wait with nothing to do
    std::map<std::uint32_t, Event*> waitingOn;  // the event each waiting thread waits on
};

State& state() {
    static State* s = new State;  // lives for the whole process: threads may outlive statics
    return *s;
}

std::uint32_t currentThread() { return static_cast<std::uint32_t>(::gettid()); }

std::uint64_t nowLocked(State& s) {
    return s.clock ? s.clock() : static_cast<std::uint64_t>(host::steadyMilliseconds());
}

bool takeFault(int& counter) {
    if (counter <= 0) return false;
    --counter;
    return true;
}

// A due timer of one of the thread's windows, as a WM_TIMER; re-armed.
bool takeTimer(State& s, std::uint32_t thread, WindowMessage& out) {
    const std::uint64_t now = nowLocked(s);
    for (auto& [handle, window] : s.windows) {
        if (window.thread != thread) continue;
        for (auto& [id, timer] : window.timers) {
            if (timer.due > now) continue;
            timer.due = now + timer.interval;
            out = WindowMessage{handle, kWmTimer, id, 0};
            return true;
        }
    }
    return false;
}

bool inputWaiting(State& s, std::uint32_t thread) {
    auto queue = s.queues.find(thread);
    if (queue != s.queues.end() && !queue->second.empty()) return true;
    const std::uint64_t now = nowLocked(s);
    for (auto& [handle, window] : s.windows) {
        if (window.thread != thread) continue;
        for (auto& [id, timer] : window.timers)
            if (timer.due <= now) return true;
    }
    return false;
}

std::int64_t defaultProcedure(WindowHandle, std::uint32_t message, std::uint64_t, std::int64_t) {
    return message == kWmNcCreate ? 1 : 0;
}

WindowHandle createWindow(WindowProcedure procedure, void* parameter) {
    State& s = state();
    WindowHandle handle = 0;
    {
        std::lock_guard lock(s.mutex);
        if (takeFault(s.faults.createWindow)) return 0;
        handle = (static_cast<WindowHandle>(::getpid()) << 24) | (++s.counter & 0xFFFFFF);
        s.windows[handle] = Window{currentThread(), procedure, nullptr, {}};
    }
    const std::int64_t created = procedure ? procedure(handle, kWmNcCreate, 0, reinterpret_cast<std::int64_t>(parameter))
                                           : defaultProcedure(handle, kWmNcCreate, 0, 0);
    if (created == 0) {
        std::lock_guard lock(s.mutex);
        s.windows.erase(handle);
        return 0;
    }
    return handle;
}

}  // namespace

void setSimulatedClock(std::function<std::uint64_t()> clock) {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        s.clock = std::move(clock);
    }
    s.changed.notify_all();
}

void simulatedClockAdvanced() { state().changed.notify_all(); }

void setSimulatedWindowFaults(const SimulatedWindowFaults& faults) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.faults = faults;
}

void setSimulatedWaitPoll(std::function<void()> poll) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.poll = std::move(poll);
}

bool waitForSimulatedQuiet(int waiters, int timeoutMs) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        bool pending = false;
        for (auto& [thread, queue] : s.queues) pending = pending || !queue.empty();
        const std::uint64_t now = nowLocked(s);
        for (auto& [handle, window] : s.windows)
            for (auto& [id, timer] : window.timers) pending = pending || timer.due <= now;
        for (auto& [thread, event] : s.waitingOn) pending = pending || event->signalled;
        if (!pending && s.waiting >= waiters) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        s.changed.wait_for(lock, std::chrono::milliseconds(5));
    }
}

bool postSimulatedMessage(WindowHandle window, std::uint32_t message, std::uint64_t wParam, std::int64_t lParam) {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        auto found = s.windows.find(window);
        if (found == s.windows.end()) return false;
        s.queues[found->second.thread].push_back(WindowMessage{window, message, wParam, lParam});
    }
    s.changed.notify_all();
    return true;
}

std::uint32_t simulatedWindowProcess(WindowHandle window) { return static_cast<std::uint32_t>(window >> 24); }

bool simulatedWindowExists(WindowHandle window) {
    if (window == 0) return false;
    const std::uint32_t process = simulatedWindowProcess(window);
    if (process != static_cast<std::uint32_t>(::getpid())) return ::kill(static_cast<pid_t>(process), 0) == 0;
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.windows.contains(window);
}

std::uint32_t simulatedWindowThread(WindowHandle window) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto found = s.windows.find(window);
    return found == s.windows.end() ? 0 : found->second.thread;
}

WindowSystemAccess linuxWindowSystem() {
    WindowSystemAccess a;
    a.oleInitialize = [] { return true; };
    a.oleUninitialize = [] {};
    a.registerClass = [](std::u16string_view name, WindowProcedure procedure) -> std::uint32_t {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (takeFault(s.faults.registerClass)) return 8;  // ERROR_NOT_ENOUGH_MEMORY
        if (!s.classes.emplace(std::u16string(name), procedure).second) return kErrorClassAlreadyExists;
        return 0;
    };
    a.createMessageWindow = [](std::u16string_view className, std::u16string_view, void* parameter) -> WindowHandle {
        WindowProcedure procedure = nullptr;
        {
            State& s = state();
            std::lock_guard lock(s.mutex);
            auto found = s.classes.find(std::u16string(className));
            if (found == s.classes.end()) return 0;
            procedure = found->second;
        }
        return createWindow(procedure, parameter);
    };
    a.createStaticMessageWindow = [](std::u16string_view) { return createWindow(nullptr, nullptr); };
    a.destroyWindow = [](WindowHandle window) {
        State& s = state();
        WindowProcedure procedure = nullptr;
        {
            std::lock_guard lock(s.mutex);
            auto found = s.windows.find(window);
            if (found == s.windows.end()) return false;
            procedure = found->second.procedure;
        }
        if (procedure) procedure(window, kWmNcDestroy, 0, 0);
        std::lock_guard lock(s.mutex);
        s.windows.erase(window);
        for (auto& [thread, queue] : s.queues)
            std::erase_if(queue, [&](const WindowMessage& m) { return m.window == window; });
        return true;
    };
    a.userData = [](WindowHandle window) -> void* {
        State& s = state();
        std::lock_guard lock(s.mutex);
        auto found = s.windows.find(window);
        return found == s.windows.end() ? nullptr : found->second.userData;
    };
    a.setUserData = [](WindowHandle window, void* data) {
        State& s = state();
        std::lock_guard lock(s.mutex);
        auto found = s.windows.find(window);
        if (found != s.windows.end()) found->second.userData = data;
    };
    a.defaultProcedure = defaultProcedure;
    a.setTimer = [](WindowHandle window, std::uintptr_t id, std::uint32_t milliseconds) {
        State& s = state();
        {
            std::lock_guard lock(s.mutex);
            if (takeFault(s.faults.setTimer)) return false;
            auto found = s.windows.find(window);
            if (found == s.windows.end()) return false;
            found->second.timers[id] = Timer{milliseconds, nowLocked(s) + milliseconds};
        }
        s.changed.notify_all();
        return true;
    };
    a.killTimer = [](WindowHandle window, std::uintptr_t id) {
        State& s = state();
        std::lock_guard lock(s.mutex);
        auto found = s.windows.find(window);
        return found != s.windows.end() && found->second.timers.erase(id) != 0;
    };
    a.postMessage = postSimulatedMessage;
    a.createEvent = [](std::uint32_t& error) -> WaitEvent {
        State& s = state();
        std::lock_guard lock(s.mutex);
        if (takeFault(s.faults.createEvent)) {
            error = 8;
            return nullptr;
        }
        error = 0;
        return std::make_shared<Event>();
    };
    a.setEvent = [](const WaitEvent& event) {
        State& s = state();
        {
            std::lock_guard lock(s.mutex);
            if (event) static_cast<Event*>(event.get())->signalled = true;
        }
        s.changed.notify_all();
    };
    a.waitForEventOrInput = [](const WaitEvent& event, std::uint32_t timeoutMs) {
        State& s = state();
        const std::uint32_t thread = currentThread();
        std::unique_lock lock(s.mutex);
        const std::uint64_t start = nowLocked(s);
        for (;;) {
            auto* e = static_cast<Event*>(event.get());
            if (e != nullptr && e->signalled) {
                e->signalled = false;
                return;
            }
            if (inputWaiting(s, thread)) return;
            if (timeoutMs != kInfiniteWait && nowLocked(s) - start >= timeoutMs) return;
            if (s.poll) {
                const std::function<void()> poll = s.poll;
                lock.unlock();
                poll();
                lock.lock();
                if (inputWaiting(s, thread)) return;
                // The event may have been set while the lock was free: its notice is gone.
                if (e != nullptr && e->signalled) continue;
            }
            ++s.waiting;
            if (e != nullptr) s.waitingOn[thread] = e;
            s.changed.notify_all();
            s.changed.wait_for(lock, std::chrono::milliseconds(20));
            s.waitingOn.erase(thread);
            --s.waiting;
        }
    };
    a.peekMessage = [](WindowMessage& out) {
        State& s = state();
        std::lock_guard lock(s.mutex);
        const std::uint32_t thread = currentThread();
        auto queue = s.queues.find(thread);
        if (queue != s.queues.end() && !queue->second.empty()) {
            out = queue->second.front();
            queue->second.pop_front();
            return true;
        }
        return takeTimer(s, thread, out);
    };
    a.dispatchMessage = [](const WindowMessage& message) {
        WindowProcedure procedure = nullptr;
        {
            State& s = state();
            std::lock_guard lock(s.mutex);
            auto found = s.windows.find(message.window);
            if (found == s.windows.end()) return;
            procedure = found->second.procedure;
        }
        if (procedure) procedure(message.window, message.message, message.wParam, message.lParam);
    };
    a.cancelSynchronousIo = [](std::thread&) { state().changed.notify_all(); };
    a.tickCount = [] {
        State& s = state();
        std::lock_guard lock(s.mutex);
        return nowLocked(s);
    };
    return a;
}

WindowSystemAccess platformWindowSystem() { return linuxWindowSystem(); }

}  // namespace host::clipboard
