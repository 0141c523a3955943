/*
 * Carries sound from a render endpoint to the sink as timestamped media frames of 48 kHz 16-bit
 * stereo, or through the Opus encoder when there is one. openLoopbackAudio checks the device's
 * format and yields an object that may be inactive; captureLoopbackAudio then loops over its
 * packets until told to stop. Each packet is mixed down to stereo, resampled and stamped by a
 * clock that counts output frames. The resampler and that clock live for one whole capture,
 * because both carry state from packet to packet.
 */
#include "media/capture/audio/loopback_audio.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "media/frame/media_frame.h"

namespace host {

// The result has three outcomes: true for float samples, false for integer ones, and nothing for a
// format the converter cannot read, such as 8-bit PCM or 64-bit float. An optional holding false
// is still an accepted format, so callers test for a value first.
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

// active_ is worked out from the member endpoint_, since the parameter has been moved from by
// then; endpoint_ must therefore stay declared ahead of active_.
LoopbackAudio::LoopbackAudio(LoopbackAudioAccess access, std::unique_ptr<LoopbackEndpoint> endpoint,
                             LoopbackMixFormat format, bool isFloat)
    : access_(std::move(access)), endpoint_(std::move(endpoint)), format_(format), active_(endpoint_ != nullptr),
      isFloat_(isFloat) {}

LoopbackAudio::~LoopbackAudio() {
  // This also stops an endpoint whose capture ended by an exception. After a normal capture it is
  // the second stop(), and for an object that was opened but never captured there was no start()
  // before it.
  if (endpoint_ && active_) endpoint_->stop();
}

// Every failure, from a missing device to an exception in initialize(), gives an inactive object
// and not null, so callers need only ask active().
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
    // Without a startup function the thread counts as started. A negative result is a failed
    // HRESULT, which must not be paired with a cleanup; the opening is tried all the same.
    const bool started = !access.threadStartup || access.threadStartup() >= 0;
    try {
      // The object is destroyed at once, so that the endpoint is released before threadCleanup
      // runs.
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
    // A NaN or infinity would stay in the resampler's history and spoil each output frame whose
    // filter reaches it.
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
      // Extends the sign of a 24-bit sample: 0xFFFFFF becomes -1 and 0x800000 becomes -8388608,
      // which scales to -1.0.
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
  // The down-mix and the filter can both go beyond full scale, so the limit is applied here,
  // before the cast. The cast cuts towards zero: 0.5 becomes 16383.
  const auto sample = static_cast<std::int16_t>(std::clamp(value, -1.0f, 1.0f) * 32767.0f);
  out.push_back(static_cast<std::uint8_t>(sample & 0xFF));
  out.push_back(static_cast<std::uint8_t>((sample >> 8) & 0xFF));
}

// Table points per input frame of distance; push() interpolates linearly between them.
constexpr std::uint32_t kKernelSteps = 512;
constexpr std::uint32_t kBaseHalfWidth = 32;
constexpr double kKaiserBeta = 8.6;  // side lobes about 86 dB down

// Sums the power series of the modified Bessel function of order zero, which shapes the Kaiser
// window. Each term follows from the one before, and the sum ends once a term no longer matters.
double besselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 64 && term > sum * 1e-12; ++k) {
    const double f = x / (2.0 * k);
    term *= f * f;
    sum += term;
  }
  return sum;
}

}  // namespace

AudioResampler::AudioResampler(std::uint32_t inputRate) : rate_(inputRate == 0 ? kOpusSampleRate : inputRate) {
  if (rate_ == kOpusSampleRate) return;
  constexpr double kPi = 3.14159265358979323846;
  // Below 48 kHz the input's own Nyquist frequency bounds the sound, above it the output's.
  const double scale = std::min(1.0, static_cast<double>(kOpusSampleRate) / rate_);
  // The filter's reach to each side in input frames: 32 up to 48 kHz, 64 at 96 kHz, 128 at 192
  // kHz. It grows with the rate because the lower cutoff stretches the kernel.
  half_ = static_cast<std::uint32_t>(std::ceil(kBaseHalfWidth / scale));
  // The Kaiser window's transition band, centred below the bound so that it ends there.
  const double transition = (kKaiserBeta / 0.1102 + 8.7 - 8.0) / (2.285 * 2.0 * kPi * 2.0 * kBaseHalfWidth);
  // At 44.1 kHz this is about 0.457, or some 20.2 kHz, which leaves the filter room to fall off
  // before 22.05 kHz.
  const double cutoff = scale * (0.5 - transition / 2.0);  // cycles per input frame
  // The kernel is symmetric, so only one side is stored. The two extra entries are the point at
  // distance half_ and a zero after it, which the interpolation reads as its right neighbour.
  kernel_.resize(static_cast<std::size_t>(half_) * kKernelSteps + 2, 0.0f);
  const double norm = besselI0(kKaiserBeta);
  for (std::size_t i = 0; i + 1 < kernel_.size(); ++i) {
    const double t = static_cast<double>(i) / kKernelSteps;
    const double x = t / half_;
    if (x > 1.0) break;
    const double arg = 2.0 * cutoff * t;
    const double sinc = arg == 0.0 ? 1.0 : std::sin(kPi * arg) / (kPi * arg);
    kernel_[i] = static_cast<float>(2.0 * cutoff * sinc * besselI0(kKaiserBeta * std::sqrt(1.0 - x * x)) / norm);
  }
  // The ring holds the filter's whole span, and its size is a power of two so that a mask can
  // replace the modulo: a reach of 32 needs 66 places and gets 128.
  std::size_t ring = 1;
  while (ring < 2 * static_cast<std::size_t>(half_) + 2) ring <<= 1;
  left_.assign(ring, 0.0f);
  right_.assign(ring, 0.0f);
}

