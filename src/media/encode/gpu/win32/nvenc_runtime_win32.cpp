#include <windows.h>

#include "media/encode/gpu/nvenc_encoder.h"

namespace host::gpu {

NvencRuntimeAccess windowsNvencRuntimeAccess() {
  NvencRuntimeAccess access;
  access.loadLibrary = []() -> void* {
    // Only the driver's copy in System32: never one that a user could place beside the host.
    return LoadLibraryExW(L"nvEncodeAPI64.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  };
  access.symbol = [](void* library, const char* name) -> void* {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
  };
  access.freeLibrary = [](void* library) { FreeLibrary(static_cast<HMODULE>(library)); };
  access.createEvent = [](std::uint32_t& error) -> void* {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    error = event == nullptr ? GetLastError() : 0;
    return event;
  };
  access.resetEvent = [](void* event, std::uint32_t& error) {
    if (ResetEvent(static_cast<HANDLE>(event))) return true;
    error = GetLastError();
    return false;
  };
  access.waitEvent = [](void* event, std::uint32_t milliseconds) -> std::uint32_t {
    return WaitForSingleObject(static_cast<HANDLE>(event), milliseconds);
  };
  access.closeEvent = [](void* event) { CloseHandle(static_cast<HANDLE>(event)); };
  access.tickMs = [] { return static_cast<std::uint64_t>(GetTickCount64()); };
  access.sleepMs = [](std::uint32_t milliseconds) { Sleep(milliseconds); };
  return access;
}

NvencRuntimeAccess platformNvencRuntimeAccess() { return windowsNvencRuntimeAccess(); }

}  // namespace host::gpu
