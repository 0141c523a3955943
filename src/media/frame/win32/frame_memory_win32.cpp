#include <windows.h>

#include "media/frame/frame_memory.h"

namespace host {

FrameMemoryAccess windowsFrameMemoryAccess() {
  FrameMemoryAccess access;
  access.memoryStatus = []() -> std::optional<AvailableMemory> {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!GlobalMemoryStatusEx(&status)) return std::nullopt;
    return AvailableMemory{status.ullAvailPhys, status.ullAvailVirtual};
  };
  return access;
}

FrameMemoryAccess platformFrameMemoryAccess() { return windowsFrameMemoryAccess(); }

}  // namespace host
