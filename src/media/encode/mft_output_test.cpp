#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/encode/mft_encoder.h"

namespace host {
namespace {

using Bytes = std::vector<std::uint8_t>;

const Bytes kHeaders{0, 0, 0, 1, 0x67, 66, 0, 31, 0xAB, 0, 0, 0, 1, 0x68, 0xCE, 0x3C};
const Bytes kIdr{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
const Bytes kDelta{0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x10};

Bytes join(const Bytes& a, const Bytes& b) {
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

TEST(MftOutput, KeyFramesCarryTheirParameterSets) {
  struct Case {
    const char* name;
    Bytes output;
    std::int64_t sampleTime;
    Bytes bytes;
    bool key;
    std::uint64_t timestamp;
    int headerReads;
  };
  const Bytes idrLengthPrefixed{0, 0, 0, 4, 0x65, 0x88, 0x84, 0x00};
  const Case cases[] = {
      {"key frame without SPS and PPS", kIdr, 166666, join(kHeaders, kIdr), true, 16666, 1},
      {"key frame with both", join(kHeaders, kIdr), 0, join(kHeaders, kIdr), true, 0, 0},
      {"delta frame", kDelta, 333333, kDelta, false, 33333, 0},
      {"negative sample time", kDelta, -50, kDelta, false, 0, 0},
      {"length-prefixed key frame", idrLengthPrefixed, 10, join(kHeaders, kIdr), true, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes headers;
    int reads = 0;
    const auto frame = mftOutputFrame(c.output.data(), c.output.size(), c.sampleTime, headers,
                                      [&] {
                                        ++reads;
                                        headers = kHeaders;
                                      });
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->bytes, c.bytes);
    EXPECT_EQ(frame->keyFrame, c.key);
    EXPECT_EQ(frame->timestamp, c.timestamp);
    EXPECT_EQ(reads, c.headerReads);
  }
}

TEST(MftOutput, MissingHeadersEmptyOutputAndTuning) {
  Bytes headers;
  try {
    mftOutputFrame(kIdr.data(), kIdr.size(), 0, headers, [] {});
    ADD_FAILURE() << "a key frame without parameter sets passed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "H264 sequence headers unavailable");
  }
  EXPECT_FALSE(mftOutputFrame(nullptr, 0, 0, headers, [] {}).has_value());
  // An avcC record becomes Annex B with four-byte start codes.
  const Bytes avcc{1, 0x42, 0, 0x1F, 0xFF, 0xE1, 0, 4, 0x67, 0x42, 0, 0x1F, 1, 0, 2, 0x68, 0xCE};
  const auto frame = mftOutputFrame(avcc.data(), avcc.size(), 0, headers, [] {});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->bytes, (Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0x1F, 0, 0, 0, 1, 0x68, 0xCE}));
  EXPECT_FALSE(frame->keyFrame);

  EXPECT_THROW(validateMftTuning({66, -1, true}), std::runtime_error);
  EXPECT_THROW(validateMftTuning({88, -1, false}), std::runtime_error);
  EXPECT_THROW(validateMftTuning({100, 101, false}), std::runtime_error);
  EXPECT_NO_THROW(validateMftTuning({100, 50, true}));
  EXPECT_NO_THROW(validateMftTuning({}));
}

// Output is collected until the transform asks for input; a few empty outputs in between are
// dropped, but a transform that only ever answers with empty outputs fails instead of keeping
// the encoder's thread forever.
TEST(MftOutput, CollectionEndsWhenTheTransformNeedsInputOrStalls) {
  struct Case {
    const char* name;
    std::vector<std::optional<bool>> answers;  // nothing: needs input; false: empty; true: a frame
    bool endless;                              // after the answers: empty outputs for ever
    std::size_t frames;
    std::string error;
  };
  const std::vector<std::optional<bool>> emptyRun(kMftEmptyOutputLimit - 1, false);
  auto with = [](std::vector<std::optional<bool>> a, std::vector<std::optional<bool>> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"frames, then input wanted", {true, true, std::nullopt}, false, 2, ""},
      {"empty outputs between frames", with(with({true}, emptyRun), {true, std::nullopt}), false, 2, ""},
      {"a run of empty outputs restarts after a frame", with(with(emptyRun, {true}), with(emptyRun, {std::nullopt})),
       false, 1, ""},
      {"only empty outputs", {}, true, 0, "Receive H264 output"},
      {"a frame, then only empty outputs", {true}, true, 1, "Receive H264 output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0;
    int calls = 0;
    std::vector<Frame> out;
    std::string error;
    try {
      collectMftOutput(
          [&] {
            MftOutputStep step;
            if (++calls > 1000) {  // a bound for the test itself
              step.needMoreInput = true;
              return step;
            }
            if (next >= c.answers.size()) {
              if (!c.endless) ADD_FAILURE() << "asked past the script";
              return step;
            }
            const std::optional<bool> answer = c.answers[next++];
            if (!answer) {
              step.needMoreInput = true;
            } else if (*answer) {
              step.frame = Frame{kDelta, 0, false};
            }
            return step;
          },
          out);
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(out.size(), c.frames);
    EXPECT_LT(calls, 1000) << "still asking";
  }
}

}  // namespace
}  // namespace host
