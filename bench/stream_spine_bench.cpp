// The worker stream spine on the simulated desktop at 1280 x 720, 1920 x 1080, 2560 x 1440 and
// 3840 x 2160, 60 fps, 12 Mbit/s, against two anchors measured in the same run.
//
// Spine: the worker's real capture-and-encode loop (WorkerStreamSide over this build's platform:
// the simulated desktop's moving pattern, its capture and NV12 conversion, the frame policy,
// the encoder owner with x264, pacing and holds) sends each packed media frame through a real
// worker pipe (the Linux pipe binding's socket and frames); a service thread reads it, queues it
// on the agent's send queue, takes it off as the sender does and writes it to a real host
// channel (the Linux WebSocket client over loopback TCP, drained by a sink thread). Latency runs
// from the picture being ready (the stream's last clock reading before its capture call) to the
// return of the channel write, that is the last byte in the socket.
//
// Anchors, per picture of the same pattern, paced as the spine is (the loop's own pacer on this
// build's clock and timer, 60 Hz: x264 paced runs slower than back to back), in-process:
// - anchor: what the spine does for a picture, without the host around it: the simulated
//   desktop draws the picture (inside the capture call in the spine, what the compositor and the
//   GPU do on Windows), it is converted to NV12 as the capture converts it (no CPU copy: the
//   simulated readback swaps, on Windows it is a GPU copy; row bands by the capture's own rule,
//   nv12ConversionBands, as many as x264 has threads, as Capture::useConversionThreads is given),
//   and libx264 codes it, called directly with the parameters the backend opens at this size,
//   rate and bitrate (X264Encoder::x264Parameters). The spine over it is the host's own cost.
// - floor: raw x264 alone (the picture drawn and converted before its time starts).
//
// Each size runs REPETITIONS times (10 unless --spine_repetitions=N), the spine and the anchors
// next to each other, which runs first alternating. Printed after the table, for each size: the
// machine (processor, the cores allowed) and the load average at the start and the end; the
// spine's frame rate; the spine's median over each anchor's per repetition (min / median / p99
// over the repetitions) and the pooled median and p99 of all frames over the anchor's; and, for
// the spine and each anchor, the median frame split into the drawing, the work before x264 (the
// spine: capture call start to the x264 backend's encode call, the drawing left out: conversion
// and change compare; an anchor: its conversion), the x264 call, and the rest (the spine: pacing
// bookkeeping, packing, the pipe, the send queue and the channel write), from timing wrappers
// around the simulated desktop and the x264 backend; and the encoded picture sizes.
// Goals: spine / anchor median <= 1.05 at 1280 x 720, 1920 x 1080 and 2560 x 1440 on 6 cores and
// at 1280 x 720 and 1920 x 1080 on 2 cores, pooled p99 <= 1.3.
//
// A repetition where the spine runs below 59 fps (3840 x 2160 even on 6 cores: x264 alone takes
// more than a frame interval) is not like for like and is left out of the ratios: the pattern
// moves by real time, so the spine codes other pictures than the anchors, and the backend sets
// x264's VBV rate before each picture so that its buffer refills as the channel does in the real
// time since the last picture (X264Encoder's refill), while the anchors refill by the nominal
// 60 fps; at 43-55 fps each picture so gets more bits (the picture sizes printed show it) and
// x264 takes longer to code it. Where every repetition is, the size says so instead of a ratio.
// Run an optimised Release build, pinned, for example:
//   taskset -c 13,14 build/release/bin/bench_stream_spine_bench
//   taskset -c 9-14 build/release/bin/bench_stream_spine_bench --benchmark_filter=Spine/1920
// Linux build only.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "foundation/crypto/released_memory.h"
#include "bench_ratios.h"
#include "simulated_bench_machine.h"
#include "broker/channel/agent_send_queue.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "pipe/linux/linux_pipe.h"
#include "pipe/pipe_frame.h"
#include "media/capture/desktop/linux/simulated_desktop.h"
#include "media/capture/desktop/nv12_block.h"
#include "media/capture/tracks/parallel_work.h"
#include "media/encode/frame_nv12.h"
#include "media/encode/video_encoder.h"
#include "media/encode/x264_encoder.h"
#include "stream/rate/stream_pacing.h"
#include "stream/worker/worker_stream.h"
#include "transport/host_channel_socket.h"
#include "transport/linux/websocket_server_testing.h"