// One input frame can yield no output, one frame or several: 8 kHz input gives six for each frame
// once the filter has filled, 96 kHz input one for every second frame.
void AudioResampler::push(float left, float right, std::vector<std::uint8_t>& out) {
  if (half_ == 0) {
    appendSample(out, left);
    appendSample(out, right);
    ++inputFrame_;
    ++outputFrame_;
    return;
  }
  const std::uint64_t mask = left_.size() - 1;
  left_[inputFrame_ & mask] = left;
  right_[inputFrame_ & mask] = right;
  const std::uint64_t newest = inputFrame_++;
  for (;;) {
    // The output position, exact in integers: whole input frames and a fraction of 48000.
    const std::uint64_t scaled = outputFrame_ * rate_;
    // At 44100 Hz output frame 1 lies at input position 0.91875, and output frame 160 exactly at
    // 147. Working from the frame number each time keeps rounding from building up into drift.
    const std::uint64_t whole = scaled / kOpusSampleRate;
    // The filter needs half_ input frames after the position. With a reach of 32 the first output
    // therefore comes with the 33rd input frame, and the last frames of a capture stay in the
    // ring.
    if (whole + half_ > newest) break;
    const double fraction = static_cast<double>(scaled % kOpusSampleRate) / kOpusSampleRate;
    double sumLeft = 0.0;
    double sumRight = 0.0;
    double sumWeight = 0.0;
    const auto first = static_cast<std::int64_t>(whole) - static_cast<std::int64_t>(half_) + 1;
    for (std::int64_t k = first; k <= static_cast<std::int64_t>(whole + half_); ++k) {
      const double distance = std::abs(static_cast<double>(static_cast<std::int64_t>(whole) - k) + fraction);
      const double at = distance * kKernelSteps;
      const auto index = static_cast<std::size_t>(at);
      if (index + 1 >= kernel_.size()) continue;
      const double u = at - static_cast<double>(index);
      const double weight = kernel_[index] + u * (kernel_[index + 1] - kernel_[index]);
      // Counted before the test for frames ahead of the start, so that their silence keeps its
      // share of the weight and the first outputs are not made too loud.
      sumWeight += weight;
      if (k < 0) continue;  // before the first frame: silence
      sumLeft += weight * left_[static_cast<std::uint64_t>(k) & mask];
      sumRight += weight * right_[static_cast<std::uint64_t>(k) & mask];
    }
    // Dividing by the weights actually used keeps a constant input at its level, whatever the
    // fraction between two input frames.
    const double gain = sumWeight > 0.0 ? 1.0 / sumWeight : 0.0;
    appendSample(out, static_cast<float>(sumLeft * gain));
    appendSample(out, static_cast<float>(sumRight * gain));
    ++outputFrame_;
  }
}

void convertLoopbackFrames(const LoopbackMixFormat& format, bool isFloat, const std::uint8_t* data,
                           std::uint32_t frames, bool silent, AudioResampler& resampler,
                           std::vector<std::uint8_t>& out) {
  const std::uint32_t bytes = format.bitsPerSample / 8;
  const std::size_t stride = static_cast<std::size_t>(bytes) * format.channels;
  for (std::uint32_t i = 0; i < frames; ++i) {
    float left = 0.0f;
    float right = 0.0f;
    // Silent packets still push zeros: the output keeps its length, and the filter plays out the
    // sound before them.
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
          // The third channel, the centre in the usual WAVE order, goes to both sides at about -3
          // dB. Channels after the third are not read.
          left = c0 + 0.7071f * c2;
          right = c1 + 0.7071f * c2;
        }
      }
    }
    resampler.push(left, right, out);
  }
}

