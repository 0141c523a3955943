// No NVENC runtime exists for the simulated machine: the library never loads, so construction
// ends with "Installed NVENC driver API unavailable" as on a Windows machine without the driver,
// before any event is asked for. The clock is real.
#include <chrono>
#include <thread>

#include "media/encode/nvenc_encoder.h"

namespace host::gpu {
namespace {

constexpr std::uint32_t kErrorNotSupported = 50;
constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

}  // namespace

NvencRuntimeAccess linuxNvencRuntimeAccess() {
  NvencRuntimeAccess access;
  access.loadLibrary = []() -> void* { return nullptr; };
  access.symbol = [](void*, const char*) -> void* { return nullptr; };
  access.freeLibrary = [](void*) {};
  access.createEvent = [](std::uint32_t& error) -> void* {
    error = kErrorNotSupported;
    return nullptr;
  };
  access.resetEvent = [](void*, std::uint32_t& error) {
    error = kErrorNotSupported;
    return false;
  };
  access.waitEvent = [](void*, std::uint32_t) -> std::uint32_t { return kWaitFailed; };
  access.closeEvent = [](void*) {};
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

NvencRuntimeAccess platformNvencRuntimeAccess() { return linuxNvencRuntimeAccess(); }

}  // namespace host::gpu
