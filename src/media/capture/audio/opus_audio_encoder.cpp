#include "media/capture/audio/opus_audio_encoder.h"

#include <algorithm>
#include <cstring>

#include "media/frame/media_frame.h"

#ifdef ZORVANE_HAVE_OPUS
#include <opus.h>
#endif

namespace host {

#ifdef ZORVANE_HAVE_OPUS

bool opusAvailable() { return true; }

OpusAudioEncoder createOpusEncoder() {
  OpusAudioEncoder result;
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(static_cast<opus_int32>(kOpusSampleRate), 2,
                                             OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  if (encoder == nullptr || error != OPUS_OK) {
    if (encoder != nullptr) opus_encoder_destroy(encoder);
    return result;
  }
  result.encoder = std::unique_ptr<void, void (*)(void*)>(
      encoder, [](void* state) { opus_encoder_destroy(static_cast<OpusEncoder*>(state)); });
  if (opus_encoder_ctl(encoder, OPUS_SET_BITRATE(128000)) != OPUS_OK ||
      opus_encoder_ctl(encoder, OPUS_SET_VBR(1)) != OPUS_OK ||
      opus_encoder_ctl(encoder, OPUS_SET_DTX(0)) != OPUS_OK ||
      opus_encoder_ctl(encoder, OPUS_SET_INBAND_FEC(0)) != OPUS_OK) {
    result.encoder.reset();
    return result;
  }
  result.ok = true;
  return result;
}

void OpusAudioEncoder::flush(const Sink& sink) {
  if (!ok) return;
  std::uint8_t buffer[kOpusMaxPacketBytes + 2];
  const opus_int32 size =
      opus_encode(static_cast<OpusEncoder*>(encoder.get()), staging,
                  static_cast<int>(kOpusFrameSamples), buffer + 2, static_cast<opus_int32>(kOpusMaxPacketBytes));
  const std::uint16_t number = sequence++;
  stagedFrames = 0;
  if (size <= 0) return;
  buffer[0] = static_cast<std::uint8_t>(number & 0xFF);
  buffer[1] = static_cast<std::uint8_t>(number >> 8);
  sink(packMediaFrame(static_cast<std::uint8_t>(MediaKind::audio), stagedTimestamp, buffer,
                      static_cast<std::size_t>(size) + 2, false, false));
}

#else  // no libopus in this build

bool opusAvailable() { return false; }

OpusAudioEncoder createOpusEncoder() { return {}; }

void OpusAudioEncoder::flush(const Sink&) {}

#endif

void OpusAudioEncoder::push(std::uint64_t timestamp, const std::uint8_t* pcm, std::size_t length,
                            const Sink& sink) {
  if (!ok) return;
  const std::size_t frames = length / 4;
  std::size_t consumed = 0;
  while (consumed < frames) {
    if (stagedFrames == 0) stagedTimestamp = timestamp + consumed * 1000000 / kOpusSampleRate;
    const std::size_t take = std::min<std::size_t>(kOpusFrameSamples - stagedFrames, frames - consumed);
    for (std::size_t i = 0; i < take * 2; ++i) {
      const std::uint8_t* sample = pcm + (consumed * 2 + i) * 2;
      staging[stagedFrames * 2 + i] = static_cast<std::int16_t>(sample[0] | (sample[1] << 8));
    }
    stagedFrames += take;
    consumed += take;
    if (stagedFrames == kOpusFrameSamples) flush(sink);
  }
}

}  // namespace host
