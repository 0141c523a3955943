#include "stream/session/frame_buffer_layout.h"

namespace host {

std::optional<FrameBufferLayout> frameBufferLayout(std::uint64_t width, std::uint64_t height, bool requireNv12) {
  if (width < 1 || height < 1 || width > 0xFFFFFFFFull || height > 0xFFFFFFFFull) return std::nullopt;
  const bool even = width % 2 == 0 && height % 2 == 0;
  if (requireNv12 && !even) return std::nullopt;
  if (width > 536870911ull || height > 2147483647ull) return std::nullopt;
  const std::uint64_t pixels = width * height;
  if (pixels > 0x1FFFFFFFFFFFFFFFull || (requireNv12 && pixels > 2863311530ull)) return std::nullopt;
  FrameBufferLayout layout;
  const std::uint64_t nv12 = pixels + pixels / 2;
  layout.nv12Bytes = even && nv12 < 4294967296ull ? nv12 : 0;
  layout.bgraBytes = pixels * 4;
  layout.rowPitch = static_cast<std::uint32_t>(width * 4);
  return layout;
}

}  // namespace host
