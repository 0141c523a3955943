#include "stream/session/frame_buffer_layout.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(FrameBufferLayout, Table) {
  struct Case {
    std::uint64_t w, h;
    bool nv12;
    std::optional<FrameBufferLayout> layout;
  };
  const Case cases[] = {
      {1920, 1080, true, FrameBufferLayout{8294400, 3110400, 7680}},
      {1921, 1080, false, FrameBufferLayout{8298720, 0, 7684}},
      {1921, 1080, true, std::nullopt},
      {65536, 65536, true, std::nullopt},  // 4294967296 pixels
      {65536, 65536, false, FrameBufferLayout{17179869184ull, 0, 262144}},  // NV12 would not fit 32 bits
      {0, 1080, false, std::nullopt},
      {536870912, 2, false, std::nullopt},
      {536870911, 1, false, FrameBufferLayout{2147483644ull, 0, 2147483644u}},
      {2, 2147483648ull, false, std::nullopt},
      {0x100000000ull, 2, false, std::nullopt},
      {0xAAAA, 0x10000, true, FrameBufferLayout{0xAAAA0000ull * 4, 0xAAAA0000ull * 3 / 2, 0xAAAA * 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h) + (c.nv12 ? " nv12" : ""));
    EXPECT_EQ(frameBufferLayout(c.w, c.h, c.nv12), c.layout);
  }
}

}  // namespace
}  // namespace host
