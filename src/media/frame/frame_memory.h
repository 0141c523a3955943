// Checks that pictures of a size can be laid out and that the machine has the memory to hold a
// number of them before a capture or an encoder allocates any.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace host {

struct AvailableMemory {
  std::uint64_t availablePhysical = 0;
  std::uint64_t availableVirtual = 0;
};

// memoryStatus: GlobalMemoryStatusEx on Windows, /proc/meminfo and the address-space limit on
// Linux; nothing when the status cannot be read.
struct FrameMemoryAccess {
  std::function<std::optional<AvailableMemory>()> memoryStatus;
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

// One captured output of a stream or track: the capture size, the encode size, and whether the
// source-size frame is kept as well.
struct FrameLayout {
  std::uint32_t sourceWidth = 0;
  std::uint32_t sourceHeight = 0;
  std::uint32_t targetWidth = 0;
  std::uint32_t targetHeight = 0;
  bool keepsSource = false;
};

// The bytes the frames of one or two layouts need: per layout, with S, D the source and target
// BGRA sizes and N the target NV12 size (0 above 32 bits), 4S + 4D + 16N, plus S when it keeps
// the source. Nothing for another number of layouts, a side below 16 or above 536870911 wide
// (2147483647 high), an odd target side, a target above 2863311530 pixels or larger than its
// source, or an overflow.
std::optional<std::uint64_t> frameLayoutMemoryNeed(std::span<const FrameLayout> layouts);

// The available memory (the smaller of physical and virtual) when it holds the layouts' need.
// Throws "frame_layout_unsupported" for an invalid layout, "frame_memory_unavailable" when the
// memory status cannot be read, "frame_memory_insufficient" when less is available.
std::uint64_t requireFrameLayoutMemory(std::span<const FrameLayout> layouts);
std::uint64_t requireFrameLayoutMemory(const FrameMemoryAccess& access, std::span<const FrameLayout> layouts);

}  // namespace host
