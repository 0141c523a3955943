#include "media/capture/frame_encode_policy.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "media/capture/stream_statistics.h"
#include "media/capture/track_packet.h"

namespace host {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kSize = 10000;

struct Policy {
  FrameEncodePolicy policy;
  explicit Policy(RefinementSettings r = {}) : policy(kSize, r) {}
  EncodeDecision frame(const Bytes& f, std::uint64_t clock, bool force = false) {
    return policy.observeFrame(f.data(), f.size(), clock, force);
  }
};

TEST(FrameEncodePolicy, RefusesBadSizesSettingsFramesAndClocks) {
  EXPECT_THROW(FrameEncodePolicy(0, {}), std::runtime_error);
  EXPECT_THROW(FrameEncodePolicy(4294967296ull, {}), std::runtime_error);
  RefinementSettings tooMany{1000, 500, 250, 3, 601, 100000};
  EXPECT_THROW(FrameEncodePolicy(kSize, tooMany), std::runtime_error);
  RefinementSettings noQuiet{1000, 500, 250, 0, 10, 100000};
  EXPECT_THROW(FrameEncodePolicy(kSize, noQuiet), std::runtime_error);
  RefinementSettings quietAboveTarget{100, 50, 250, 3, 10, 100000};
  EXPECT_THROW(FrameEncodePolicy(kSize, quietAboveTarget), std::runtime_error);

  Policy p;
  const Bytes frame(kSize, 1);
  p.frame(frame, 100);
  const Bytes wrong(kSize - 1, 1);
  EXPECT_THROW(p.policy.observeFrame(wrong.data(), wrong.size(), 200, false), std::runtime_error);
  EXPECT_THROW(p.frame(frame, 99), std::runtime_error);

  // A bitrate change replaces the refinement, but never turns it on or off.
  FrameEncodePolicy refining(kSize, RefinementSettings{1000, 500, 250, 3, 90, 100000});
  EXPECT_NO_THROW(refining.setRefinement({2000, 1000, 500, 3, 90, 100000}));
  EXPECT_THROW(refining.setRefinement({}), std::runtime_error);
  EXPECT_THROW(refining.setRefinement(tooMany), std::runtime_error);
  FrameEncodePolicy plain(kSize, {});
  EXPECT_THROW(plain.setRefinement({2000, 1000, 500, 3, 90, 100000}), std::runtime_error);
}

TEST(FrameEncodePolicy, WithoutRefinementEncodesChangesRefreshesAndForcedFramesOnly) {
  Policy p;
  Bytes frame(kSize, 1);
  EXPECT_TRUE(p.frame(frame, 1000).encode) << "the first frame";
  EXPECT_TRUE(p.frame(frame, 2000).encode) << "still no key frame came back";
  EXPECT_TRUE(p.policy.acceptOutput(1000, true, 2500, 500));
  EXPECT_TRUE(p.policy.acceptOutput(2000, false, 2600, 500));
  EXPECT_FALSE(p.frame(frame, 3000).encode) << "unchanged";
  frame[kSize - 1] = 2;
  const EncodeDecision changed = p.frame(frame, 4000);
  EXPECT_TRUE(changed.encode && changed.changed);
  EXPECT_TRUE(p.frame(frame, 5000).encode) << "the change is still pending";
  EXPECT_TRUE(p.policy.acceptOutput(4000, false, 5100, 100));
  EXPECT_TRUE(p.policy.acceptOutput(5000, false, 5200, 100));
  EXPECT_FALSE(p.frame(frame, 6000).encode);
  const EncodeDecision forced = p.frame(frame, 7000, true);
  EXPECT_TRUE(forced.encode && forced.forced && forced.refresh && !forced.changed);
  EXPECT_TRUE(p.policy.acceptOutput(7000, false, 7100, 100));
  EXPECT_FALSE(p.frame(frame, 1007099).encode);
  const EncodeDecision refresh = p.frame(frame, 1007100);
  EXPECT_TRUE(refresh.encode && refresh.refresh && !refresh.forced);
}

TEST(FrameEncodePolicy, OutputCheckRefusesForeignTimestamps) {
  Policy p;
  Bytes frame(kSize, 1);
  EXPECT_FALSE(p.policy.acceptOutput(0, true, 10, 1)) << "nothing submitted";
  p.frame(frame, 100);
  frame[0] = 9;
  p.frame(frame, 200);
  EXPECT_FALSE(p.policy.acceptOutput(150, true, 300, 1)) << "never submitted";
  EXPECT_FALSE(p.policy.acceptOutput(200, true, 199, 1)) << "after its own output clock";
  EXPECT_TRUE(p.policy.acceptOutput(200, true, 300, 1));
  EXPECT_FALSE(p.policy.acceptOutput(200, true, 400, 1)) << "the same timestamp again";
  EXPECT_FALSE(p.policy.acceptOutput(100, true, 400, 1)) << "older ones were dropped";
  EXPECT_EQ(p.policy.outstanding(), 0u);
}

TEST(FrameEncodePolicy, GpuPathAndTheOutstandingBound) {
  FrameEncodePolicy policy(kSize, {});
  EXPECT_TRUE(policy.observeChange(false, 10, false).changed) << "nothing submitted yet";
  for (std::uint64_t clock = 11; clock < 11 + 1023; ++clock) {
    ASSERT_TRUE(policy.observeChange(true, clock, false).encode);
  }
  EXPECT_EQ(policy.outstanding(), 1024u);
  try {
    policy.observeChange(true, 5000, false);
    ADD_FAILURE() << "a 1025th outstanding frame";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Encoder output timestamps did not progress");
  }
  FrameEncodePolicy same(kSize, {});
  same.observeChange(true, 10, false);
  EXPECT_THROW(same.observeChange(true, 10, false), std::runtime_error);
}

TEST(FrameEncodePolicy, RefinementAfterALargeChange) {
  // 3 Mbit/s at 30 fps: target 12500 bytes, start 6250, quiet 3125, 3 quiet frames, 45 steps.
  RefinementSettings r{12500, 6250, 3125, 3, 45, 100000};
  Policy p(r);
  Bytes frame(kSize, 1);
  p.frame(frame, 1000);
  ASSERT_TRUE(p.policy.acceptOutput(1000, true, 2000, 9000));
  EXPECT_TRUE(p.policy.refining()) << "the first output counted as a large change";
  EXPECT_FALSE(p.frame(frame, 50000).encode) << "within the interval after the change";
  const EncodeDecision step = p.frame(frame, 101000);
  EXPECT_TRUE(step.encode && step.refine && !step.changed);
  ASSERT_TRUE(p.policy.acceptOutput(101000, false, 102000, 1000));
  std::uint64_t clock = 102000;
  for (int i = 0; i < 2; ++i) {
    clock += 16000;
    ASSERT_TRUE(p.frame(frame, clock).refine);
    ASSERT_TRUE(p.policy.acceptOutput(clock, false, clock + 1, 1000));
  }
  EXPECT_FALSE(p.policy.refining()) << "three small outputs in a row";
  EXPECT_FALSE(p.frame(frame, clock + 16000).encode);

  // A step budget ends refinement too.
  RefinementSettings few{12500, 6250, 3125, 3, 2, 0};
  Policy q(few);
  q.frame(frame, 1000);
  ASSERT_TRUE(q.policy.acceptOutput(1000, true, 1500, 9000));
  clock = 2000;
  for (int i = 0; i < 2; ++i, clock += 1000) {
    ASSERT_TRUE(q.frame(frame, clock).refine);
    ASSERT_TRUE(q.policy.acceptOutput(clock, false, clock + 1, 5000));
  }
  EXPECT_FALSE(q.frame(frame, clock).encode);
  EXPECT_FALSE(q.policy.refining());
}

TEST(TrackPacket, PacksAndReadsBackWithinItsRules) {
  const Bytes payload{1, 2, 3, 4, 5, 6};
  const Bytes cursorRecord(16, 2);
  TrackPacket video{1, 1, 0, 7, 9, 123456, payload.data(), payload.size()};
  Bytes out;
  ASSERT_TRUE(packTrackPacket(video, out, false));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 28),
            (Bytes{'Z', 'R', 'T', '1', 1, 1, 0, 0, 7, 0, 0, 0, 9, 0, 0, 0, 0x40, 0xE2, 1, 0, 0, 0,
                   0, 0, 6, 0, 0, 0}));
  TrackPacket read;
  ASSERT_TRUE(parseTrackPacketHeader(out.data(), out.size(), read, false));
  EXPECT_EQ(read.timestamp, 123456u);
  EXPECT_EQ(read.payloadLength, 6u);

  struct Case {
    const char* name;
    TrackPacket packet;
    bool anyAudio;
  };
  const Case refused[] = {
      {"empty payload", {1, 0, 0, 7, 9, 1, payload.data(), 0}, false},
      {"audio on track 0", {2, 0, 0, 7, 0, 1, payload.data(), 4}, false},
      {"video flags 2", {1, 2, 0, 7, 9, 1, payload.data(), 4}, false},
      {"video track 2", {1, 0, 2, 7, 9, 1, payload.data(), 4}, false},
      {"audio of 6 bytes", {2, 0, 255, 7, 0, 1, payload.data(), 6}, false},
      {"timestamp 2^53", {1, 0, 0, 7, 9, 9007199254740992ull, payload.data(), 4}, false},
      {"topology epoch 0", {1, 0, 0, 0, 9, 1, payload.data(), 4}, false},
      {"video track epoch 0", {1, 0, 0, 7, 0, 1, payload.data(), 4}, false},
      {"cursor on track 0", {3, 0, 0, 7, 0, 1, cursorRecord.data(), 16}, false},
      {"cursor with a track epoch", {3, 0, 255, 7, 9, 1, cursorRecord.data(), 16}, false},
      {"cursor record shorter than a state", {3, 0, 255, 7, 0, 1, cursorRecord.data(), 15}, false},
      {"kind 4", {4, 0, 255, 7, 0, 1, cursorRecord.data(), 16}, false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    Bytes untouched{42};
    EXPECT_FALSE(packTrackPacket(c.packet, untouched, c.anyAudio));
    EXPECT_EQ(untouched, Bytes{42});
  }
  TrackPacket cursor{3, 0, 255, 7, 0, 1, cursorRecord.data(), 16};
  EXPECT_TRUE(packTrackPacket(cursor, out, false)) << "a cursor state record";
    TrackPacket audio{2, 0, 255, 7, 0, 1, payload.data(), 6};
  EXPECT_TRUE(packTrackPacket(audio, out, true)) << "compressed audio may have any length";
  const Bytes header28(out.begin(), out.begin() + 28);
  EXPECT_FALSE(parseTrackPacketHeader(header28.data(), header28.size(), read, true));
}

