#include "stream/tracks/track_gate.h"

namespace host {

namespace {

constexpr std::uint64_t kMaxTimestamp = 9007199254740991ull;  // 2^53 - 1
constexpr std::size_t kMaxPayload = 4194276;                   // 4 MiB less the packet header
constexpr std::int64_t kMaxCoordinate = 2147483647;

bool geometryValid(const TrackGeometry& t) {
  if (t.id > 1 || t.epoch == 0) return false;
  if (t.width < 16 || t.height < 16 || t.width % 2 != 0 || t.height % 2 != 0) return false;
  if (t.width > 536870911u || t.height > 2147483647u) return false;
  if (std::uint64_t{t.width} * t.height > 0xAAAAAAAAull) return false;
  if (t.sourceWidth == 0 || t.sourceHeight == 0) return false;
  if (t.sourceWidth > 536870911u || t.sourceHeight > 2147483647u) return false;
  if (t.sourceWidth < t.width || t.sourceHeight < t.height) return false;
  if (std::int64_t{t.left} + t.sourceWidth > kMaxCoordinate) return false;
  if (std::int64_t{t.top} + t.sourceHeight > kMaxCoordinate) return false;
  return true;
}

bool overlaps(const TrackGeometry& a, const TrackGeometry& b) {
  const std::int64_t aRight = std::int64_t{a.left} + a.sourceWidth;
  const std::int64_t aBottom = std::int64_t{a.top} + a.sourceHeight;
  const std::int64_t bRight = std::int64_t{b.left} + b.sourceWidth;
  const std::int64_t bBottom = std::int64_t{b.top} + b.sourceHeight;
  return a.left < bRight && b.left < aRight && a.top < bBottom && b.top < aBottom;
}

}  // namespace

bool TrackLayout::isValid() const {
  if (topologyEpoch == 0 || tracks.empty() || tracks.size() > 2) return false;
  bool seen[2] = {false, false};
  unsigned primaries = 0;
  unsigned __int128 memory = 0;
  for (const TrackGeometry& t : tracks) {
    if (!geometryValid(t) || seen[t.id]) return false;
    seen[t.id] = true;
    if (t.primary) ++primaries;
    memory += static_cast<unsigned __int128>(4) *
              (std::uint64_t{t.width} * t.height + std::uint64_t{t.sourceWidth} * t.sourceHeight);
  }
  if (memory > static_cast<unsigned __int128>(INT64_MAX)) return false;
  if (primaries > 1) return false;
  return tracks.size() < 2 || !overlaps(tracks[0], tracks[1]);
}

bool isCompleteKeyFrame(const std::uint8_t* p, std::size_t length) {
  if (p == nullptr || length < 4) return false;
  bool started = false, idr = false, sps = false, pps = false;
  std::size_t i = 0;
  while (length - i >= 4) {
    std::size_t header = 0;
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
      header = i + 3;
    } else if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 0 && p[i + 3] == 1 && i + 4 < length) {
      header = i + 4;
    }
    if (header == 0) {
      if (!started && p[i] != 0) return false;
      ++i;
      continue;
    }
    started = true;
    const std::uint8_t nal = p[header];
    if (nal & 0x80) return false;
    switch (nal & 0x1f) {
      case 5: idr = true; break;
      case 7: sps = true; break;
      case 8: pps = true; break;
      default: break;
    }
    i = header + 1;
  }
  return idr && sps && pps;
}

int TrackPacketGate::adopt(const TrackLayout& next) {
  if (!next.isValid()) return kLayoutRefused;
  if (next.topologyEpoch < layout_.topologyEpoch) return kLayoutRefused;
  if (next.topologyEpoch == layout_.topologyEpoch) {
    if (next.audio != layout_.audio || next.audioOpus != layout_.audioOpus ||
        next.tracks.size() != layout_.tracks.size())
      return kLayoutRefused;
    for (const TrackGeometry& t : next.tracks) {
      const Slot& slot = slots_[t.id];
      if (!slot.active || !(slot.geometry == t)) return kLayoutRefused;
    }
    return kLayoutUnchanged;
  }
  for (const TrackGeometry& t : next.tracks) {
    const Slot& slot = slots_[t.id];
    if (slot.active && slot.geometry.epoch > t.epoch) return kLayoutRefused;
  }
  layout_ = next;
  slots_[0] = Slot{};
  slots_[1] = Slot{};
  for (const TrackGeometry& t : next.tracks) {
    slots_[t.id].geometry = t;
    slots_[t.id].active = true;
  }
  lastAudio_.reset();
  return kLayoutAdopted;
}

bool TrackPacketGate::allVideoStarted() const {
  if (layout_.topologyEpoch == 0) return false;
  for (const Slot& slot : slots_) {
    if (slot.active && !slot.started) return false;
  }
  return true;
}

int TrackPacketGate::admit(const TrackPacketRecord& packet) {
  if (packet.payload == nullptr || packet.payloadLength == 0 || packet.payloadLength > kMaxPayload ||
      packet.topologyEpoch == 0 || packet.timestamp > kMaxTimestamp || layout_.topologyEpoch == 0)
    return kPacketInvalid;
  if (packet.topologyEpoch < layout_.topologyEpoch) return kPacketStale;
  if (packet.topologyEpoch > layout_.topologyEpoch) return kPacketInvalid;
  if (packet.kind == 2) {
    if (!layout_.audio || packet.track != 255 || packet.trackEpoch != 0 || packet.flags != 0) return kPacketInvalid;
    if (packet.payloadLength % 4 != 0 && !layout_.audioOpus) return kPacketInvalid;
    if (!allVideoStarted()) return kPacketAudioBeforeVideo;
    if (lastAudio_ && packet.timestamp <= *lastAudio_) return kPacketInvalid;
    lastAudio_ = packet.timestamp;
    return kPacketAdmitted;
  }
  if (packet.kind != 1) return kPacketInvalid;
  if (packet.track > 1 || packet.trackEpoch == 0 || packet.flags > 1) return kPacketInvalid;
  Slot& slot = slots_[packet.track];
  if (!slot.active) return kPacketInvalid;
  if (packet.trackEpoch < slot.geometry.epoch) return kPacketStale;
  if (packet.trackEpoch > slot.geometry.epoch) return kPacketInvalid;
  if (slot.lastTimestamp && packet.timestamp <= *slot.lastTimestamp) return kPacketInvalid;
  if (!slot.started) {
    if ((packet.flags & 1) == 0) return kPacketNoKeyFrameYet;
    if (!isCompleteKeyFrame(packet.payload, packet.payloadLength)) return kPacketInvalid;
    slot.started = true;
  }
  slot.lastTimestamp = packet.timestamp;
  return kPacketAdmitted;
}

}  // namespace host
