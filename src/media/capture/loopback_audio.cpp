#include "media/capture/loopback_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/capture/media_frame.h"

namespace host {

std::optional<bool> acceptLoopbackFormat(const LoopbackMixFormat& format) {
  if (format.channels < 1 || format.channels > 8) return std::nullopt;
  if (format.sampleRate < 8000 || format.sampleRate > 192000) return std::nullopt;
  const bool extensible = format.formatTag == kWaveFormatExtensible && format.cbSize >= 22;
  const bool isFloat = format.formatTag == kWaveFormatIeeeFloat ||
                       (extensible && format.subFormat == AudioSubFormat::ieeeFloat);
  const bool isInteger =
      format.formatTag == kWaveFormatPcm || (extensible && format.subFormat == AudioSubFormat::pcm);
  if (isFloat && format.bitsPerSample == 32) return true;
  if (isInteger && (format.bitsPerSample == 16 || format.bitsPerSample == 24 || format.bitsPerSample == 32))
    return false;
  return std::nullopt;
}

LoopbackAudio::LoopbackAudio(LoopbackAudioAccess access, std::unique_ptr<LoopbackEndpoint> endpoint,
                             LoopbackMixFormat format, bool isFloat)
    : access_(std::move(access)), endpoint_(std::move(endpoint)), format_(format), active_(endpoint_ != nullptr),
      isFloat_(isFloat) {}

LoopbackAudio::~LoopbackAudio() {
  if (endpoint_ && active_) endpoint_->stop();
}

std::unique_ptr<LoopbackAudio> openLoopbackAudio(const LoopbackAudioAccess& access) {
  try {
    if (!access.defaultRenderEndpoint) return std::make_unique<LoopbackAudio>();
    std::unique_ptr<LoopbackEndpoint> endpoint = access.defaultRenderEndpoint();
    if (!endpoint) return std::make_unique<LoopbackAudio>();
    const LoopbackMixFormat format = endpoint->mixFormat();
    const std::optional<bool> isFloat = acceptLoopbackFormat(format);
    if (!isFloat) return std::make_unique<LoopbackAudio>();
    endpoint->initialize();
    return std::make_unique<LoopbackAudio>(access, std::move(endpoint), format, *isFloat);
  } catch (...) {
    return std::make_unique<LoopbackAudio>();
  }
}

std::unique_ptr<LoopbackAudio> openLoopbackAudio() { return openLoopbackAudio(platformLoopbackAudioAccess()); }

void warmUpLoopbackAudio(const LoopbackAudioAccess& access) {
  try {
    const bool started = !access.threadStartup || access.threadStartup() >= 0;
    try {
      openLoopbackAudio(access).reset();
    } catch (...) {
    }
    if (started && access.threadStartup && access.threadCleanup) access.threadCleanup();
  } catch (...) {
  }
}

void warmUpLoopbackAudio() { warmUpLoopbackAudio(platformLoopbackAudioAccess()); }

namespace {

float readSample(const std::uint8_t* p, std::uint32_t bytes, bool isFloat) {
  if (isFloat) {
    float value = 0.0f;
    std::memcpy(&value, p, sizeof value);
    if (!std::isfinite(value)) return 0.0f;
    return std::clamp(value, -1.0f, 1.0f);
  }
  switch (bytes) {
    case 2: {
      const auto v = static_cast<std::int16_t>(p[0] | (p[1] << 8));
      return static_cast<float>(v * (1.0 / 32768.0));
    }
    case 3: {
      std::int32_t v = p[0] | (p[1] << 8) | (p[2] << 16);
      if (v & 0x800000) v -= 0x1000000;
      return static_cast<float>(v * (1.0 / 8388608.0));
    }
    default: {
      const auto v = static_cast<std::int32_t>(static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                               (static_cast<std::uint32_t>(p[2]) << 16) |
                                               (static_cast<std::uint32_t>(p[3]) << 24));
      return static_cast<float>(v * (1.0 / 2147483648.0));
    }
  }
}

void appendSample(std::vector<std::uint8_t>& out, float value) {
  const auto sample = static_cast<std::int16_t>(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
  out.push_back(static_cast<std::uint8_t>(sample & 0xFF));
  out.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
}

}  // namespace

void convertLoopbackFrames(const LoopbackMixFormat& format, bool isFloat, const std::uint8_t* data,
                           std::uint32_t frames, bool silent, AudioResampler& resampler,
                           std::vector<std::uint8_t>& out) {
  const std::uint32_t bytes = format.bitsPerSample / 8;
  const std::size_t stride = static_cast<std::size_t>(bytes) * format.channels;
  for (std::uint32_t i = 0; i < frames; ++i) {
    float left = 0.0f;
    float right = 0.0f;
    if (!silent && data != nullptr) {
      const std::uint8_t* frame = data + i * stride;
      const float c0 = readSample(frame, bytes, isFloat);
      if (format.channels == 1) {
        left = right = c0;
      } else {
        const float c1 = readSample(frame + bytes, bytes, isFloat);
        if (format.channels == 2) {
          left = c0;
          right = c1;
        } else {
          const float c2 = readSample(frame + 2 * bytes, bytes, isFloat);
          left = c0 + 0.7071f * c2;
          right = c1 + 0.7071f * c2;
        }
      }
    }
    const auto h = static_cast<double>(resampler.inputFrame);
    while (resampler.position <= h) {
      const double u = resampler.inputFrame == 0 ? 1.0 : std::clamp(resampler.position - (h - 1.0), 0.0, 1.0);
      appendSample(out, resampler.previousLeft + static_cast<float>(u) * (left - resampler.previousLeft));
      appendSample(out, resampler.previousRight + static_cast<float>(u) * (right - resampler.previousRight));
      resampler.position += resampler.step;
    }
    resampler.previousLeft = left;
    resampler.previousRight = right;
    ++resampler.inputFrame;
  }
}

void captureLoopbackAudio(LoopbackAudio& audio, const std::atomic<bool>& stop, std::int64_t clockOriginNs,
                          const AudioFrameSink& sink, AudioCaptureStats* stats, OpusAudioEncoder* opus) {
  if (!audio.active()) return;
  LoopbackEndpoint& endpoint = *audio.endpoint();
  const LoopbackAudioAccess& access = audio.access();
  const LoopbackMixFormat& format = audio.mixFormat();
  endpoint.start();
  AudioResampler resampler;
  resampler.step = static_cast<double>(format.sampleRate) / 48000.0;
  std::int64_t lastPacket = access.steadyNs();
  constexpr std::int64_t kSilenceFlushNs = 20000000;
  do {
    const std::uint32_t size = endpoint.nextPacketSize();
    if (size == 0) {
      if (opus != nullptr && opus->stagedFrames > 0 && access.steadyNs() - lastPacket > kSilenceFlushNs) {
        std::fill(opus->staging + opus->stagedFrames * 2, opus->staging + kOpusFrameSamples * 2, std::int16_t{0});
        opus->stagedFrames = kOpusFrameSamples;
        opus->flush(sink);
      }
      access.sleepMs(5);
      continue;
    }
    lastPacket = access.steadyNs();
    LoopbackPacket packet = endpoint.getBuffer();
    if (packet.flags & kAudioBufferTimestampError) packet.qpcPosition = 0;
    std::vector<std::uint8_t> output;
    output.reserve(static_cast<std::size_t>(packet.frames) * 192000 / format.sampleRate + 16);
    convertLoopbackFrames(format, audio.isFloat(), packet.data, packet.frames, (packet.flags & kAudioBufferSilent) != 0,
                          resampler, output);
    endpoint.releaseBuffer(packet.frames);

    if (!output.empty()) {
      const std::uint64_t nowUs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, access.steadyNs() - clockOriginNs)) / 1000;
      const std::uint64_t durationUs = static_cast<std::uint64_t>(output.size() / 4) * 1000000 / 48000;
      const std::uint64_t timestamp = durationUs < nowUs ? nowUs - durationUs : 0;
      if (opus != nullptr) {
        opus->push(timestamp, output.data(), output.size(), sink);
      } else {
        sink(packMediaFrame(static_cast<std::uint8_t>(MediaKind::audio), timestamp, output.data(), output.size(),
                            false, false));
      }
    }
    if (stats != nullptr && packet.qpcPosition != 0 && access.performanceTime100ns) {
      const std::uint64_t now = access.performanceTime100ns();
      if (now >= packet.qpcPosition) stats->addLatency((now - packet.qpcPosition) / 10);
    }
  } while (!stop.load());
  endpoint.stop();
}

}  // namespace host
