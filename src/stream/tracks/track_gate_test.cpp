#include "stream/tracks/track_gate.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace host {
namespace {

TrackGeometry track(std::uint8_t id, std::int32_t left, std::uint32_t w = 1920, std::uint32_t h = 1080) {
  return TrackGeometry{id, 1, w, h, w, h, left, 0, id == 0};
}

TrackLayout twoTracks() { return TrackLayout{7, true, {track(0, 0), track(1, 1920)}, false}; }

TEST(TrackLayout, ValidityRules) {
  struct Case {
    const char* name;
    std::function<void(TrackLayout&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"two tracks edge to edge", [](TrackLayout&) {}, true},
      {"one pixel overlap on both axes", [](TrackLayout& l) { l.tracks[1].left = 1919; }, false},
      {"overlap on one axis only", [](TrackLayout& l) { l.tracks[1].left = 1919; l.tracks[1].top = 1080; }, true},
      {"topology epoch 0", [](TrackLayout& l) { l.topologyEpoch = 0; }, false},
      {"no tracks", [](TrackLayout& l) { l.tracks.clear(); }, false},
      {"three tracks", [](TrackLayout& l) { l.tracks.push_back(track(1, 5000)); }, false},
      {"id 2", [](TrackLayout& l) { l.tracks[1].id = 2; }, false},
      {"id twice", [](TrackLayout& l) { l.tracks[1].id = 0; l.tracks[1].primary = false; }, false},
      {"track epoch 0", [](TrackLayout& l) { l.tracks[0].epoch = 0; }, false},
      {"width 15", [](TrackLayout& l) { l.tracks[0].width = 15; }, false},
      {"odd height", [](TrackLayout& l) { l.tracks[0].height = 1079; }, false},
      {"source narrower than output", [](TrackLayout& l) { l.tracks[0].sourceWidth = 1918; }, false},
      {"scaled down output", [](TrackLayout& l) { l.tracks[0].width = 1280; l.tracks[0].height = 720; }, true},
      {"second primary", [](TrackLayout& l) { l.tracks[1].primary = true; }, false},
      {"left -100 with source width 100",
       [](TrackLayout& l) {
         l.tracks.resize(1);
         l.tracks[0] = TrackGeometry{0, 1, 100, 100, 100, 100, -100, 0, false};
       },
       true},
      {"right edge beyond 32 bits", [](TrackLayout& l) { l.tracks[1].left = 2147483647 - 1919; }, false},
      {"too many pixels", [](TrackLayout& l) { l.tracks[0].width = l.tracks[0].sourceWidth = 65536; l.tracks[0].height = l.tracks[0].sourceHeight = 65536; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackLayout layout = twoTracks();
    c.change(layout);
    EXPECT_EQ(layout.isValid(), c.valid);
  }
}

TEST(TrackLayout, AdoptionFollowsTheTopologyEpoch) {
  struct Case {
    const char* name;
    std::function<void(TrackLayout&)> change;
    int answer;
  };
  const Case cases[] = {
      {"same layout again", [](TrackLayout&) {}, kLayoutUnchanged},
      {"same epoch, other width", [](TrackLayout& l) { l.tracks[0].width = 1280; }, kLayoutRefused},
      {"same epoch, audio off", [](TrackLayout& l) { l.audio = false; }, kLayoutRefused},
      {"older epoch", [](TrackLayout& l) { l.topologyEpoch = 6; }, kLayoutRefused},
      {"newer epoch, smaller track epoch",
       [](TrackLayout& l) {
         l.topologyEpoch = 8;
         l.tracks[0].epoch = 0;
       },
       kLayoutRefused},
      {"newer epoch, one track", [](TrackLayout& l) { l.topologyEpoch = 8; l.tracks.resize(1); }, kLayoutAdopted},
      {"invalid layout", [](TrackLayout& l) { l.topologyEpoch = 9; l.tracks[1].id = 0; }, kLayoutRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPacketGate gate;
    ASSERT_EQ(gate.adopt(twoTracks()), kLayoutAdopted);
    TrackLayout next = twoTracks();
    c.change(next);
    EXPECT_EQ(gate.adopt(next), c.answer);
  }
}

const std::vector<std::uint8_t> kKeyFrame = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88, 0x84};
const std::vector<std::uint8_t> kDelta = {0, 0, 0, 1, 0x41, 0x9a, 0x10};
const std::vector<std::uint8_t> kAudio = {1, 2, 3, 4, 5, 6, 7, 8};

TrackPacketRecord video(std::uint8_t trackId, std::uint64_t ts, const std::vector<std::uint8_t>& payload, bool key) {
  return TrackPacketRecord{1, static_cast<std::uint8_t>(key ? 1 : 0), trackId, 7, 1, ts, payload.data(), payload.size()};
}

TEST(TrackPacketGate, AdmitsVideoFromTheFirstKeyFrameAndAudioAfterEveryTrackStarted) {
  TrackPacketGate gate;
  ASSERT_EQ(gate.adopt(twoTracks()), kLayoutAdopted);
  const TrackPacketRecord audio{2, 0, 255, 7, 0, 10, kAudio.data(), kAudio.size()};
  EXPECT_EQ(gate.admit(video(0, 5, kDelta, false)), kPacketNoKeyFrameYet);
  EXPECT_EQ(gate.admit(audio), kPacketAudioBeforeVideo);
  EXPECT_EQ(gate.admit(video(0, 6, kKeyFrame, true)), kPacketAdmitted);
  EXPECT_FALSE(gate.allVideoStarted());
  EXPECT_EQ(gate.admit(audio), kPacketAudioBeforeVideo);
  EXPECT_EQ(gate.admit(video(1, 6, kKeyFrame, true)), kPacketAdmitted);
  EXPECT_TRUE(gate.allVideoStarted());
  EXPECT_EQ(gate.admit(audio), kPacketAdmitted);
  EXPECT_EQ(gate.admit(video(0, 7, kDelta, false)), kPacketAdmitted);
}

TEST(TrackPacketGate, RefusesWhatBreaksTheOrder) {
  struct Case {
    const char* name;
    std::function<void(TrackPacketRecord&)> change;
    int answer;
  };
  const std::vector<std::uint8_t> noIdr = {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x41, 0x88};
  const std::vector<std::uint8_t> junkFirst = {9, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88};
  const std::vector<std::uint8_t> forbidden = {0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0xe5, 0x88};
  const std::vector<std::uint8_t> three = {0, 0, 1};
  const Case cases[] = {
      {"key frame without IDR", [&](TrackPacketRecord& p) { p.payload = noIdr.data(); p.payloadLength = noIdr.size(); }, kPacketInvalid},
      {"byte before the start code", [&](TrackPacketRecord& p) { p.payload = junkFirst.data(); p.payloadLength = junkFirst.size(); }, kPacketInvalid},
      {"forbidden bit", [&](TrackPacketRecord& p) { p.payload = forbidden.data(); p.payloadLength = forbidden.size(); }, kPacketInvalid},
      {"three bytes", [&](TrackPacketRecord& p) { p.payload = three.data(); p.payloadLength = 3; }, kPacketInvalid},
      {"older topology", [](TrackPacketRecord& p) { p.topologyEpoch = 6; }, kPacketStale},
      {"newer topology", [](TrackPacketRecord& p) { p.topologyEpoch = 8; }, kPacketInvalid},
      {"track epoch 2", [](TrackPacketRecord& p) { p.trackEpoch = 2; }, kPacketInvalid},
      {"track 2", [](TrackPacketRecord& p) { p.track = 2; }, kPacketInvalid},
      {"flags 2", [](TrackPacketRecord& p) { p.flags = 3; }, kPacketInvalid},
      {"timestamp above 2^53-1", [](TrackPacketRecord& p) { p.timestamp = 9007199254740992ull; }, kPacketInvalid},
      {"empty payload", [](TrackPacketRecord& p) { p.payloadLength = 0; }, kPacketInvalid},
      {"kind 3", [](TrackPacketRecord& p) { p.kind = 3; }, kPacketInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrackPacketGate gate;
    ASSERT_EQ(gate.adopt(twoTracks()), kLayoutAdopted);
    TrackPacketRecord packet = video(0, 5, kKeyFrame, true);
    c.change(packet);
    EXPECT_EQ(gate.admit(packet), c.answer);
  }
}

TEST(TrackPacketGate, TimestampsGrowAndPcmComesInWholeSamples) {
  TrackPacketGate gate;
  ASSERT_EQ(gate.adopt(twoTracks()), kLayoutAdopted);
  ASSERT_EQ(gate.admit(video(0, 5, kKeyFrame, true)), kPacketAdmitted);
  ASSERT_EQ(gate.admit(video(1, 5, kKeyFrame, true)), kPacketAdmitted);
  EXPECT_EQ(gate.admit(video(0, 5, kDelta, false)), kPacketInvalid);
  const std::vector<std::uint8_t> six = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(gate.admit({2, 0, 255, 7, 0, 10, six.data(), six.size()}), kPacketInvalid);
  EXPECT_EQ(gate.admit({2, 0, 255, 7, 0, 10, kAudio.data(), kAudio.size()}), kPacketAdmitted);
  EXPECT_EQ(gate.admit({2, 0, 255, 7, 0, 10, kAudio.data(), kAudio.size()}), kPacketInvalid);

  TrackPacketGate opus;
  TrackLayout layout = twoTracks();
  layout.audioOpus = true;
  ASSERT_EQ(opus.adopt(layout), kLayoutAdopted);
  ASSERT_EQ(opus.admit(video(0, 5, kKeyFrame, true)), kPacketAdmitted);
  ASSERT_EQ(opus.admit(video(1, 5, kKeyFrame, true)), kPacketAdmitted);
  EXPECT_EQ(opus.admit({2, 0, 255, 7, 0, 10, six.data(), six.size()}), kPacketAdmitted);
}

}  // namespace
}  // namespace host