TEST(TrackPacket, LosslessBatchHead) {
  EXPECT_EQ(writeLosslessBatchHeader(0x10780, 1080, 5, 0x0102, {3, 0x1234}),
            (Bytes{'T', 'S', 'L', '1', 0x80, 0x07, 0x38, 0x04, 5, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0,
                   0, 2, 0, 0, 0, 3, 0, 0x34, 0x12}));
}

TEST(StreamStatistics, PercentileHitchesAndMembers) {
  EXPECT_EQ(cappedPercentile({1, 2, 3, 4}, 0.5), 2);
  EXPECT_EQ(cappedPercentile({4, 3, 2, 1}, 0.95), 4);
  EXPECT_EQ(cappedPercentile({20000}, 0.5), 10000);

  HitchHistory history;
  history.records = {1000000, 1500000, 2000000};
  struct Case {
    std::uint64_t t;
    bool periodic;
  };
  const Case cases[] = {{2500000, true},  {5000000, true},  {5029000, true}, {2250000, false},
                        {5500000, false}, {2000000, false}, {2535000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(history.isPeriodic(c.t), c.periodic);
  }
  history.records = {1000000, 1050000, 1100000};
  EXPECT_FALSE(history.isPeriodic(1150000)) << "gaps under 100 ms";

  std::string text = "{";
  appendUnsignedMember(text, "a", 1);
  appendUnsignedMember(text, "b", 4294967295u);
  EXPECT_EQ(text, "{\"a\":1,\"b\":4294967295");
}

}  // namespace
}  // namespace host
