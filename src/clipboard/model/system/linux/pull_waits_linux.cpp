// The pull engine's events on Linux: a manual-reset event of a mutex, a condition variable and a
// flag. There are no COM calls to dispatch while waiting.
#include <condition_variable>
#include <mutex>

#include "clipboard/model/system/pull_offer.h"

namespace host::clipboard {
namespace {

struct Event {
    std::mutex mutex;
    std::condition_variable changed;
    bool signalled = false;
};

Event& eventOf(const PullEvent& e) { return *static_cast<Event*>(e.get()); }

}  // namespace

PullWaitAccess linuxPullWaitAccess() {
    PullWaitAccess a;
    a.createEvent = [](std::uint32_t& error) -> PullEvent {
        error = 0;
        return std::make_shared<Event>();
    };
    a.set = [](const PullEvent& e) {
        Event& event = eventOf(e);
        {
            std::lock_guard lock(event.mutex);
            event.signalled = true;
        }
        event.changed.notify_all();
    };
    a.reset = [](const PullEvent& e) {
        Event& event = eventOf(e);
        std::lock_guard lock(event.mutex);
        event.signalled = false;
    };
    a.wait = [](const PullEvent& e, std::uint32_t milliseconds) {
        Event& event = eventOf(e);
        std::unique_lock lock(event.mutex);
        return event.changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return event.signalled; });
    };
    a.now = [] { return std::chrono::steady_clock::now(); };
    return a;
}

}  // namespace host::clipboard
