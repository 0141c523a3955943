#include "media/capture/track_packet.h"

#include <cstring>

namespace host {
namespace {

void put(std::uint8_t* p, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint64_t get(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

constexpr std::uint8_t kMagic[4] = {0x5A, 0x52, 0x54, 0x31};

}  // namespace

bool parseTrackPacketHeader(const std::uint8_t* bytes, std::size_t length, TrackPacket& out,
                            bool anyAudioLength) {
  if (bytes == nullptr || length < kTrackPacketHeaderBytes + 1 || length > kMaxTrackPacketBytes) {
    return false;
  }
  if (std::memcmp(bytes, kMagic, 4) != 0 || bytes[7] != 0) return false;
  const std::size_t payloadLength = length - kTrackPacketHeaderBytes;
  if (get(bytes + 24, 4) != payloadLength) return false;
  const auto topologyEpoch = static_cast<std::uint32_t>(get(bytes + 8, 4));
  const auto trackEpoch = static_cast<std::uint32_t>(get(bytes + 12, 4));
  const std::uint64_t timestamp = get(bytes + 16, 8);
  if (topologyEpoch == 0 || timestamp > kMaxTrackTimestamp) return false;
  const std::uint8_t kind = bytes[4], flags = bytes[5], track = bytes[6];
  if (kind == 1) {
    if (flags > 1 || track > 1 || trackEpoch == 0) return false;
  } else if (kind == 2) {
    if (flags != 0 || track != 255 || trackEpoch != 0) return false;
    if (!anyAudioLength && payloadLength % 4 != 0) return false;
  } else if (kind == 3) {
    if (flags != 0 || track != 255 || trackEpoch != 0 || payloadLength < kMinCursorRecordBytes ||
        payloadLength > kMaxCursorRecordBytes)
      return false;
  } else {
    return false;
  }
  out.kind = kind;
  out.flags = flags;
  out.track = track;
  out.topologyEpoch = topologyEpoch;
  out.trackEpoch = trackEpoch;
  out.timestamp = timestamp;
  out.payload = bytes + kTrackPacketHeaderBytes;
  out.payloadLength = payloadLength;
  return true;
}

bool packTrackPacket(const TrackPacket& packet, std::vector<std::uint8_t>& out,
                     bool anyAudioLength) {
  if (packet.payload == nullptr || packet.payloadLength < 1 ||
      packet.payloadLength > kMaxTrackPacketBytes - kTrackPacketHeaderBytes) {
    return false;
  }
  std::vector<std::uint8_t> bytes(kTrackPacketHeaderBytes + packet.payloadLength, 0);
  std::memcpy(bytes.data(), kMagic, 4);
  bytes[4] = packet.kind;
  bytes[5] = packet.flags;
  bytes[6] = packet.track;
  put(bytes.data() + 8, packet.topologyEpoch, 4);
  put(bytes.data() + 12, packet.trackEpoch, 4);
  put(bytes.data() + 16, packet.timestamp, 8);
  put(bytes.data() + 24, packet.payloadLength, 4);
  std::memcpy(bytes.data() + kTrackPacketHeaderBytes, packet.payload, packet.payloadLength);
  TrackPacket check;
  if (!parseTrackPacketHeader(bytes.data(), bytes.size(), check, anyAudioLength) ||
      check.kind != packet.kind || check.flags != packet.flags || check.track != packet.track ||
      check.topologyEpoch != packet.topologyEpoch || check.trackEpoch != packet.trackEpoch ||
      check.timestamp != packet.timestamp || check.payloadLength != packet.payloadLength) {
    return false;
  }
  out = std::move(bytes);
  return true;
}

std::vector<std::uint8_t> writeLosslessBatchHeader(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t sequence, std::uint64_t clock,
                                                   const std::vector<std::uint16_t>& dropped) {
  std::vector<std::uint8_t> bytes(24 + 2 * dropped.size(), 0);
  std::memcpy(bytes.data(), "TSL1", 4);
  put(bytes.data() + 4, width & 0xFFFF, 2);
  put(bytes.data() + 6, height & 0xFFFF, 2);
  put(bytes.data() + 8, sequence, 4);
  put(bytes.data() + 12, clock, 8);
  put(bytes.data() + 20, dropped.size() & 0xFFFF, 2);
  for (std::size_t i = 0; i < dropped.size(); ++i) put(bytes.data() + 24 + 2 * i, dropped[i], 2);
  return bytes;
}

}  // namespace host
