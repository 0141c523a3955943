#include "host/service/tasks.h"

#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "foundation/platform/thread_start.h"

namespace host {

namespace {
constexpr std::int64_t kDeadlineLimitMaxMs = 45000;
constexpr std::int64_t kNsPerMs = 1000000;

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return a + b;
}
}  // namespace

TaskClock steadyTaskClock() {
  TaskClock clock;
  clock.nowNs = [] {
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
  };
  clock.waitUntil = [](std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                       std::int64_t deadlineNs) {
    // Waiting relative to now keeps far deadlines from overflowing the clock's time_point.
    const auto now = std::chrono::steady_clock::now();
    const std::int64_t nowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   now.time_since_epoch())
                                   .count();
    if (deadlineNs <= nowNs) return;
    const std::int64_t remaining = deadlineNs - nowNs;
    // A day bounds one wait; callers loop anyway.
    constexpr std::int64_t kMaxWaitNs = 24LL * 3600 * 1000 * kNsPerMs;
    cv.wait_for(lock, std::chrono::nanoseconds(remaining < kMaxWaitNs ? remaining : kMaxWaitNs));
  };
  return clock;
}

DeadlineTask::DeadlineTask(TaskClock clock) : clock_(std::move(clock)) {}

DeadlineTask::~DeadlineTask() {
  try {
    stop();
  } catch (...) {
    // Destroyed from its own worker: nothing better than leaving the thread to end by itself.
    if (thread_.joinable()) thread_.detach();
  }
}

bool DeadlineTask::start(std::function<bool()> function, std::int64_t limitMs,
                         std::int64_t intervalMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (thread_.joinable() || !function || limitMs < 1 || limitMs > kDeadlineLimitMaxMs ||
        intervalMs < 1 || intervalMs > limitMs) {
      function = nullptr;
      return false;
    }
    stopFlag_ = false;
  }
  const std::int64_t deadlineNs = clock_.nowNs() + limitMs * kNsPerMs;
  try {
    (void)function();
  } catch (...) {
    // The first call on the caller's thread swallows like every later one.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  try {
    thread_ = startThread(ThreadRole::deadlineTask, [this, fn = std::move(function), deadlineNs, intervalMs]() mutable {
      run(std::move(fn), deadlineNs, intervalMs);
    });
  } catch (const std::exception&) {
    // The first call has run; the calls after it need the thread.
    return false;
  }
  return true;
}

void DeadlineTask::run(std::function<bool()> function, std::int64_t deadlineNs,
                       std::int64_t intervalMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopFlag_ && clock_.nowNs() < deadlineNs) {
    const std::int64_t next = saturatingAdd(clock_.nowNs(), intervalMs * kNsPerMs);
    while (!stopFlag_ && clock_.nowNs() < next) {
      clock_.waitUntil(cv_, lock, next);
    }
    if (stopFlag_ || clock_.nowNs() >= deadlineNs) break;
    lock.unlock();
    try {
      (void)function();
    } catch (...) {
    }
    lock.lock();
  }
}

void DeadlineTask::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopFlag_ = true;
  }
  cv_.notify_all();
  std::thread worker;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    worker = std::move(thread_);
  }
  worker.join();
}

void taskQueueWorkerBody(TaskQueueState& state) {
  std::unique_lock<std::mutex> lock(state.mutex);
  for (;;) {
    if (state.stop) return;
    if (state.queue.empty()) {
      state.workAvailable.wait(lock);
      continue;
    }
    std::function<void()> task = std::move(state.queue.front());
    state.queue.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

TaskQueueWorker::TaskQueueWorker(unsigned threads) {
  try {
    for (unsigned i = 0; i < threads; ++i) {
      roomForOneMore(threads_);
      threads_.push_back(startThread(ThreadRole::taskQueue, [this] { taskQueueWorkerBody(state_); }));
    }
  } catch (...) {
    {
      std::lock_guard<std::mutex> lock(state_.mutex);
      state_.stop = true;
    }
    state_.workAvailable.notify_all();
    for (auto& t : threads_) t.join();
    throw;
  }
}

TaskQueueWorker::~TaskQueueWorker() {
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.stop = true;
  }
  state_.workAvailable.notify_all();
  for (auto& t : threads_) t.join();
}

void TaskQueueWorker::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(state_.mutex);
    state_.queue.push_back(std::move(task));
  }
  state_.workAvailable.notify_one();
}

}  // namespace host
