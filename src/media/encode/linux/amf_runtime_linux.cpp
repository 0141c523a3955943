// No AMF runtime exists for the simulated machine: the library never loads, so construction ends
// with "Installed AMD AMF runtime is unavailable" as on a Windows machine without the driver.
#include <chrono>
#include <thread>

#include "media/encode/amf_encoder.h"

namespace host::gpu {

AmfRuntimeAccess linuxAmfRuntimeAccess() {
  AmfRuntimeAccess access;
  access.loadLibrary = []() -> void* { return nullptr; };
  access.symbol = [](void*, const char*) -> void* { return nullptr; };
  access.freeLibrary = [](void*) {};
  access.tickMs = [] {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  };
  access.sleepMs = [](std::uint32_t milliseconds) {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  };
  return access;
}

AmfRuntimeAccess platformAmfRuntimeAccess() { return linuxAmfRuntimeAccess(); }

}  // namespace host::gpu
