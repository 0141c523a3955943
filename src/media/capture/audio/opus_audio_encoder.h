// Opus for the desktop's sound: 48000 Hz stereo 16-bit PCM staged into 10 ms frames (480 stereo
// frames), each encoded as one Opus packet and handed on as a media frame of kind 2 whose payload
// is the packet's 16-bit little-endian sequence number followed by the packet. Used only by its
// stream's audio thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace host {

inline constexpr std::uint32_t kOpusSampleRate = 48000;
inline constexpr std::size_t kOpusFrameSamples = 480;          // stereo frames per packet
inline constexpr std::size_t kOpusMaxPacketBytes = 1143;

struct OpusAudioEncoder {
  // Takes the bytes of one packed media frame.
  using Sink = std::function<void(std::vector<std::uint8_t> frame)>;

  // The libopus encoder state; null unless ok.
  std::unique_ptr<void, void (*)(void*)> encoder{nullptr, [](void*) {}};
  // Interleaved left, right.
  std::int16_t staging[kOpusFrameSamples * 2] = {};
  std::uint64_t stagedFrames = 0;
  // Stream time of the first staged frame, in microseconds.
  std::uint64_t stagedTimestamp = 0;
  std::uint16_t sequence = 0;
  bool ok = false;

  // Consumes length / 4 stereo frames of `pcm` (little-endian 16-bit, left then right) whose
  // first frame is at `timestamp` microseconds, encoding and sending every filled packet.
  // Does nothing unless ok.
  void push(std::uint64_t timestamp, const std::uint8_t* pcm, std::size_t length, const Sink& sink);
  // Encodes all of `staging` as one packet; the caller pads it to 480 frames first. A failed
  // encode loses the packet but still advances `sequence`. Does nothing unless ok.
  void flush(const Sink& sink);
};

// 48000 Hz, 2 channels, restricted low delay, 128 kbit/s VBR, no DTX, no in-band FEC. `ok` is
// false when any step fails or this build has no libopus.
OpusAudioEncoder createOpusEncoder();

// Whether this build carries libopus.
bool opusAvailable();

}  // namespace host
