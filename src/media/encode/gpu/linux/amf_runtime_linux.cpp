// No AMF runtime exists for the simulated machine: the library never loads, so construction ends
// with "Installed AMD AMF runtime is unavailable" as on a Windows machine without the driver.
#include "media/encode/gpu/linux/steady_clock_linux.h"
#include "media/encode/gpu/amf_encoder.h"

namespace host::gpu {

AmfRuntimeAccess linuxAmfRuntimeAccess() {
  AmfRuntimeAccess access;
  access.loadLibrary = []() -> void* { return nullptr; };
  access.symbol = [](void*, const char*) -> void* { return nullptr; };
  access.freeLibrary = [](void*) {};
  access.tickMs = &steadyMilliseconds;
  access.sleepMs = &sleepMilliseconds;
  return access;
}

AmfRuntimeAccess platformAmfRuntimeAccess() { return linuxAmfRuntimeAccess(); }

}  // namespace host::gpu
