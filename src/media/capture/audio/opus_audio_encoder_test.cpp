#include "media/capture/audio/opus_audio_encoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace host {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Packet {
  std::uint16_t sequence = 0;
  std::uint64_t timestamp = 0;
  Bytes opus;
};

// Reads the media frame the way the client does: kind, flags, epoch, timestamp, then the
// sequence number and the Opus packet.
Packet readFrame(const Bytes& frame) {
  Packet p;
  EXPECT_GE(frame.size(), 15u);
  if (frame.size() < 15) return p;
  EXPECT_EQ(frame[0], 2);  // audio
  EXPECT_EQ(frame[1], 0);  // flags
  EXPECT_EQ(frame[2] | frame[3] << 8, 0);
  for (int i = 0; i < 8; ++i) p.timestamp |= static_cast<std::uint64_t>(frame[4 + i]) << (8 * i);
  p.sequence = static_cast<std::uint16_t>(frame[12] | frame[13] << 8);
  p.opus.assign(frame.begin() + 14, frame.end());
  return p;
}

// Stereo frames of a quiet tone, as little-endian bytes.
Bytes pcm(std::size_t frames) {
  Bytes bytes(frames * 4);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto v = static_cast<std::int16_t>(static_cast<int>(i % 96) * 200 - 9600);
    for (int c = 0; c < 2; ++c) {
      bytes[i * 4 + c * 2] = static_cast<std::uint8_t>(v & 0xFF);
      bytes[i * 4 + c * 2 + 1] = static_cast<std::uint8_t>((v >> 8) & 0xFF);
    }
  }
  return bytes;
}

class OpusAudioEncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!opusAvailable()) GTEST_SKIP() << "this build has no libopus";
    encoder = createOpusEncoder();
    ASSERT_TRUE(encoder.ok);
  }
  OpusAudioEncoder::Sink sink() {
    return [this](Bytes frame) { packets.push_back(readFrame(frame)); };
  }
  OpusAudioEncoder encoder;
  std::vector<Packet> packets;
};

TEST_F(OpusAudioEncoderTest, StagesTenMillisecondPacketsStampedWithTheirFirstFrame) {
  struct Push {
    std::uint64_t timestamp;
    std::size_t bytes;
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    std::vector<std::pair<std::uint16_t, std::uint64_t>> expected;  // sequence, timestamp
    std::uint64_t leftStaged;
  };
  const Case cases[] = {
      {"960 frames at once", {{1000, 960 * 4}}, {{0, 1000}, {1, 11000}}, 0},
      // The second packet starts 380 frames into the second chunk: 380 / 48 kHz = 7916 us.
      {"chunks across packets", {{0, 100 * 4}, {50000, 860 * 4}}, {{0, 0}, {1, 57916}}, 0},
      {"short of a packet", {{7, 479 * 4}}, {}, 479},
      {"odd byte count", {{0, 480 * 4 + 3}}, {{0, 0}}, 0},
      {"empty chunk", {{0, 0}, {5, 2}}, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    encoder = createOpusEncoder();
    packets.clear();
    for (const Push& push : c.pushes) {
      const Bytes bytes = pcm(push.bytes / 4 + 1);
      encoder.push(push.timestamp, bytes.data(), push.bytes, sink());
    }
    ASSERT_EQ(packets.size(), c.expected.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      EXPECT_EQ(packets[i].sequence, c.expected[i].first);
      EXPECT_EQ(packets[i].timestamp, c.expected[i].second);
      ASSERT_FALSE(packets[i].opus.empty());
      EXPECT_LE(packets[i].opus.size(), kOpusMaxPacketBytes);
      // TOC byte (RFC 6716, 3.1): configuration 30 is CELT-only fullband 10 ms; stereo; one frame.
      EXPECT_EQ(packets[i].opus[0], 30 << 3 | 1 << 2 | 0);
    }
    EXPECT_EQ(encoder.stagedFrames, c.leftStaged);
  }
}

TEST_F(OpusAudioEncoderTest, PaddedFlushSendsOnePacketAndTheSequenceWraps) {
  encoder.sequence = 65535;
  const Bytes bytes = pcm(100);
  encoder.push(20000, bytes.data(), bytes.size(), sink());
  EXPECT_TRUE(packets.empty());
  // What the capture loop does after 20 ms without sound: pad with silence and flush.
  for (std::size_t i = encoder.stagedFrames * 2; i < kOpusFrameSamples * 2; ++i) encoder.staging[i] = 0;
  encoder.stagedFrames = kOpusFrameSamples;
  encoder.flush(sink());
  const Bytes more = pcm(480);
  encoder.push(40000, more.data(), more.size(), sink());
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].sequence, 65535);
  EXPECT_EQ(packets[0].timestamp, 20000u);
  EXPECT_EQ(packets[1].sequence, 0);
  EXPECT_EQ(packets[1].timestamp, 40000u);
  EXPECT_EQ(encoder.stagedFrames, 0u);
}

TEST(OpusAudioEncoder, AnEncoderThatIsNotOkSendsNothing) {
  OpusAudioEncoder encoder;  // as createOpusEncoder leaves it when libopus fails or is absent
  EXPECT_FALSE(encoder.ok);
  int sent = 0;
  const Bytes bytes = pcm(960);
  encoder.push(0, bytes.data(), bytes.size(), [&](Bytes) { ++sent; });
  encoder.flush([&](Bytes) { ++sent; });
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(createOpusEncoder().ok, opusAvailable());
}

}  // namespace
}  // namespace host
