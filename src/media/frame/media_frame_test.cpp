#include "media/frame/media_frame.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace host {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(MediaFrame, PacksHeaderAndPayload) {
  const Bytes payload{0xAA};
  EXPECT_EQ(packMediaFrame(1, 258, payload.data(), payload.size(), true, true),
            (Bytes{0x01, 0x03, 0, 0, 0x02, 0x01, 0, 0, 0, 0, 0, 0, 0xAA}));
  const Bytes largest(kMaxMediaFrameBytes - 12, 7);
  EXPECT_EQ(packMediaFrame(2, 0, largest.data(), largest.size(), false, false).size(),
            kMaxMediaFrameBytes);
  const Bytes tooLarge(kMaxMediaFrameBytes - 11, 7);
  EXPECT_THROW(packMediaFrame(1, 0, tooLarge.data(), tooLarge.size(), false, false),
               std::runtime_error);
  EXPECT_THROW(packMediaFrame(1, 0, payload.data(), 0, false, false), std::runtime_error);
}

TEST(ToAnnexB, ConvertsEveryEncoderForm) {
  struct Case {
    const char* name;
    Bytes input;
    Bytes output;
    const char* error;
  };
  const Case cases[] = {
      {"already Annex B", {0, 0, 1, 0x65, 0x88}, {0, 0, 1, 0x65, 0x88}, nullptr},
      {"empty", {}, {}, nullptr},
      {"length prefixed", {0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00, 0x10},
       {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10}, nullptr},
      {"zero NAL length", {0, 0, 0, 0}, {}, "Invalid H264 NAL length"},
      {"NAL running past the end", {0, 0, 0, 9, 0x65}, {}, "Invalid H264 NAL length"},
      {"truncated length", {0, 1}, {}, "Invalid H264 packet"},
      {"avcC with SPS and PPS",
       {1, 0x42, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1F, 1, 0, 2, 0x68, 0xCE},
       {0, 0, 0, 1, 0x67, 0x42, 0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE}, nullptr},
      {"avcC SPS past the end", {1, 0x42, 0, 0x1F, 0xFF, 0xE1, 0, 9, 0x67},
       {}, "Invalid codec sequence length"},
      {"avcC without room for the SPS length", {1, 0x42, 0, 0x1F, 0xFF, 0xE1, 0}, {},
       "Invalid codec sequence header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error == nullptr) {
      EXPECT_EQ(toAnnexB(c.input.data(), c.input.size()), c.output);
    } else {
      try {
        toAnnexB(c.input.data(), c.input.size());
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

TEST(InspectAnnexB, WalksUnitsStrictly) {
  const Bytes sps31{0, 0, 0, 1, 0x67, 66, 0, 31, 0xAB};
  const Bytes sps40{0, 0, 1, 0x67, 66, 0, 40, 0xAB};
  const Bytes pps{0, 0, 1, 0x68, 0xCE, 0x3C};
  const Bytes idr{0, 0, 0, 1, 0x65, 0x88, 0x84};
  const Bytes delta{0, 0, 1, 0x41, 0x9A};
  const auto join = [](std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  struct Case {
    const char* name;
    Bytes data;
    AccessUnitInfo expected;
    std::uint64_t bound = 4194240;
  };
  const Case cases[] = {
      {"key frame", join({sps31, pps, idr}), {1, 1, 1, 1, 66, 31}},
      {"delta frame", delta, {1, 0, 0, 0, 0, 0}},
      {"second SPS with another level", join({sps31, pps, sps40, idr}), {}},
      {"same SPS twice", join({sps31, sps31, pps, idr}), {1, 1, 1, 1, 66, 31}},
      {"forbidden bit", {0, 0, 1, 0xE5, 0x88}, {}},
      {"type 0", {0, 0, 1, 0x00, 0x88}, {}},
      {"type 24", {0, 0, 1, 0x18, 0x88}, {}},
      {"no start code first", {0x65, 0, 0, 1, 0x65, 0x88}, {}},
      {"start code and nothing else", {0, 0, 1}, {}},
      {"header without payload", {0, 0, 1, 0x65}, {}},
      {"empty unit between start codes", {0, 0, 1, 0x65, 0, 0, 1, 0x41, 0x9A}, {}},
      {"short SPS", {0, 0, 1, 0x67, 66, 0}, {}},
      {"empty", {}, {}},
      {"over the bound", join({sps31, pps, idr}), {}, 10},
      {"garbage", {0, 0, 0, 0, 0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inspectAnnexBAccessUnit(c.data.data(), c.data.size(), c.bound), c.expected);
  }
  EXPECT_EQ(inspectAnnexBAccessUnit(nullptr, 5, 100), AccessUnitInfo{});
}

TEST(InspectAnnexB, RandomAndTruncatedInputNeverReadsOutOfBounds) {
  // Each input lives in its own exact-size allocation, so a read past the end is caught by the
  // address sanitizer of the Linux build.
  std::mt19937 random(99);
  const Bytes valid{0, 0, 0, 1, 0x67, 66, 0, 31, 0xAB, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88};
  for (std::size_t cut = 0; cut <= valid.size(); ++cut) {
    const Bytes part(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(cut));
    inspectAnnexBAccessUnit(part.data(), part.size(), 4194240);
    try {
      toAnnexB(part.data(), part.size());
    } catch (const std::runtime_error&) {
    }
  }
  for (int round = 0; round < 2000; ++round) {
    Bytes data(random() % 40);
    for (auto& b : data) b = static_cast<std::uint8_t>(random() % 4 == 0 ? 0 : random());
    if (data.size() > 4 && round % 3 == 0) data[0] = data[1] = 0, data[2] = 1;
    const AccessUnitInfo info = inspectAnnexBAccessUnit(data.data(), data.size(), 4194240);
    EXPECT_TRUE(!info.hasIdr || info.hasSlice);
    EXPECT_TRUE(info.hasSps || info.profileIdc == 0);
    try {
      const Bytes out = toAnnexB(data.data(), data.size());
      // Whatever comes out is Annex B itself: the inspector may refuse it, never misread it.
      if (!out.empty()) {
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out[1], 0);
      }
    } catch (const std::runtime_error&) {
    }
  }
}

}  // namespace
}  // namespace host
