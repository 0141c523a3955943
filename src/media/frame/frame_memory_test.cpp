#include "media/frame/frame_memory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace host {
namespace {

std::string frameMemoryFailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(FrameLayoutMemory, NeedOfOneAndTwoLayouts) {
  struct Case {
    const char* name;
    std::vector<FrameLayout> layouts;
    std::optional<std::uint64_t> need;
  };
  const FrameLayout hd{1920, 1080, 1280, 720, true};
  const Case cases[] = {
      // S = 8294400, D = 3686400, N = 1382400: 5S + 4D + 16N.
      {"1080p to 720p keeping the source", {hd}, 78336000},
      {"without the source", {FrameLayout{1920, 1080, 1280, 720, false}}, 78336000 - 8294400},
      {"two", {hd, hd}, 2 * 78336000ull},
      {"none", {}, std::nullopt},
      {"three", {hd, hd, hd}, std::nullopt},
      {"target larger than the source", {FrameLayout{1280, 720, 1920, 1080, false}}, std::nullopt},
      {"odd target", {FrameLayout{1920, 1080, 1281, 720, false}}, std::nullopt},
      {"15 high", {FrameLayout{1920, 15, 1280, 14, false}}, std::nullopt},
      {"target above 0xAAAAAAAA pixels", {FrameLayout{0x10000, 0x10000, 0xAAAC, 0x10000, false}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(frameLayoutMemoryNeed(c.layouts), c.need);
  }
}

TEST(FrameLayoutMemory, RequireAnswersTheAvailableMemory) {
  std::optional<AvailableMemory> status = AvailableMemory{100000000, 90000000};
  FrameMemoryAccess access;
  access.memoryStatus = [&] { return status; };
  const std::vector<FrameLayout> hd = {FrameLayout{1920, 1080, 1280, 720, true}};
  EXPECT_EQ(requireFrameLayoutMemory(access, hd), 90000000u);
  status = AvailableMemory{78335999, 1ull << 40};
  EXPECT_EQ(frameMemoryFailureOf([&] { requireFrameLayoutMemory(access, hd); }), "frame_memory_insufficient");
  status.reset();
  EXPECT_EQ(frameMemoryFailureOf([&] { requireFrameLayoutMemory(access, hd); }), "frame_memory_unavailable");
  EXPECT_EQ(frameMemoryFailureOf([&] { requireFrameLayoutMemory(access, std::vector<FrameLayout>{}); }), "frame_layout_unsupported");
}

}  // namespace
}  // namespace host