#ifdef ZORVANE_HAVE_X264
extern "C" {
#include <x264.h>
}
#endif

namespace {

constexpr int kWarmUpFrames = 30;  // the first key frame and the encoder's start are not a frame's cost
constexpr int kMeasuredFrames = 240;
constexpr std::int64_t kIntervalUs = 1000000 / 60;  // the loop's own frame interval at 60 fps
constexpr std::int32_t kBitrate = 12000000;
int repetitions = 10;

std::int64_t steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double ms(std::int64_t us) { return static_cast<double>(us) / 1000.0; }

host::SimulatedMonitor identifiedMonitor(std::int32_t width, std::int32_t height) {
  host::SimulatedMonitor m = bench::patternMonitor(width, height);
  m.deviceId = "PCI\\VEN_1234&DEV_1111";
  m.deviceKey = "key0";
  return m;
}

host::Json sessionStart(std::int32_t w, std::int32_t h) {
  const std::string size = std::to_string(w) + "," + std::string("\"captureHeight\":") + std::to_string(h);
  return host::parseControlJson(
      R"({"type":"session.start","mode":"stream","sessionId":"bench","width":)" + std::to_string(w) +
      R"(,"height":)" + std::to_string(h) + R"(,"fps":60,"bitrate":12000000,"audio":false,)" +
      R"("captureLeft":0,"captureTop":0,"captureWidth":)" + size + R"(,"displayDeviceName":"\\\\.\\DISPLAY1",)" +
      R"("captureDisplays":[{"left":0,"top":0,"right":)" + std::to_string(w) + R"(,"bottom":)" + std::to_string(h) +
      R"(,"name":"\\\\.\\DISPLAY1","identity":"PCI\\VEN_1234&DEV_1111|key0"}]})");
}

// What the timing wrappers note on the stream thread: every drawing of a simulated picture, and
// every call into the x264 backend's encode with the picture's timestamp.
struct StreamProbe {
  struct Span {
    std::int64_t startUs, endUs;
  };
  std::mutex mutex;
  std::vector<Span> draws;
  // The simulated platform's own calls on the capture's way (the session and cursor files it
  // reads where Windows asks OpenInputDesktop and GetCursorInfo).
  std::vector<Span> platformCalls;
  std::map<std::uint64_t, Span> encodes;  // by presentation time

