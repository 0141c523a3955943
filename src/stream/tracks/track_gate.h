// The shape of a tracks-mode stream (its layout of one or two tracks) and the gate every packet
// of the stream passes: packets of an older topology are stale, a track's video starts with a
// complete key frame, timestamps only grow, and audio waits until every video track started.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace host {

struct TrackGeometry {
  std::uint8_t id = 0;
  std::uint32_t epoch = 0;
  std::uint32_t width = 0;   // encoded picture
  std::uint32_t height = 0;
  std::uint32_t sourceWidth = 0;  // captured desktop rectangle
  std::uint32_t sourceHeight = 0;
  std::int32_t left = 0;
  std::int32_t top = 0;
  bool primary = false;
  friend bool operator==(const TrackGeometry&, const TrackGeometry&) = default;
};

struct TrackLayout {
  std::uint32_t topologyEpoch = 0;
  bool audio = false;
  std::vector<TrackGeometry> tracks;
  bool audioOpus = false;

  bool isValid() const;
};

// A packet as the gate sees it: kind 1 video, 2 audio; flags bit 0 key frame; track 255 and
// track epoch 0 for audio.
struct TrackPacketRecord {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::uint8_t track = 0;
  std::uint32_t topologyEpoch = 0;
  std::uint32_t trackEpoch = 0;
  std::uint64_t timestamp = 0;
  const std::uint8_t* payload = nullptr;
  std::size_t payloadLength = 0;
};

enum : int { kLayoutAdopted = 0, kLayoutUnchanged = 1, kLayoutRefused = 2 };
enum : int {
  kPacketAdmitted = 0,
  kPacketStale = 1,
  kPacketNoKeyFrameYet = 2,
  kPacketAudioBeforeVideo = 3,
  kPacketInvalid = 4,
};

// True when the payload is an Annex B access unit holding an IDR slice, an SPS and a PPS.
bool isCompleteKeyFrame(const std::uint8_t* payload, std::size_t length);

// Not thread-safe: the pipeline guards it with its gate mutex.
class TrackPacketGate {
 public:
  int adopt(const TrackLayout& next);
  int admit(const TrackPacketRecord& packet);
  bool allVideoStarted() const;
  const TrackLayout& layout() const { return layout_; }

 private:
  struct Slot {
    TrackGeometry geometry;
    bool active = false;
    bool started = false;
    std::optional<std::uint64_t> lastTimestamp;
  };
  TrackLayout layout_;
  Slot slots_[2];
  std::optional<std::uint64_t> lastAudio_;
};

}  // namespace host
