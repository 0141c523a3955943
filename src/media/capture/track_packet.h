// The 28-byte "ZRT1" header that frames every video and audio packet of tracks mode, and the
// fixed head of the lossless tile message "TSL1". All integers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace host {

inline constexpr std::size_t kTrackPacketHeaderBytes = 28;
inline constexpr std::size_t kMaxTrackPacketBytes = 4194304;
inline constexpr std::uint64_t kMaxTrackTimestamp = 9007199254740991ull;  // 2^53 - 1
inline constexpr std::size_t kMinCursorRecordBytes = 16;
inline constexpr std::size_t kMaxCursorRecordBytes = 4194260;

// kind 1 video (flags 0 or 1 = key frame, track 0 or 1, trackEpoch not 0), 2 audio (flags 0,
// track 255, trackEpoch 0, payload a multiple of 4 unless any audio length is allowed) or 3 a
// cursor record (flags 0, track 255, trackEpoch 0, 16..4194260 bytes); topologyEpoch not 0;
// timestamp at most 2^53 - 1; payload 1..4194276 bytes.
struct TrackPacket {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::uint8_t track = 0;
  std::uint32_t topologyEpoch = 0;
  std::uint32_t trackEpoch = 0;
  std::uint64_t timestamp = 0;
  const std::uint8_t* payload = nullptr;
  std::size_t payloadLength = 0;
};

// Reads a whole packet; false (out untouched or partly filled) for any rule broken. Never throws.
bool parseTrackPacketHeader(const std::uint8_t* bytes, std::size_t length, TrackPacket& out,
                            bool anyAudioLength);
// Writes the packet and reads it back; only a packet that reads back replaces out. Never throws
// except for allocation failure.
bool packTrackPacket(const TrackPacket& packet, std::vector<std::uint8_t>& out,
                     bool anyAudioLength);

// "TSL1", width, height (low 16 bits), sequence, clock, the dropped tile count, a zero record
// count, then the dropped tile indices as u16.
std::vector<std::uint8_t> writeLosslessBatchHeader(std::uint32_t width, std::uint32_t height,
                                                   std::uint32_t sequence, std::uint64_t clock,
                                                   const std::vector<std::uint16_t>& dropped);

}  // namespace host
