// Checks that pictures of a size can be laid out and that the machine has the memory to hold a
// number of them before a capture or an encoder allocates any.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace host {

struct MemoryStatus {
  std::uint64_t availablePhysical = 0;
  std::uint64_t availableVirtual = 0;
};

// memoryStatus: GlobalMemoryStatusEx on Windows, /proc/meminfo and the address-space limit on
// Linux; nothing when the status cannot be read.
struct FrameMemoryAccess {
  std::function<std::optional<MemoryStatus>()> memoryStatus;
};

FrameMemoryAccess platformFrameMemoryAccess();
FrameMemoryAccess windowsFrameMemoryAccess();
FrameMemoryAccess linuxFrameMemoryAccess();

// Throws "frame_layout_unsupported" when width or height is not positive, odd while even sizes
// are required, width above 0x1FFFFFFF, or width x height above 2^61 - 1 (0xAAAAAAAA with even
// sizes required); "frame_memory_unavailable" when the memory status cannot be read;
// "frame_memory_insufficient" when rgbFrames BGRA frames plus nv12Frames NV12 frames overflow or
// exceed the smaller of available physical and virtual memory.
void requireFrameMemory(std::int32_t width, std::int32_t height, std::uint64_t rgbFrames,
                        std::uint64_t nv12Frames, bool evenRequired);
void requireFrameMemory(const FrameMemoryAccess& access, std::int32_t width, std::int32_t height,
                        std::uint64_t rgbFrames, std::uint64_t nv12Frames, bool evenRequired);

}  // namespace host
