/*
 * Acts as a render device by computing, from the injected clock, how many frames would have been
 * produced since start(). The access object's factory reads the device description and makes an
 * endpoint; the capture loop then polls nextPacketSize(), getBuffer() and releaseBuffer() in that
 * order. Only releaseBuffer() moves the read position, and packet times come from the same clock
 * as performanceTime100ns.
 */
#include "media/capture/audio/linux/loopback_audio_linux.h"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "foundation/time/clocks.h"
#include "foundation/platform/hresult_check.h"
#include "foundation/platform/linux/machine/simulated_audio.h"

namespace host {
namespace {

constexpr std::int64_t kRecheckNs = 100000000;

LoopbackMixFormat mirror(const SimulatedAudioFormat& f) {
  LoopbackMixFormat m;
  m.channels = f.channels;
  m.sampleRate = f.sampleRate;
  m.bitsPerSample = f.bits;
  if (f.extensible) {
    m.formatTag = kWaveFormatExtensible;
    // acceptLoopbackFormat looks at subFormat only when cbSize is at least 22.
    m.cbSize = 22;
    m.subFormat = f.isFloat ? AudioSubFormat::ieeeFloat : AudioSubFormat::pcm;
  } else {
    m.formatTag = f.isFloat ? kWaveFormatIeeeFloat : kWaveFormatPcm;
  }
  return m;
}

class SimulatedEndpoint : public LoopbackEndpoint {
 public:
  SimulatedEndpoint(SimulatedAudioDevice device, std::function<std::int64_t()> steadyNs)
      : device_(std::move(device)), steadyNs_(std::move(steadyNs)) {
    // Ten milliseconds of frames, 441 at 44100 Hz. The minimum of 1 matters below 100 Hz, where a
    // period of 0 would make nextPacketSize() report nothing forever.
    period_ = std::max<std::uint32_t>(1, device_.format.sampleRate / 100);
  }

  LoopbackMixFormat mixFormat() override { return mirror(device_.format); }
  void initialize() override { initialized_ = true; }
  void start() override {
    if (!initialized_) throw std::runtime_error(hresultFailureText("Start loopback capture", static_cast<std::int32_t>(0x88890001u)));
    startNs_ = steadyNs_();
    checkedNs_ = startNs_;
    delivered_ = 0;
  }
  void stop() override {}
  std::uint32_t nextPacketSize() override {
    check("Read audio packet size");
    // Only whole periods are offered: at 48000 Hz, 9 ms after the start there are 432 frames and
    // the answer is 0; at 10 ms it is 480.
    return available() >= period_ ? period_ : 0;
  }
  LoopbackPacket getBuffer() override {
    check("Read loopback audio");
    // A loop that comes late gets its backlog period by period. After 35 ms at 48000 Hz that is
    // three packets of 480, with 240 frames left waiting.
    const std::uint32_t frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(available(), period_));
    buffer_.clear();
    // Frames are generated by their index since start(), so the sound runs on unbroken from one
    // packet to the next.
    for (std::uint32_t i = 0; i < frames; ++i) appendSimulatedAudioFrame(device_, delivered_ + i, buffer_);
    LoopbackPacket packet;
    packet.data = buffer_.data();
    packet.frames = frames;
    packet.flags = device_.source == SimulatedAudioSourceKind::Silence ? kAudioBufferSilent : 0;
    // The time of the packet's first frame in units of 100 ns. With a start at 5 s and 480 frames
    // delivered at 48000 Hz it is 50100000.
    packet.qpcPosition =
        static_cast<std::uint64_t>(startNs_ + static_cast<std::int64_t>(delivered_ * 1000000000ull / device_.format.sampleRate)) / 100;
    return packet;
  }
  void releaseBuffer(std::uint32_t frames) override { delivered_ += frames; }

 private:
  std::uint64_t available() const {
    const std::int64_t elapsed = std::max<std::int64_t>(0, steadyNs_() - startNs_);
    // Nanoseconds times the rate would leave 64 bits after about four and a half days at 48000 Hz,
    // hence the 128-bit product.
    const auto produced = static_cast<std::uint64_t>(static_cast<unsigned __int128>(elapsed) * device_.format.sampleRate / 1000000000u);
    return produced > delivered_ ? produced - delivered_ : 0;
  }
  // A device that went away or changed its format invalidates the capture.
  void check(const char* step) {
    const std::int64_t now = steadyNs_();
    if (now - checkedNs_ < kRecheckNs) return;
    checkedNs_ = now;
    bool same = false;
    try {
      const SimulatedAudioDevice current = readSimulatedAudio();
      same = current.present && current.format == device_.format;
    } catch (...) {
      same = false;
    }
    if (!same) throw std::runtime_error(hresultFailureText(step, kAudioDeviceInvalidated));
  }

  SimulatedAudioDevice device_;
  std::function<std::int64_t()> steadyNs_;
  std::uint32_t period_ = 480;
  bool initialized_ = false;
  std::int64_t startNs_ = 0;
  std::int64_t checkedNs_ = 0;
  std::uint64_t delivered_ = 0;
  std::vector<std::uint8_t> buffer_;
};

}  // namespace

LoopbackAudioAccess simulatedLoopbackAudioAccess(std::function<std::int64_t()> steadyNs,
                                                 std::function<void(std::uint32_t)> sleepMs) {
  LoopbackAudioAccess access;
  access.steadyNs = steadyNs;
  access.sleepMs = std::move(sleepMs);
  access.performanceTime100ns = [steadyNs] { return static_cast<std::uint64_t>(steadyNs()) / 100; };
  access.defaultRenderEndpoint = [steadyNs]() -> std::unique_ptr<LoopbackEndpoint> {
    SimulatedAudioDevice device;
    try {
      device = readSimulatedAudio();
    } catch (...) {
      // openLoopbackAudio turns this exception into an inactive capture.
      throw std::runtime_error(hresultFailureText("Loopback audio endpoint", kAudioEndpointNotFound));
    }
    if (!device.present) throw std::runtime_error(hresultFailureText("Loopback audio endpoint", kAudioEndpointNotFound));
    return std::make_unique<SimulatedEndpoint>(std::move(device), steadyNs);
  };
  return access;
}

std::string defaultRenderEndpointPresence() {
  try {
    return readSimulatedAudio().present ? "present" : "absent";
  } catch (...) {
    // Opening treats an unreadable description as a missing device; here the two stay apart.
    return "unknown";
  }
}

LoopbackAudioAccess platformLoopbackAudioAccess() {
  return simulatedLoopbackAudioAccess([] { return steadyNanoseconds(); },
                                      [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
}

}  // namespace host
