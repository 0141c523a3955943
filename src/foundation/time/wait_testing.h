// The bounded wait of tests: poll a condition until it holds or a limit passes. A test waits for
// the state it needs, never for a fixed time; the limit only keeps a fault from hanging the run.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace host::testing {

// Polls `condition` (real time) until true or the limit passes; returns its last value, so a
// condition that comes true at the limit still counts. The first polls follow each other within
// a millisecond; a long wait backs off to one poll per 10 ms, so that conditions reading files or
// processes do not load the programs they watch.
template <typename Condition>
bool eventually(Condition&& condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::chrono::microseconds pause(250);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return condition();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace host::testing