namespace {

// Stream time that follows the samples: each chunk starts where the one before ended, however
// late the loop reads, so a client that plays by timestamp meets neither holes nor overlaps.
// After the endpoint went quiet the next chunk starts again from the time it was read.
class SampleClock {
 public:
  std::uint64_t stamp(std::uint64_t readUs, std::uint64_t chunkFrames) {
    if (!anchored_) {
      // After a restart anchorUs_ still holds the end of what was sent, so a read time that lies
      // earlier cannot move the stream time back.
      anchorUs_ = std::max(readUs, anchorUs_);
      frames_ = 0;
      anchored_ = true;
    }
    // With a first chunk of 480 frames stamped 10000, the next gets 20000 even if it was read at
    // 35000.
    const std::uint64_t timestamp = end();
    frames_ += chunkFrames;
    return timestamp;
  }
  // Zeros appended to what was stamped.
  void pad(std::uint64_t frames) {
    if (anchored_) frames_ += frames;
  }
  void restart() {
    if (!anchored_) return;
    anchorUs_ = end();  // nothing starts before what was already sent
    frames_ = 0;
    anchored_ = false;
  }

 private:
  // Computed from the total since the anchor, so the microsecond rounding of single chunks does
  // not add up.
  std::uint64_t end() const { return anchorUs_ + frames_ * 1000000 / kOpusSampleRate; }

  bool anchored_ = false;
  std::uint64_t anchorUs_ = 0;
  std::uint64_t frames_ = 0;  // 48 kHz frames since the anchor
};

}  // namespace

void captureLoopbackAudio(LoopbackAudio& audio, const std::atomic<bool>& stop, std::int64_t clockOriginNs,
                          const AudioFrameSink& sink, AudioCaptureStats* stats, OpusAudioEncoder* opus) {
  if (!audio.active()) return;
  LoopbackEndpoint& endpoint = *audio.endpoint();
  const LoopbackAudioAccess& access = audio.access();
  const LoopbackMixFormat& format = audio.mixFormat();
  endpoint.start();
  AudioResampler resampler(format.sampleRate);
  std::int64_t lastPacket = access.steadyNs();
  constexpr std::int64_t kSilenceFlushNs = 20000000;
  SampleClock clock;
  do {
    // Read before asking, so that a loop held up in between does not take the endpoint for quiet.
    const std::int64_t polled = access.steadyNs();
    const std::uint32_t size = endpoint.nextPacketSize();
    if (size == 0) {
      if (polled - lastPacket > kSilenceFlushNs) {
        if (opus != nullptr && opus->stagedFrames > 0) {
          // A partly filled Opus frame would wait for sound that may not come, so it is completed
          // with zeros and sent. The clock must count those zeros before restart(), since pad()
          // does nothing once the anchor is dropped.
          clock.pad(kOpusFrameSamples - opus->stagedFrames);
          std::fill(opus->staging + opus->stagedFrames * 2, opus->staging + kOpusFrameSamples * 2, std::int16_t{0});
          opus->stagedFrames = kOpusFrameSamples;
          opus->flush(sink);
        }
        clock.restart();
      }
      access.sleepMs(5);
      // In a do loop this jumps to the condition, so a stop is noticed during silence too.
      continue;
    }
    lastPacket = access.steadyNs();
    LoopbackPacket packet = endpoint.getBuffer();
    // Zero marks the time as unknown, and the latency measurement below then leaves the packet
    // out.
    if (packet.flags & kAudioBufferTimestampError) packet.qpcPosition = 0;
    std::vector<std::uint8_t> output;
    // Four bytes per output frame at 48 kHz make 192000 bytes a second: 441 frames at 44100 Hz
    // need about 1920, and the 16 spare bytes cover the odd extra frame.
    output.reserve(static_cast<std::size_t>(packet.frames) * 192000 / format.sampleRate + 16);
    convertLoopbackFrames(format, audio.isFloat(), packet.data, packet.frames, (packet.flags & kAudioBufferSilent) != 0,
                          resampler, output);
    // The packet's data belongs to the endpoint, so it is handed back only after the conversion
    // has copied what it needs.
    endpoint.releaseBuffer(packet.frames);

    // Empty while the resampler is still filling its filter.
    if (!output.empty()) {
      const std::uint64_t nowUs = static_cast<std::uint64_t>(std::max<std::int64_t>(0, access.steadyNs() - clockOriginNs)) / 1000;
      const std::uint64_t durationUs = static_cast<std::uint64_t>(output.size() / 4) * 1000000 / 48000;
      // The chunk's sound began one chunk length before it was read: 480 frames read at 25000 us
      // start at 15000. Near the stream's origin the start is held at 0.
      const std::uint64_t timestamp = clock.stamp(durationUs < nowUs ? nowUs - durationUs : 0, output.size() / 4);
      if (opus != nullptr) {
        opus->push(timestamp, output.data(), output.size(), sink);
      } else {
        sink(packMediaFrame(static_cast<std::uint8_t>(MediaKind::audio), timestamp, output.data(), output.size(),
                            false, false));
      }
    }
    if (stats != nullptr && packet.qpcPosition != 0 && access.performanceTime100ns) {
      const std::uint64_t now = access.performanceTime100ns();
      // Both times are unsigned counts of 100 ns, so a packet dated after now is left out instead
      // of wrapping round; dividing by 10 gives microseconds.
      if (now >= packet.qpcPosition) stats->addLatency((now - packet.qpcPosition) / 10);
    }
  } while (!stop.load());
  endpoint.stop();
}

}  // namespace host
