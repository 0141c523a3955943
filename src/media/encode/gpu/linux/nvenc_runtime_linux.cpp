// No NVENC runtime exists for the simulated machine: the library never loads, so construction
// ends with "Installed NVENC driver API unavailable" as on a Windows machine without the driver,
// before any event is asked for. The clock is real.
#include "media/encode/gpu/linux/steady_clock_linux.h"
#include "media/encode/gpu/nvenc_encoder.h"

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
  access.tickMs = &steadyMilliseconds;
  access.sleepMs = &sleepMilliseconds;
  return access;
}

NvencRuntimeAccess platformNvencRuntimeAccess() { return linuxNvencRuntimeAccess(); }

}  // namespace host::gpu
