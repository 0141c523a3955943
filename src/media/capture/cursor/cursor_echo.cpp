#include "media/capture/cursor/cursor_echo.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "foundation/platform/thread_start.h"

namespace host {

namespace {

constexpr std::uint64_t kMinimumIntervalUs = 500;
constexpr auto kIdleWait = std::chrono::milliseconds(100);

}  // namespace

CursorEcho::CursorEcho(std::atomic<std::uint32_t>& watchWord, InputWake* wake, Query query, Sink sink,
                       std::uint64_t intervalUs, PreciseWaitAccess pace)
    : watchWord_(watchWord),
      wake_(wake),
      query_(std::move(query)),
      sink_(std::move(sink)),
      intervalUs_(std::max(intervalUs, kMinimumIntervalUs)),
      pace_(std::move(pace)) {
  if (!query_ || !sink_) throw std::runtime_error("Invalid cursor echo");
  thread_ = startThread(ThreadRole::cursorEcho, [this] { run(); });
}

CursorEcho::~CursorEcho() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  stopped_.notify_all();
  if (wake_) wake_->set();
  thread_.join();
}

void CursorEcho::run() {
  std::uint32_t lastGeneration = 0;
  while (!stop_.load()) {
    const std::uint32_t generation = watchWord_.load();
    if (generation == 0) {
      if (wake_) {
        wake_->waitUntil(std::chrono::steady_clock::now() + kIdleWait);
      } else {
        std::unique_lock<std::mutex> lock(mutex_);
        stopped_.wait_for(lock, kIdleWait, [this] { return stop_.load(); });
      }
      lastGeneration = 0;
      continue;
    }
    try {
      const cursor::Observation observation = query_();
      sink_(observation, generation != lastGeneration);
    } catch (...) {
      // A failed sample is as good as a taken one: the next pass tries again.
    }
    lastGeneration = generation;
    ticks_.fetch_add(1);
    const std::int64_t now = pace_.steadyNanoseconds ? pace_.steadyNanoseconds() : steadyNanoseconds();
    waitUntilPrecise(pace_, now + static_cast<std::int64_t>(intervalUs_) * 1000);
  }
}

}  // namespace host
