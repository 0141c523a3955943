// Events of the Linux build: flags under one process-wide mutex and condition variable, which
// is all the service's two-event waits need. Sockets need no start-up here.
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "servicecontrol/service_events.h"
#include "foundation/platform/thread_start.h"

namespace host {

namespace {

std::mutex& eventMutex() {
  static std::mutex mutex;
  return mutex;
}
std::condition_variable& eventChanged() {
  static std::condition_variable cv;
  return cv;
}

struct FlagState {
  bool manualReset = false;
  bool signalled = false;
};

class LinuxEvent : public ServiceEvent {
 public:
  explicit LinuxEvent(std::shared_ptr<FlagState> state) : state_(std::move(state)) {}
  bool set() override {
    {
      std::lock_guard<std::mutex> lock(eventMutex());
      state_->signalled = true;
    }
    eventChanged().notify_all();
    return true;
  }
  // Under eventMutex(): takes the signal (auto reset clears it).
  bool take() {
    if (!state_->signalled) return false;
    if (!state_->manualReset) state_->signalled = false;
    return true;
  }

 private:
  std::shared_ptr<FlagState> state_;
};

// Takes SIGTERM and SIGINT on a thread of its own: blocked in the calling thread (and so in every
// thread started after it) and collected with sigtimedwait.
class TerminationWatch {
 public:
  explicit TerminationWatch(std::function<void()> onTerminate) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals_, &previous_);
    thread_ = startThread(ThreadRole::terminationWatch, [this, callback = std::move(onTerminate)] {
      const timespec slice{0, 100 * 1000 * 1000};
      while (!stop_) {
        if (sigtimedwait(&signals_, nullptr, &slice) > 0) callback();
      }
    });
  }
  ~TerminationWatch() {
    stop_ = true;
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  TerminationWatch(const TerminationWatch&) = delete;
  TerminationWatch& operator=(const TerminationWatch&) = delete;

 private:
  sigset_t signals_{};
  sigset_t previous_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

ServiceEventAccess platformServiceEventAccess() {
  ServiceEventAccess access;
  access.create = [](bool manualReset, std::uint32_t&) -> ServiceEventPtr {
    auto state = std::make_shared<FlagState>();
    state->manualReset = manualReset;
    return std::make_shared<LinuxEvent>(state);
  };
  access.waitAny = [](ServiceEvent& first, ServiceEvent& second, std::uint32_t timeoutMs) {
    auto* a = dynamic_cast<LinuxEvent*>(&first);
    auto* b = dynamic_cast<LinuxEvent*>(&second);
    if (!a || !b) return kServiceWaitFailed;
    std::unique_lock<std::mutex> lock(eventMutex());
    std::uint32_t result = kServiceWaitTimeout;
    eventChanged().wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      if (a->take()) {
        result = 0;
        return true;
      }
      if (b->take()) {
        result = 1;
        return true;
      }
      return false;
    });
    return result;
  };
  access.wait = [](ServiceEvent& event, std::uint32_t timeoutMs) {
    auto* e = dynamic_cast<LinuxEvent*>(&event);
    if (!e) return false;
    std::unique_lock<std::mutex> lock(eventMutex());
    return eventChanged().wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return e->take(); });
  };
  access.duplicateForWait = [](ServiceEvent& event) -> ServiceEventPtr {
    auto* e = dynamic_cast<LinuxEvent*>(&event);
    if (!e) return nullptr;
    return std::make_shared<LinuxEvent>(*e);  // shares the flag
  };
  access.startSockets = [] { return true; };
  access.cleanupSockets = [] {};
  access.tickMs = [] {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  };
  access.processId = [] { return static_cast<std::uint32_t>(getpid()); };
  access.watchTermination = [](std::function<void()> onTerminate) -> std::shared_ptr<void> {
    return std::make_shared<TerminationWatch>(std::move(onTerminate));
  };
  return access;
}

}  // namespace host
