// The desktop's sound: loopback capture of the default render endpoint, every packet converted to
// 48000 Hz stereo signed 16-bit samples (fixed down-mix, band-limited resampler) and handed
// on as media frames of kind 2, raw PCM or 10 ms Opus packets. The endpoint is reached through
// LoopbackEndpoint, a mirror of IAudioClient and IAudioCaptureClient: WASAPI on Windows, the
// simulated machine's render source (machine/audio/) on Linux.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/capture/audio/audio_stats.h"
#include "media/capture/audio/opus_audio_encoder.h"

namespace host {

// The endpoint's mix format as WAVEFORMATEX / WAVEFORMATEXTENSIBLE carry it.
enum class AudioSubFormat : std::uint8_t { none, pcm, ieeeFloat, other };
struct LoopbackMixFormat {
  std::uint16_t formatTag = 0;  // WAVE_FORMAT_PCM 1, WAVE_FORMAT_IEEE_FLOAT 3, WAVE_FORMAT_EXTENSIBLE 0xFFFE
  std::uint16_t channels = 0;
  std::uint32_t sampleRate = 0;
  std::uint16_t bitsPerSample = 0;
  std::uint16_t cbSize = 0;
  AudioSubFormat subFormat = AudioSubFormat::none;  // extensible only
};

inline constexpr std::uint16_t kWaveFormatPcm = 1;
inline constexpr std::uint16_t kWaveFormatIeeeFloat = 3;
inline constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;

// AUDCLNT_BUFFERFLAGS_*.
inline constexpr std::uint32_t kAudioBufferSilent = 0x2;
inline constexpr std::uint32_t kAudioBufferTimestampError = 0x4;

// Whether the capture takes this format: 1 to 8 channels, 8000 to 192000 Hz, 32-bit float or
// 16/24/32-bit integer samples (plain tags, or extensible with cbSize >= 22 and the matching
// sub-format). Nothing for any other format; otherwise whether the samples are float.
std::optional<bool> acceptLoopbackFormat(const LoopbackMixFormat& format);

// One packet of GetBuffer.
struct LoopbackPacket {
  const std::uint8_t* data = nullptr;
  std::uint32_t frames = 0;
  std::uint32_t flags = 0;
  std::uint64_t qpcPosition = 0;  // 100-ns units of the performance counter
};

// One render endpoint activated for loopback capture. Each call throws with the step's HRESULT
// text (hresultFailureText) when it fails.
class LoopbackEndpoint {
 public:
  virtual ~LoopbackEndpoint() = default;
  // GetMixFormat ("Audio mix format").
  virtual LoopbackMixFormat mixFormat() = 0;
  // Initialize (shared mode, loopback, 100 ms buffer) ("Initialize loopback capture") and
  // GetService(IAudioCaptureClient) ("Loopback capture service").
  virtual void initialize() = 0;
  virtual void start() = 0;                      // "Start loopback capture"
  virtual void stop() = 0;                       // never throws
  virtual std::uint32_t nextPacketSize() = 0;    // "Read audio packet size"
  virtual LoopbackPacket getBuffer() = 0;        // "Read loopback audio"
  virtual void releaseBuffer(std::uint32_t frames) = 0;
};

struct LoopbackAudioAccess {
  // The default render endpoint (eRender, eConsole) activated; throws with the step texts
  // "Audio device enumerator", "Loopback audio endpoint", "Activate loopback audio".
  std::function<std::unique_ptr<LoopbackEndpoint>()> defaultRenderEndpoint;
  // QueryPerformanceCounter in 100-ns units.
  std::function<std::uint64_t()> performanceTime100ns;
  std::function<std::int64_t()> steadyNs;
  std::function<void(std::uint32_t milliseconds)> sleepMs;
  // The audio thread's COM start (multithreaded apartment) and its end; the start returns the
  // HRESULT, the end is called only after a successful start. Empty: nothing to start.
  std::function<std::int32_t()> threadStartup;
  std::function<void()> threadCleanup;
};

// WASAPI on Windows, the simulated render source on Linux.
LoopbackAudioAccess platformLoopbackAudioAccess();

// Whether the machine has a default render endpoint (eRender, eConsole), for the settings'
// device readiness: "present", "absent" (no such endpoint, 0x80070490) or "unknown" (any other
// failure, the enumerator's included). Windows: COM (multithreaded) and the device enumerator on
// the calling thread; Linux: the simulated render device. Never throws.
std::string defaultRenderEndpointPresence();

// One open capture. active() only when every opening step succeeded and the format is taken.
class LoopbackAudio {
 public:
  LoopbackAudio() = default;
  LoopbackAudio(LoopbackAudioAccess access, std::unique_ptr<LoopbackEndpoint> endpoint, LoopbackMixFormat format,
                bool isFloat);
  ~LoopbackAudio();  // stops a started endpoint
  LoopbackAudio(const LoopbackAudio&) = delete;
  LoopbackAudio& operator=(const LoopbackAudio&) = delete;

