// Small thread utilities of the host: a function called at an interval until a deadline and a
// worker pool draining a FIFO task queue.
// Each guards its state with its own mutex and runs user code with that mutex released.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace host {

// The monotonic clock the utilities wait on. Tests inject a manual clock.
struct TaskClock {
  // Monotonic now in nanoseconds.
  std::function<std::int64_t()> nowNs;
  // Blocks on `cv` (with `lock` held on entry and exit) until notified, woken spuriously or
  // the clock reaches `deadlineNs`. Callers re-check their condition after every return.
  std::function<void(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                     std::int64_t deadlineNs)>
      waitUntil;
};

// The steady clock of the process (the machine-wide monotonic clock).
TaskClock steadyTaskClock();

// Calls a function now and then once per interval until a deadline (at most 45 000 ms away) or
// until stop. The service's stop watchdog and the bridge's profile recovery use it.
class DeadlineTask {
 public:
  explicit DeadlineTask(TaskClock clock = steadyTaskClock());
  ~DeadlineTask();
  DeadlineTask(const DeadlineTask&) = delete;
  DeadlineTask& operator=(const DeadlineTask&) = delete;

  // Refused (false, the function destroyed uncalled) while a thread exists (until stop), for an
  // empty function, a limit outside 1..45 000 ms, or an interval outside 1..limit. Otherwise calls
  // the function once on the caller's thread, starts the worker and returns true. The function's
  // result is ignored and its exceptions are swallowed on the worker. Throws std::system_error
  // when the thread cannot be started.
  bool start(std::function<bool()> function, std::int64_t limitMs, std::int64_t intervalMs);

  // Sets the stop flag and joins the worker (if any). Called from the worker itself it throws
  // std::system_error (resource_deadlock_would_occur). Harmless to repeat.
  void stop();

 private:
  void run(std::function<bool()> function, std::int64_t deadlineNs, std::int64_t intervalMs);

  TaskClock clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopFlag_ = false;
  std::thread thread_;
};

// State shared by a TaskQueueWorker owner and its threads.
struct TaskQueueState {
  std::mutex mutex;
  std::condition_variable workAvailable;
  std::deque<std::function<void()>> queue;
  bool stop = false;
};

// Thread body: runs queued tasks first in, first out until the stop flag is set; tasks still
// queued then are left. Tasks must not throw (nothing is caught here).
void taskQueueWorkerBody(TaskQueueState& state);

// Owner of `threads` workers running taskQueueWorkerBody on one queue; each task runs on
// exactly one of them. Destruction sets the stop flag and joins all workers.
class TaskQueueWorker {
 public:
  explicit TaskQueueWorker(unsigned threads);
  ~TaskQueueWorker();
  TaskQueueWorker(const TaskQueueWorker&) = delete;
  TaskQueueWorker& operator=(const TaskQueueWorker&) = delete;

  void post(std::function<void()> task);

 private:
  TaskQueueState state_;
  std::vector<std::thread> threads_;
};

}  // namespace host
