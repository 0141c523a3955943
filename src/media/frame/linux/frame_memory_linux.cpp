#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "media/frame/frame_memory.h"

namespace host {

FrameMemoryAccess linuxFrameMemoryAccess() {
  FrameMemoryAccess access;
  access.memoryStatus = []() -> std::optional<AvailableMemory> {
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    std::optional<std::uint64_t> availableKib;
    while (std::getline(meminfo, line)) {
      if (line.rfind("MemAvailable:", 0) == 0) {
        std::istringstream fields(line.substr(13));
        std::uint64_t kib = 0;
        if (fields >> kib) availableKib = kib;
        break;
      }
    }
    if (!availableKib) return std::nullopt;
    AvailableMemory status;
    status.availablePhysical = *availableKib * 1024;
    // A 64-bit process has 128 TiB of user address space unless a limit says otherwise.
    status.availableVirtual = 1ull << 47;
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      status.availableVirtual = limit.rlim_cur;
    }
    return status;
  };
  return access;
}

FrameMemoryAccess platformFrameMemoryAccess() { return linuxFrameMemoryAccess(); }

}  // namespace host