  template <typename Call>
  auto timed(std::vector<Span>& spans, const Call& call) {
    const std::int64_t start = steadyUs();
    auto result = call();
    const std::int64_t end = steadyUs();
    std::lock_guard lock(mutex);
    spans.push_back({start, end});
    return result;
  }
};

// The simulated desktop with its drawing (the capture session's newest frame) timed.
class TimedStream : public host::MonitorStream {
 public:
  TimedStream(std::unique_ptr<host::MonitorStream> inner, std::shared_ptr<StreamProbe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  std::int32_t itemWidth() const override { return inner_->itemWidth(); }
  std::int32_t itemHeight() const override { return inner_->itemHeight(); }
  void start() override { inner_->start(); }
  bool takeNewestFrame() override {
    return probe_->timed(probe_->draws, [&] { return inner_->takeNewestFrame(); });
  }
  std::pair<std::int32_t, std::int32_t> frameContentSize() override { return inner_->frameContentSize(); }
  void* frameTexture() override { return inner_->frameTexture(); }
  void closeFrame() override { inner_->closeFrame(); }
  host::MappedRows copyFrameAndMap() override { return inner_->copyFrameAndMap(); }
  host::MappedRows copyTextureAndMap(void* texture) override { return inner_->copyTextureAndMap(texture); }
  host::MappedRows map() override { return inner_->map(); }
  void unmap() override { inner_->unmap(); }
  void* readbackTexture() override { return inner_->readbackTexture(); }

 private:
  std::unique_ptr<host::MonitorStream> inner_;
  std::shared_ptr<StreamProbe> probe_;
};

class TimedBackend : public host::ModernBackend {
 public:
  TimedBackend(std::unique_ptr<host::ModernBackend> inner, std::shared_ptr<StreamProbe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  std::shared_ptr<host::GraphicsDevice> device() override { return inner_->device(); }
  std::vector<host::DesktopMonitor> monitors() override { return inner_->monitors(); }
  std::unique_ptr<host::MonitorStream> createItem(const host::DesktopMonitor& monitor) override {
    return std::make_unique<TimedStream>(inner_->createItem(monitor), probe_);
  }
  void* frameEvent() override { return inner_->frameEvent(); }
  void resetFrameEvent() override { inner_->resetFrameEvent(); }
  void waitFrameEvent(std::uint32_t milliseconds) override { inner_->waitFrameEvent(milliseconds); }
  void flush() override { inner_->flush(); }

 private:
  std::unique_ptr<host::ModernBackend> inner_;
  std::shared_ptr<StreamProbe> probe_;
};

class TimedDesktop : public host::DesktopPlatform {
 public:
  TimedDesktop(std::shared_ptr<host::DesktopPlatform> inner, std::shared_ptr<StreamProbe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  bool inputDesktopCurrent() override {
    return probe_->timed(probe_->platformCalls, [&] { return inner_->inputDesktopCurrent(); });
  }
  host::FrameMemoryAccess frameMemory() override { return inner_->frameMemory(); }
  std::pair<std::int32_t, std::int32_t> screenSize() override { return inner_->screenSize(); }
  std::pair<std::int32_t, std::int32_t> cursorSize() override { return inner_->cursorSize(); }
  host::BgraRowPairConverter rowConverter() override { return inner_->rowConverter(); }
  std::unique_ptr<host::DrawSurface> createSurface(std::int32_t width, std::int32_t height) override {
    return inner_->createSurface(width, height);
  }
  bool stretchFromScreen(host::DrawSurface& target, const host::capture::PixelRect& source) override {
    return inner_->stretchFromScreen(target, source);
  }
  void flush() override { inner_->flush(); }
  host::cursor::Observation cursorInfo() override {
    return probe_->timed(probe_->platformCalls, [&] { return inner_->cursorInfo(); });
  }
  std::optional<std::pair<std::int32_t, std::int32_t>> iconHotSpot(host::CursorHandle cursor) override {
    return inner_->iconHotSpot(cursor);
  }
  std::unique_ptr<host::IconPicture> openIcon(host::CursorHandle cursor) override { return inner_->openIcon(cursor); }
  bool drawIcon(host::DrawSurface& target, std::int32_t x, std::int32_t y, host::CursorHandle cursor,
                std::int32_t width, std::int32_t height) override {
    return inner_->drawIcon(target, x, y, cursor, width, height);
  }
  std::unique_ptr<host::ModernBackend> openModern(std::shared_ptr<host::GraphicsDevice> device) override {
    return std::make_unique<TimedBackend>(inner_->openModern(std::move(device)), probe_);
  }

 private:
  std::shared_ptr<host::DesktopPlatform> inner_;
  std::shared_ptr<StreamProbe> probe_;
};

// The x264 backend with its encode call timed.
class TimedEncoder : public host::EncoderImplementation {
 public:
  TimedEncoder(std::unique_ptr<host::EncoderImplementation> inner, std::shared_ptr<StreamProbe> probe)
      : inner_(std::move(inner)), probe_(std::move(probe)) {}
  void encode(const std::uint8_t* nv12, std::uint64_t timestamp, std::vector<host::Frame>& out) override {
    timed(timestamp, [&] { inner_->encode(nv12, timestamp, out); });
  }
  void encodePicture(const host::EncoderPicture& picture, std::uint64_t timestamp,
                     std::vector<host::Frame>& out) override {
    timed(timestamp, [&] { inner_->encodePicture(picture, timestamp, out); });
  }
  std::optional<bool> comparePicture(const host::EncoderPicture& picture) override {
    return inner_->comparePicture(picture);
  }
  void* gpuInputDevice() override { return inner_->gpuInputDevice(); }
  void drain(std::vector<host::Frame>& out) override { inner_->drain(out); }
  bool setBitrate(std::uint32_t bitsPerSecond) override { return inner_->setBitrate(bitsPerSecond); }
  std::uint32_t bitrate() override { return inner_->bitrate(); }
  host::EncoderTuning tuning() override { return inner_->tuning(); }
  void requestKeyFrame() override { inner_->requestKeyFrame(); }
  bool invalidateReference(std::uint64_t timestamp) override { return inner_->invalidateReference(timestamp); }
  bool enableReferenceInvalidation() override { return inner_->enableReferenceInvalidation(); }
  host::EncoderBackendStatus status() override { return inner_->status(); }