  bool active() const { return active_; }
  bool isFloat() const { return isFloat_; }
  const LoopbackMixFormat& mixFormat() const { return format_; }
  LoopbackEndpoint* endpoint() { return endpoint_.get(); }
  const LoopbackAudioAccess& access() const { return access_; }

 private:
  LoopbackAudioAccess access_;
  std::unique_ptr<LoopbackEndpoint> endpoint_;
  LoopbackMixFormat format_;
  bool active_ = false;
  bool isFloat_ = false;
};

// Never throws: every failure, and a format the capture does not take, leaves it inactive.
std::unique_ptr<LoopbackAudio> openLoopbackAudio(const LoopbackAudioAccess& access);
std::unique_ptr<LoopbackAudio> openLoopbackAudio();

// Opens and at once closes the capture on a COM-started thread, so that the first stream finds
// the audio stack loaded. Swallows every error.
void warmUpLoopbackAudio(const LoopbackAudioAccess& access);
void warmUpLoopbackAudio();

// The resampler to 48000 Hz; lives for one capture, so packet edges leave no trace. Output
// frame k lies at input position k x rate / 48000 and is a Kaiser-windowed sinc interpolation
// of the input there, cut off below the lower of the two Nyquist frequencies so that neither
// images nor aliases reach the sound (a straight line between neighbours leaves images only
// 30 dB down for a 5 kHz tone at 44.1 kHz). It comes out delay() input frames after its
// position, input before the first frame counting as silence. 48000 Hz passes through as it is.
class AudioResampler {
 public:
  explicit AudioResampler(std::uint32_t inputRate = 48000);

  // Takes one input frame and appends every output frame it completes, as 16-bit little-endian
  // left and right.
  void push(float left, float right, std::vector<std::uint8_t>& out);
  std::uint32_t delay() const { return half_; }

 private:
  std::uint32_t rate_;
  std::uint32_t half_ = 0;     // taps each side of the position, in input frames
  std::vector<float> kernel_;  // over 0..half_ input frames, kKernelSteps points per frame
  std::vector<float> left_, right_;  // the last input frames, a ring of a power of two
  std::uint64_t inputFrame_ = 0;     // frames taken
  std::uint64_t outputFrame_ = 0;    // frames given
};

// Converts `frames` frames of one packet (layout of `format`) to 48000 Hz stereo 16-bit
// little-endian, appended to `out`: silent packets count as zeros; one channel goes to both
// sides, two as they are, three or more as left = c0 + 0.7071 c2, right = c1 + 0.7071 c2.
void convertLoopbackFrames(const LoopbackMixFormat& format, bool isFloat, const std::uint8_t* data,
                           std::uint32_t frames, bool silent, AudioResampler& resampler,
                           std::vector<std::uint8_t>& out);

using AudioFrameSink = std::function<void(std::vector<std::uint8_t> frame)>;

// Runs the capture until `stop` is set (checked after every pass), handing media frames of
// kind 2 to `sink`: through `opus` when given (10 ms packets), else the PCM of each packet.
// Stream time follows the samples from the first packet's reading on, and starts again from
// the reading only after 20 ms without a packet.
// Returns at once when inactive. Throws "Start loopback capture", "Read audio packet size",
// "Read loopback audio" (with their HRESULTs) and "Media frame exceeds protocol bounds".
void captureLoopbackAudio(LoopbackAudio& audio, const std::atomic<bool>& stop, std::int64_t clockOriginNs,
                          const AudioFrameSink& sink, AudioCaptureStats* stats, OpusAudioEncoder* opus);

}  // namespace host
