#include <windows.h>

#include "media/encode/gpu/amf_encoder.h"

namespace host::gpu {

AmfRuntimeAccess windowsAmfRuntimeAccess() {
  AmfRuntimeAccess access;
  access.loadLibrary = []() -> void* {
    // Only the driver's copy in System32: never one that a user could place beside the host.
    return LoadLibraryExW(L"amfrt64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  };
  access.symbol = [](void* library, const char* name) -> void* {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
  };
  access.freeLibrary = [](void* library) { FreeLibrary(static_cast<HMODULE>(library)); };
  access.tickMs = [] { return static_cast<std::uint64_t>(GetTickCount64()); };
  access.sleepMs = [](std::uint32_t milliseconds) { Sleep(milliseconds); };
  return access;
}

AmfRuntimeAccess platformAmfRuntimeAccess() { return windowsAmfRuntimeAccess(); }

}  // namespace host::gpu