 private:
  template <typename Call>
  void timed(std::uint64_t timestamp, const Call& call) {
    const std::int64_t start = steadyUs();
    call();
    const std::int64_t end = steadyUs();
    std::lock_guard lock(probe_->mutex);
    probe_->encodes[timestamp] = {start, end};
  }
  std::unique_ptr<host::EncoderImplementation> inner_;
  std::shared_ptr<StreamProbe> probe_;
};

// One run's frames: the figure to compare (latency for the spine, the picture's work for an
// anchor) and its parts.
struct RunFigures {
  std::vector<double> frameMs;
  std::vector<double> drawMs;
  std::vector<double> platformMs;  // the spine only: the simulated platform's calls before x264
  std::vector<double> beforeX264Ms;  // the spine: capture call to x264, the drawing left out; an anchor: its conversion
  std::vector<double> x264Ms;
  std::vector<double> kilobytes;  // the encoded picture's
  double fps = 0;
  std::string failure;
};

// A host channel on loopback: the Linux WebSocket client, upgraded by a sink thread that then
// reads and drops everything until the client closes.
struct LoopbackChannel {
  host::HostChannelAccess access = host::linuxHostChannelAccess();
  host::ChannelHandle socket;
  std::thread sink;
  int listener = -1;

  LoopbackChannel() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    sink = std::thread([this] {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      std::string head;
      if (host::testing::readHttpHead(fd, head)) {
        const std::string answer = host::testing::webSocketUpgradeAnswer(head);
        if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(answer.size())) {
          std::vector<char> drop(1 << 20);
          while (::recv(fd, drop.data(), drop.size(), 0) > 0) {
          }
        }
      }
      ::close(fd);
    });
    std::uint32_t error = 0;
    const auto session = access.openSession(u"bench", host::ChannelTimeouts{}, error);
    const auto connection = access.connect(session, u"127.0.0.1", ntohs(address.sin_port), error);
    const auto request = access.openRequest(connection, u"/channel", false, error);
    if (access.sendRequest(request, u"X-Bench: 1\r\n") != 0 || access.receiveResponse(request) != 0) return;
    socket = access.completeUpgrade(request, error);
  }
  ~LoopbackChannel() {
    if (socket) access.closeHandle(socket);
    socket.reset();
    if (listener >= 0) ::shutdown(listener, SHUT_RDWR);
    if (sink.joinable()) sink.join();
    if (listener >= 0) ::close(listener);
  }
};

RunFigures runSpine(std::int32_t w, std::int32_t h) {
  host::SimulatedDisplays displays;
  displays.monitors.push_back(identifiedMonitor(w, h));
  host::writeSimulatedDisplays(displays);

  RunFigures figures;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    figures.failure = "socketpair failed";
    return figures;
  }
  const host::PipeHandle workerEnd = host::makeLinuxPipeEndpoint(fds[0]);
  const host::PipeHandle serviceEnd = host::makeLinuxPipeEndpoint(fds[1]);
  std::atomic<bool> pipeStop{false};
  std::mutex writeMutex;

  // The stream's time origin: the first clock reading on the stream's own thread.
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<std::int64_t> originUs{0};
  // The stream thread's clock readings, in order: the one before a frame's capture end is taken
  // just before its capture call.
  std::mutex readingsMutex;
  std::vector<std::int64_t> readings;
  auto probe = std::make_shared<StreamProbe>();
  host::WorkerStreamAccess access = host::platformWorkerStreamAccess();
  access.nowUs = [&] {
    const std::int64_t now = steadyUs();
    std::int64_t none = 0;
    if (std::this_thread::get_id() != caller) {
      originUs.compare_exchange_strong(none, now);
      std::lock_guard lock(readingsMutex);
      readings.push_back(now);
    }
    return now;
  };
  access.desktop = [probe] { return std::make_shared<TimedDesktop>(host::platformDesktop(), probe); };
  access.encoderBackends = [probe] {
    host::EncoderBackends backends = host::platformEncoderBackends();
    auto make = backends.makeX264;
    backends.makeX264 = [make, probe](std::int32_t width, std::int32_t height, std::uint32_t fps, std::uint32_t bitrate,
                                      const host::X264Settings& settings) -> std::unique_ptr<host::EncoderImplementation> {
      return std::make_unique<TimedEncoder>(make(width, height, fps, bitrate, settings), probe);
    };
    return backends;
  };
  LoopbackChannel channel;
  if (!channel.socket) {
    figures.failure = "the loopback host channel did not open";
    return figures;
  }

