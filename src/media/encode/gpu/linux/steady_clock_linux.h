// The monotonic millisecond clock and the sleep of the Linux bindings of the GPU runtimes, in
// place of GetTickCount64 and Sleep.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

namespace host::gpu {

inline std::uint64_t steadyMilliseconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline void sleepMilliseconds(std::uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace host::gpu
