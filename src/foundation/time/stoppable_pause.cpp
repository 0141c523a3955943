#include "foundation/time/stoppable_pause.h"

namespace host {

bool StoppablePause::wait(const std::atomic<bool>& stop, std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(lock_);
    return !woken_.wait_for(lock, duration, [&] { return stop.load(); });
}

void StoppablePause::wake() {
    // Taken so that a pause between its look at the flag and its wait cannot miss the call.
    { std::lock_guard<std::mutex> lock(lock_); }
    woken_.notify_all();
}

}  // namespace host
