#include "host/service/tasks_testing.h"

#include <thread>

namespace host::testing {

TaskClock ManualTaskClock::clock() {
  TaskClock clock;
  clock.nowNs = [this] { return now_.load(); };
  clock.waitUntil = [this](std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                           std::int64_t deadlineNs) {
    if (now_.load() >= deadlineNs) return;
    std::multiset<std::int64_t>::iterator entry;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      entry = waiting_.insert(deadlineNs);
    }
    // Short real waits: an advance needs no handshake with the waiter's mutex.
    cv.wait_for(lock, std::chrono::milliseconds(1));
    std::lock_guard<std::mutex> guard(mutex_);
    waiting_.erase(entry);
  };
  return clock;
}

bool ManualTaskClock::awaitWaiter(std::int64_t deadlineNs, std::chrono::milliseconds limit) {
  return eventually(
      [&] {
        std::lock_guard<std::mutex> guard(mutex_);
        return waiting_.count(deadlineNs) > 0;
      },
      limit);
}

}  // namespace host::testing
