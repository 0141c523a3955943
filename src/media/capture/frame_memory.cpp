#include "media/capture/frame_memory.h"

#include <algorithm>
#include <stdexcept>

namespace host {
namespace {

bool multiplyChecked(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

}  // namespace

void requireFrameMemory(std::int32_t width, std::int32_t height, std::uint64_t rgbFrames,
                        std::uint64_t nv12Frames, bool evenRequired) {
  requireFrameMemory(platformFrameMemoryAccess(), width, height, rgbFrames, nv12Frames,
                     evenRequired);
}

void requireFrameMemory(const FrameMemoryAccess& access, std::int32_t width, std::int32_t height,
                        std::uint64_t rgbFrames, std::uint64_t nv12Frames, bool evenRequired) {
  const auto unsupported = [] { throw std::runtime_error("frame_layout_unsupported"); };
  if (width <= 0 || height <= 0) unsupported();
  if (evenRequired && ((width & 1) != 0 || (height & 1) != 0)) unsupported();
  if (width > 0x1FFFFFFF) unsupported();
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixels > 0x1FFFFFFFFFFFFFFFull) unsupported();
  if (evenRequired && pixels > 0xAAAAAAAAull) unsupported();

  std::optional<MemoryStatus> status;
  if (access.memoryStatus) status = access.memoryStatus();
  if (!status) throw std::runtime_error("frame_memory_unavailable");
  const std::uint64_t available = std::min(status->availablePhysical, status->availableVirtual);

  const auto insufficient = [] { throw std::runtime_error("frame_memory_insufficient"); };
  const std::uint64_t rgbBytes = pixels * 4;
  const std::uint64_t nv12Bytes = pixels * 3 / 2;
  if (nv12Frames != 0 && nv12Bytes == 0) insufficient();
  std::uint64_t rgbTotal = 0, nv12Total = 0, total = 0;
  if (!multiplyChecked(rgbBytes, rgbFrames, rgbTotal) ||
      !multiplyChecked(nv12Bytes, nv12Frames, nv12Total) ||
      __builtin_add_overflow(rgbTotal, nv12Total, &total)) {
    insufficient();
  }
  if (total > available) insufficient();
}

}  // namespace host