  host::StreamAgentLink link;
  link.sendText = [&](const std::string& text) {
    host::writePipeMessage(workerEnd, true, std::vector<std::uint8_t>(text.begin(), text.end()), pipeStop, writeMutex,
                           nullptr);
  };
  link.sendMedia = [&](std::vector<std::uint8_t> frame) {
    host::writePipeMessage(workerEnd, false, std::move(frame), pipeStop, writeMutex, nullptr);
  };
  link.takeKeyFrameRequest = [] { return false; };
  link.takeRecoverRequest = [] { return std::uint64_t{0}; };
  link.takeBitrateRequest = [] { return std::int32_t{0}; };

  // Each measured frame: its presentation time, when its picture was ready, and when its last
  // byte left.
  struct Sent {
    std::uint64_t pts;
    std::int64_t readyUs, leftUs;
    std::size_t bytes;
  };
  std::vector<Sent> sent;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::string streamEnd;
  std::thread service([&] {
    host::AgentSendQueue queue;
    int media = 0;
    bool isText = false;
    std::vector<std::uint8_t> payload;
    while (host::readPipeMessage(serviceEnd, isText, payload, pipeStop, 2000, nullptr, nullptr)) {
      if (isText) {
        const std::string text(payload.begin(), payload.end());
        if (text.find("\"stream.unavailable\"") != std::string::npos) {
          std::lock_guard lock(mutex);
          streamEnd = text;
          finished = true;
          done.notify_all();
          return;
        }
        continue;
      }
      host::OutgoingMessage message;
      message.text = false;
      message.payload = std::move(payload);
      queue.push(std::move(message), 32);
      const std::optional<host::OutgoingMessage> next = queue.takeNext();
      if (!next) continue;
      if (host::sendWebSocketMessage(channel.access, channel.socket, false, next->payload.data(),
                                     next->payload.size()) != 0) {
        break;
      }
      const std::int64_t leftUs = steadyUs();
      if (next->payload.size() < 12 || next->payload[0] != 1) continue;
      std::uint64_t pts = 0;
      for (int i = 0; i < 8; ++i) pts |= static_cast<std::uint64_t>(next->payload[4 + i]) << (8 * i);
      ++media;
      if (media <= kWarmUpFrames) continue;
      const std::int64_t capturedUs = originUs.load() + static_cast<std::int64_t>(pts);
      std::int64_t readyUs = capturedUs;
      {
        std::lock_guard lock(readingsMutex);
        const auto end = std::lower_bound(readings.begin(), readings.end(), capturedUs);
        if (end != readings.begin()) readyUs = *(end - 1);
      }
      std::lock_guard lock(mutex);
      sent.push_back({pts, readyUs, leftUs, next->payload.size() - 12});
      if (static_cast<int>(sent.size()) == kMeasuredFrames) {
        finished = true;
        done.notify_all();
      }
    }
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_all();
  });

