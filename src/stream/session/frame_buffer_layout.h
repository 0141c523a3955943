// The byte layout of a frame of a given size, used wherever a capture or display size is
// accepted: its BGRA size, its NV12 size when it has one, and its BGRA row pitch.
#pragma once

#include <cstdint>
#include <optional>

namespace host {

struct FrameBufferLayout {
  std::uint64_t bgraBytes = 0;
  std::uint64_t nv12Bytes = 0;  // 0: no NV12 layout (odd size, or larger than 32 bits)
  std::uint32_t rowPitch = 0;
  friend bool operator==(const FrameBufferLayout&, const FrameBufferLayout&) = default;
};

// Nothing unless width and height are 1..4294967295, width <= 536870911, height <=
// 2147483647 and width x height <= 2^61 - 1; with requireNv12 both must also be even and
// width x height at most 2863311530.
std::optional<FrameBufferLayout> frameBufferLayout(std::uint64_t width, std::uint64_t height, bool requireNv12);

}  // namespace host
