/*
 * Checks whether the frames a caller plans to hold fit in memory, before they are allocated. Two
 * paths share the pattern: validate dimensions, compute a byte total with overflow checks, then
 * compare it with the smaller of available physical and virtual memory. One path takes explicit
 * frame counts, the other derives fixed counts from layouts. Failures surface as runtime_error
 * with a short code as its message. Nothing is reserved, so a pass only reflects the moment of the
 * reading.
 */
#include "media/frame/frame_memory.h"

#include <algorithm>
#include <stdexcept>

namespace host {
namespace {

bool multiplyChecked(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  // The builtin returns true on overflow and still stores the wrapped product, so out is
  // meaningless when this returns false.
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
  // Keeps a row of 4-byte pixels within a signed 32-bit value: 536870911 * 4 = 2147483644.
  if (width > 0x1FFFFFFF) unsupported();
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
  if (pixels > 0x1FFFFFFFFFFFFFFFull) unsupported();
  // At this limit the NV12 size is 2863311530 * 3 / 2 = 4294967295, the largest 32-bit unsigned
  // value.
  if (evenRequired && pixels > 0xAAAAAAAAull) unsupported();

  std::optional<AvailableMemory> status;
  // An empty callback counts as a failed reading, so both end in frame_memory_unavailable.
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

std::optional<std::uint64_t> frameLayoutMemoryNeed(std::span<const FrameLayout> layouts) {
  if (layouts.empty() || layouts.size() > 2) return std::nullopt;
  std::uint64_t total = 0;
  for (const FrameLayout& l : layouts) {
    const std::uint64_t sw = l.sourceWidth, sh = l.sourceHeight, tw = l.targetWidth, th = l.targetHeight;
    if (sw < 16 || sh < 16 || tw < 16 || th < 16) return std::nullopt;
    if (sw > 536870911 || sh > 2147483647 || tw > 536870911 || th > 2147483647) return std::nullopt;
    if (tw % 2 != 0 || th % 2 != 0 || tw * th > 2863311530ull || tw > sw || th > sh) return std::nullopt;
    std::uint64_t s = 0, d = 0, part = 0;
    if (!multiplyChecked(sw * sh, 4, s) || !multiplyChecked(tw * th, 4, d)) return std::nullopt;
    std::uint64_t n = tw * th * 3 / 2;
    if (n > 4294967295ull) n = 0;
    std::uint64_t s4 = 0, d4 = 0, n16 = 0;
    // Budgets four source RGB frames, four target RGB frames and 16 NV12 frames, plus one more
    // source frame if keepsSource. For 1920x1080 to 1280x720: 33177600 + 14745600 + 22118400 =
    // 70041600 bytes, or 78336000 with the kept source.
    if (!multiplyChecked(s, 4, s4) || !multiplyChecked(d, 4, d4) || !multiplyChecked(n, 16, n16) ||
        __builtin_add_overflow(s4, d4, &part) || __builtin_add_overflow(part, n16, &part) ||
        (l.keepsSource && __builtin_add_overflow(part, s, &part)) || __builtin_add_overflow(total, part, &total)) {
      return std::nullopt;
    }
  }
  return total;
}

std::uint64_t requireFrameLayoutMemory(std::span<const FrameLayout> layouts) {
  return requireFrameLayoutMemory(platformFrameMemoryAccess(), layouts);
}

std::uint64_t requireFrameLayoutMemory(const FrameMemoryAccess& access, std::span<const FrameLayout> layouts) {
  // Computed before memory is queried, so a bad layout is reported even when no reading is
  // available.
  const std::optional<std::uint64_t> need = frameLayoutMemoryNeed(layouts);
  if (!need) throw std::runtime_error("frame_layout_unsupported");
  std::optional<AvailableMemory> status;
  if (access.memoryStatus) status = access.memoryStatus();
  if (!status) throw std::runtime_error("frame_memory_unavailable");
  const std::uint64_t available = std::min(status->availablePhysical, status->availableVirtual);
  if (available < *need) throw std::runtime_error("frame_memory_insufficient");
  // Returns the memory found available, not the need; an exact fit passes.
  return available;
}

}  // namespace host