  {
    host::WorkerStreamSide side(link, access);
    side.start(sessionStart(w, h));
    std::unique_lock lock(mutex);
    done.wait_for(lock, std::chrono::seconds(120), [&] { return finished; });
  }
  pipeStop = true;
  host::linuxPipeIoAccess().cancelAndClose(workerEnd);
  host::linuxPipeIoAccess().cancelAndClose(serviceEnd);
  service.join();
  if (!streamEnd.empty()) {
    figures.failure = streamEnd;
    return figures;
  }
  if (static_cast<int>(sent.size()) < kMeasuredFrames) {
    figures.failure = "too few media frames";
    return figures;
  }
  figures.fps = static_cast<double>(kMeasuredFrames - 1) * 1e6 / static_cast<double>(sent.back().leftUs - sent.front().leftUs);
  std::lock_guard lock(probe->mutex);
  for (const Sent& s : sent) {
    if (s.leftUs < s.readyUs) {
      figures.failure = "the stream's time origin was not its first clock reading";
      return figures;
    }
    figures.frameMs.push_back(ms(s.leftUs - s.readyUs));
    figures.kilobytes.push_back(static_cast<double>(s.bytes) / 1000.0);
    const auto encode = probe->encodes.find(s.pts);
    if (encode == probe->encodes.end()) {
      figures.failure = "a sent frame has no timed encode";
      return figures;
    }
    const auto within = [&](const std::vector<StreamProbe::Span>& spans) {
      std::int64_t us = 0;
      for (const StreamProbe::Span& d : spans) {
        if (d.startUs >= s.readyUs && d.endUs <= encode->second.startUs) us += d.endUs - d.startUs;
      }
      return us;
    };
    const std::int64_t drawUs = within(probe->draws), platformUs = within(probe->platformCalls);
    figures.drawMs.push_back(ms(drawUs));
    figures.platformMs.push_back(ms(platformUs));
    figures.beforeX264Ms.push_back(ms(encode->second.startUs - s.readyUs - drawUs - platformUs));
    figures.x264Ms.push_back(ms(encode->second.endUs - encode->second.startUs));
  }
  return figures;
}

// The anchors. floor: raw x264 alone, the picture drawn and converted before its time starts.
// anchor: what the spine does for a picture and nothing else: the drawing, the conversion as
// the capture makes it (no copy of the picture; row bands by the capture's own rule, as many as
// x264 has threads) and raw x264. Both paced by the loop's own pacer, with the backend's own
// parameters.
enum class Anchor { floor, anchor };

RunFigures anchorRun(std::int32_t w, std::int32_t h, Anchor kind, std::uint64_t firstClockUs) {
  RunFigures figures;
#ifndef ZORVANE_HAVE_X264
  (void)w;
  (void)h;
  (void)kind;
  (void)firstClockUs;
  figures.failure = "this build has no libx264";
  return figures;
#else
  const host::SimulatedMonitor m = identifiedMonitor(w, h);
  const std::size_t bgraBytes = static_cast<std::size_t>(w) * h * 4;
  x264_param_t param;
  // The parameters' texts belong to the backend's encoder: it must outlive the open that copies them.
  const host::X264Settings settings = host::loadX264Settings();
  const host::X264Encoder backend(w, h, 60, kBitrate, settings);
  backend.x264Parameters(param);
  x264_t* raw = x264_encoder_open(&param);
  if (raw == nullptr) {
    figures.failure = "raw x264 did not open";
    return figures;
  }
  const unsigned bandCount = host::nv12ConversionBands(w, h, host::x264ThreadCount(settings));
  std::unique_ptr<host::ParallelBands> bands;
  if (bandCount > 1) bands = std::make_unique<host::ParallelBands>(bandCount);
  std::vector<std::uint8_t> picture(bgraBytes);
  std::vector<std::uint8_t> nv12(static_cast<std::size_t>(w) * h * 3 / 2);
  const auto convert = [&] {
    host::convertBlockToNv12(nv12, w, h, picture.data(), static_cast<std::int64_t>(w) * 4,
                             host::capture::PixelRect{0, 0, w, h}, host::selectedBgraRowPairConverter(), bands.get());
  };
  host::StreamPacer pacer(host::platformPacingWait(), steadyUs());
  std::int64_t firstEnd = 0, lastEnd = 0;
  for (int i = 0; i < kWarmUpFrames + kMeasuredFrames; ++i) {
    const std::uint64_t clock = firstClockUs + static_cast<std::uint64_t>(i) * kIntervalUs;
    if (kind == Anchor::floor) {
      host::renderSimulatedPicture(m, clock, picture.data(), static_cast<std::int64_t>(w) * 4);
      convert();
    }
    const std::int64_t start = steadyUs();
    if (kind == Anchor::anchor) host::renderSimulatedPicture(m, clock, picture.data(), static_cast<std::int64_t>(w) * 4);
    const std::int64_t drawn = steadyUs();
    if (kind == Anchor::anchor) convert();
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = nv12.data();
    in.img.i_stride[0] = w;
    in.img.plane[1] = nv12.data() + static_cast<std::size_t>(w) * h;
    in.img.i_stride[1] = w;
    in.i_pts = i;
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    const std::int64_t encodeStart = steadyUs();
    const int size = x264_encoder_encode(raw, &nals, &nalCount, &in, &out);
    benchmark::DoNotOptimize(nals);
    const std::int64_t end = steadyUs();
    if (size <= 0) {
      figures.failure = "raw x264 failed on the anchor's pictures";
      break;
    }
    if (i >= kWarmUpFrames) {
      if (i == kWarmUpFrames) firstEnd = end;
      lastEnd = end;
      figures.frameMs.push_back(ms(end - start));
      figures.drawMs.push_back(ms(drawn - start));
      figures.beforeX264Ms.push_back(ms(encodeStart - drawn));
      figures.x264Ms.push_back(ms(end - encodeStart));
      figures.kilobytes.push_back(size / 1000.0);
    }
    pacer.pace(kIntervalUs, end, start, {});
  }
  x264_encoder_close(raw);
  if (lastEnd > firstEnd) figures.fps = static_cast<double>(kMeasuredFrames - 1) * 1e6 / static_cast<double>(lastEnd - firstEnd);
  return figures;
#endif
}

void append(std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); }

