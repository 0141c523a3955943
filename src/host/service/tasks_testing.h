// A manual monotonic clock for tests of the task utilities and anything else that waits on a
// TaskClock: time moves only when the test advances it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

#include "foundation/time/wait_testing.h"
#include "host/service/tasks.h"

namespace host::testing {

class ManualTaskClock {
 public:
  explicit ManualTaskClock(std::int64_t startNs = 1'000'000'000) : now_(startNs) {}

  TaskClock clock();
  std::int64_t nowNs() const { return now_.load(); }
  void advanceMs(std::int64_t ms) { now_ += ms * 1'000'000; }
  void setNs(std::int64_t ns) { now_ = ns; }

  // Waits (real time, bounded) until some thread waits on this clock for `deadlineNs`.
  bool awaitWaiter(std::int64_t deadlineNs,
                   std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

 private:
  std::atomic<std::int64_t> now_;
  std::mutex mutex_;
  std::multiset<std::int64_t> waiting_;
};

}  // namespace host::testing