std::string spreadText(const bench::Spread& s, const char* format = "%.3f") {
  char part[3][32];
  std::snprintf(part[0], sizeof part[0], format, s.min);
  std::snprintf(part[1], sizeof part[1], format, s.median);
  std::snprintf(part[2], sizeof part[2], format, s.p99);
  return std::string("min ") + part[0] + " median " + part[1] + " p99 " + part[2];
}

std::vector<std::string> summary;

// A run codes the same pictures as its anchors only at the full 60 fps: below it the pattern
// moves further per picture and the backend's VBV refill gives each picture more bits.
constexpr double kLikeForLikeFps = 59.0;

void Spine(benchmark::State& state) {
  if (!host::x264Available()) {
    state.SkipWithError("this build has no libx264");
    return;
  }
  const auto w = static_cast<std::int32_t>(state.range(0));
  const auto h = static_cast<std::int32_t>(state.range(1));
  for (auto _ : state) {
    const std::string loadBefore = bench::loadAverage();
    struct Pooled {
      std::vector<double> frames, draws, platform, beforeX264, x264, rest, kilobytes;
      void add(const RunFigures& run) {
        append(frames, run.frameMs);
        append(draws, run.drawMs);
        append(platform, run.platformMs);
        append(beforeX264, run.beforeX264Ms);
        append(x264, run.x264Ms);
        append(kilobytes, run.kilobytes);
        for (std::size_t i = 0; i < run.frameMs.size(); ++i) {
          const double calls = i < run.platformMs.size() ? run.platformMs[i] : 0;
          if (i >= run.platformMs.size()) platform.push_back(0);
          rest.push_back(run.frameMs[i] - run.drawMs[i] - calls - run.beforeX264Ms[i] - run.x264Ms[i]);
        }
      }
    };
    // Every repetition's frames, and those of the repetitions at 60 fps alone (like for like).
    Pooled spine, floor, anchor, likeSpine, likeFloor, likeAnchor;
    std::vector<double> floorRatios, anchorRatios, spineFps;
    double seconds = 0;
    int slow = 0;
    for (int r = 0; r < repetitions; ++r) {
      RunFigures s, f, a;
      const std::uint64_t clock = static_cast<std::uint64_t>(r) * 1000 * kIntervalUs;
      if (r % 2 == 0) {
        s = runSpine(w, h);
        a = anchorRun(w, h, Anchor::anchor, clock);
        f = anchorRun(w, h, Anchor::floor, clock);
      } else {
        f = anchorRun(w, h, Anchor::floor, clock);
        a = anchorRun(w, h, Anchor::anchor, clock);
        s = runSpine(w, h);
      }
      for (const RunFigures* run : {&s, &f, &a}) {
        if (!run->failure.empty()) {
          state.SkipWithError(run->failure.c_str());
          return;
        }
      }
      seconds += static_cast<double>(kMeasuredFrames) / s.fps;
      spineFps.push_back(s.fps);
      spine.add(s);
      floor.add(f);
      anchor.add(a);
      if (s.fps < kLikeForLikeFps) {
        ++slow;
        continue;
      }
      likeSpine.add(s);
      likeFloor.add(f);
      likeAnchor.add(a);
      const double spineMedian = bench::spreadOf(s.frameMs).median;
      floorRatios.push_back(spineMedian / bench::spreadOf(f.frameMs).median);
      anchorRatios.push_back(spineMedian / bench::spreadOf(a.frameMs).median);
    }
    state.SetIterationTime(seconds);
    const bench::Spread fps = bench::spreadOf(spineFps);
    state.counters["fps_min"] = fps.min;
    state.counters["spine_p99_ms"] = bench::spreadOf(spine.frames).p99;
    state.counters["before_x264_ms"] = bench::spreadOf(spine.beforeX264).median;

    char line[512];
    std::string text;
    std::snprintf(line, sizeof line, "%dx%d, %d repetitions of %d frames at 60 Hz on %s; load before %s, after %s\n", w,
                  h, repetitions, kMeasuredFrames, bench::machineText().c_str(), loadBefore.c_str(),
                  bench::loadAverage().c_str());
    text += line;
    text += "  spine fps:                       " + spreadText(fps, "%.1f") + "\n";
    if (slow == repetitions) {
      std::snprintf(line, sizeof line,
                    "  not like for like: the spine ran below %.0f fps in every repetition, so it coded other pictures "
                    "with more bits than the anchors (the ratios are left out)\n",
                    kLikeForLikeFps);
      text += line;
    } else {
      if (slow > 0) {
        std::snprintf(line, sizeof line,
                      "  %d of %d repetitions below %.0f fps are not like for like and left out of the ratios\n", slow,
                      repetitions, kLikeForLikeFps);
        text += line;
      }
      const bench::Spread spineAll = bench::spreadOf(likeSpine.frames), floorAll = bench::spreadOf(likeFloor.frames),
                          anchorAll = bench::spreadOf(likeAnchor.frames);
      const bench::Spread toFloor = bench::spreadOf(floorRatios), toAnchor = bench::spreadOf(anchorRatios);
      state.counters["median_ratio_anchor"] = toAnchor.median;
      state.counters["p99_ratio_anchor"] = spineAll.p99 / anchorAll.p99;
      state.counters["median_ratio_floor"] = toFloor.median;
      state.counters["p99_ratio_floor"] = spineAll.p99 / floorAll.p99;
      text += "  spine / anchor, median per repetition: " + spreadText(toAnchor);
      std::snprintf(line, sizeof line, "; pooled median %.3f p99 %.3f\n", spineAll.median / anchorAll.median,
                    spineAll.p99 / anchorAll.p99);
      text += line;
      text += "  spine / floor, median per repetition:  " + spreadText(toFloor);
      std::snprintf(line, sizeof line, "; pooled median %.3f p99 %.3f\n", spineAll.median / floorAll.median,
                    spineAll.p99 / floorAll.p99);
      text += line;
    }
    // Medians in ms of every repetition's frames: the whole, then its parts (the rest is what the
    // parts leave of the whole: for the spine its pacing, packing, pipe, queue and channel write).
    const auto med = [](const std::vector<double>& v) { return bench::spreadOf(v).median; };
    const auto split = [&](const char* name, const Pooled& p, const char* before) {
      std::snprintf(line, sizeof line,
                    "  %-7s frame %6.2f ms = drawing %5.2f + platform %5.3f + %s %5.2f + x264 %6.2f + rest %5.2f "
                    "(p99 %.2f)\n",
                    name, med(p.frames), med(p.draws), med(p.platform), before, med(p.beforeX264), med(p.x264), med(p.rest),
                    bench::spreadOf(p.frames).p99);
      text += line;
    };
    split("spine", spine, "capture ");
    split("anchor", anchor, "convert ");
    split("floor", floor, "convert ");
    text += "  (platform: the simulated platform's session and cursor file reads on the capture's way, where\n"
            "   Windows asks OpenInputDesktop and GetCursorInfo; the spine's capture: the capture call to x264\n"
            "   without the drawing and those: conversion, cursor, change compare; the floor converts before\n"
            "   its time starts)\n";
    const auto row = [&](const char* name, const std::vector<double>& values) {
      text += std::string("  ") + name + spreadText(bench::spreadOf(values), "%.2f") + " kB\n";
    };
    row("spine picture:  ", spine.kilobytes);
    row("anchor picture: ", anchor.kilobytes);
    summary.push_back(text);
  }
}

BENCHMARK(Spine)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Args({2560, 1440})
    ->Args({3840, 2160})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // As in every host process: each block freed is zeroed first.
  host::zeroReleasedMemoryFromNowOn();
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (i > 0 && a.rfind("--spine_repetitions=", 0) == 0) {
      repetitions = std::max(1, std::atoi(argv[i] + std::strlen("--spine_repetitions=")));
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  return bench::runOnPrivateMachine(count, args.data(), "spine-bench", [] {
    for (const std::string& text : summary) std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
  });
}
