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
// build's clock and timer, 60 Hz: x264 paced runs slower than back to back):
// - floor: one memcpy of the BGRA picture, its NV12 conversion, and libx264 called directly with
//   the parameters the backend opens at this size, rate and bitrate (X264Encoder::x264Parameters);
// - floor+drawing: the same with the simulated desktop drawing the picture first. The simulation
//   draws its pattern inside the capture call (what the compositor and the GPU do on Windows),
//   so the spine pays for the drawing; this anchor pays for it too (the drawing is the
//   simulation's cost, not the host's).
//
// Each size runs REPETITIONS times (10 unless --spine_repetitions=N), the spine and the anchors
// next to each other, which runs first alternating. Printed after the table, for each size and
// anchor: the spine's median over the anchor's per repetition (min / median / p99 over the
// repetitions) and the p99 of all frames of all repetitions over the anchor's (pooled); the
// spine's frame rate (min / median); and, split out of the spine's frames by timing wrappers
// around the desktop and the x264 backend: the simulation's drawing, the stream thread's own
// work before x264 (capture call start to the x264 backend's encode call, the drawing left
// out: readback, NV12 conversion, change compare) and the x264 backend's encode call, beside the
// anchor's raw x264 call, and the encoded picture sizes of both; with the load average at the
// start and the end of the size.
// Goals (6 cores): spine / floor+drawing median <= 1.05, p99 <= 1.3 at every size; 60 fps at
// 2560 x 1440; work before x264 <= 1 ms at 1920 x 1080 and <= 3 ms at 3840 x 2160.
//
// Where the spine runs below 60 fps (3840 x 2160 even on 6 cores: x264 alone takes more than a
// frame interval) its x264 call is slower than the anchor's for a reason of the encoder's: the
// backend sets x264's VBV rate before each picture so that x264's buffer refills as the channel
// does in the real time since the last picture (X264Encoder's refill), while the anchor's x264
// refills by its nominal 60 fps. At 20 fps each of the spine's pictures so gets about three
// times the anchor's bits, and x264 takes longer to code them (the reconfiguration call itself
// costs microseconds). The picture sizes printed show it; the anchors keep x264's own rate
// control, so the ratio there is an upper bound. Run an
// optimised Release build (configure.sh release), pinned, for example:
//   taskset -c 13,14 build/release/bin/bench_stream_spine_bench
//   taskset -c 9-14 build/release/bin/bench_stream_spine_bench --benchmark_filter=Spine/3840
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

#include "bench_ratios.h"
#include "simulated_bench_machine.h"
#include "broker/channel/agent_send_queue.h"
#include "foundation/platform/linux/simulated_displays.h"
#include "pipe/linux/linux_pipe.h"
#include "pipe/pipe_frame.h"
#include "media/capture/desktop/linux/simulated_desktop.h"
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
  std::map<std::uint64_t, Span> encodes;  // by presentation time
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
    const std::int64_t start = steadyUs();
    const bool taken = inner_->takeNewestFrame();
    const std::int64_t end = steadyUs();
    std::lock_guard lock(probe_->mutex);
    probe_->draws.push_back({start, end});
    return taken;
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
  bool inputDesktopCurrent() override { return inner_->inputDesktopCurrent(); }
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
  host::cursor::Observation cursorInfo() override { return inner_->cursorInfo(); }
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
  std::vector<double> beforeX264Ms;  // the spine only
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
    std::int64_t drawUs = 0;
    for (const StreamProbe::Span& d : probe->draws) {
      if (d.startUs >= s.readyUs && d.endUs <= encode->second.startUs) drawUs += d.endUs - d.startUs;
    }
    figures.drawMs.push_back(ms(drawUs));
    figures.beforeX264Ms.push_back(ms(encode->second.startUs - s.readyUs - drawUs));
    figures.x264Ms.push_back(ms(encode->second.endUs - encode->second.startUs));
  }
  return figures;
}

// An anchor: per picture, paced by the loop's own pacer, (the drawing,) a copy, the conversion
// and raw x264 with the backend's own parameters. Without the drawing the picture is drawn
// before its time starts.
RunFigures anchorRun(std::int32_t w, std::int32_t h, bool drawing, std::uint64_t firstClockUs) {
  RunFigures figures;
#ifndef ZORVANE_HAVE_X264
  (void)w;
  (void)h;
  (void)drawing;
  (void)firstClockUs;
  figures.failure = "this build has no libx264";
  return figures;
#else
  const host::SimulatedMonitor m = identifiedMonitor(w, h);
  const std::size_t bgraBytes = static_cast<std::size_t>(w) * h * 4;
  x264_param_t param;
  // The parameters' texts belong to the backend's encoder: it must outlive the open that copies them.
  const host::X264Encoder backend(w, h, 60, kBitrate, host::loadX264Settings());
  backend.x264Parameters(param);
  x264_t* raw = x264_encoder_open(&param);
  if (raw == nullptr) {
    figures.failure = "raw x264 did not open";
    return figures;
  }
  std::vector<std::uint8_t> picture(bgraBytes), copy(bgraBytes);
  std::vector<std::uint8_t> nv12(static_cast<std::size_t>(w) * h * 3 / 2);
  host::StreamPacer pacer(host::platformPacingWait(), steadyUs());
  std::int64_t firstEnd = 0, lastEnd = 0;
  for (int i = 0; i < kWarmUpFrames + kMeasuredFrames; ++i) {
    const std::uint64_t clock = firstClockUs + static_cast<std::uint64_t>(i) * kIntervalUs;
    if (!drawing) host::renderSimulatedPicture(m, clock, picture.data(), static_cast<std::int64_t>(w) * 4);
    const std::int64_t start = steadyUs();
    if (drawing) host::renderSimulatedPicture(m, clock, picture.data(), static_cast<std::int64_t>(w) * 4);
    const std::int64_t drawn = steadyUs();
    std::memcpy(copy.data(), picture.data(), bgraBytes);
    host::convertFrameToNv12(copy.data(), w * 4, w, h, nv12.data(), nv12.data() + static_cast<std::size_t>(w) * h, w);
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

std::string loadText() {
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) < 1) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %.1f %.1f", load[0], load[1], load[2]);
  return text;
}

std::string spreadText(const bench::Spread& s, const char* format = "%.3f") {
  char part[3][32];
  std::snprintf(part[0], sizeof part[0], format, s.min);
  std::snprintf(part[1], sizeof part[1], format, s.median);
  std::snprintf(part[2], sizeof part[2], format, s.p99);
  return std::string("min ") + part[0] + " median " + part[1] + " p99 " + part[2];
}

std::vector<std::string> summary;

void Spine(benchmark::State& state) {
  if (!host::x264Available()) {
    state.SkipWithError("this build has no libx264");
    return;
  }
  const auto w = static_cast<std::int32_t>(state.range(0));
  const auto h = static_cast<std::int32_t>(state.range(1));
  for (auto _ : state) {
    const std::string loadBefore = loadText();
    struct Pooled {
      std::vector<double> frames, draws, beforeX264, x264, kilobytes;
    };
    Pooled spine, floor, drawn;
    std::vector<double> floorRatios, drawnRatios, spineFps;
    double seconds = 0;
    for (int r = 0; r < repetitions; ++r) {
      RunFigures s, f, d;
      const std::uint64_t clock = static_cast<std::uint64_t>(r) * 1000 * kIntervalUs;
      if (r % 2 == 0) {
        s = runSpine(w, h);
        f = anchorRun(w, h, false, clock);
        d = anchorRun(w, h, true, clock);
      } else {
        d = anchorRun(w, h, true, clock);
        f = anchorRun(w, h, false, clock);
        s = runSpine(w, h);
      }
      for (const RunFigures* run : {&s, &f, &d}) {
        if (!run->failure.empty()) {
          state.SkipWithError(run->failure.c_str());
          return;
        }
      }
      seconds += static_cast<double>(kMeasuredFrames) / s.fps;
      spineFps.push_back(s.fps);
      const double spineMedian = bench::spreadOf(s.frameMs).median;
      floorRatios.push_back(spineMedian / bench::spreadOf(f.frameMs).median);
      drawnRatios.push_back(spineMedian / bench::spreadOf(d.frameMs).median);
      for (auto [pool, run] : {std::pair{&spine, &s}, std::pair{&floor, &f}, std::pair{&drawn, &d}}) {
        append(pool->frames, run->frameMs);
        append(pool->draws, run->drawMs);
        append(pool->beforeX264, run->beforeX264Ms);
        append(pool->x264, run->x264Ms);
        append(pool->kilobytes, run->kilobytes);
      }
    }
    state.SetIterationTime(seconds);
    const bench::Spread spineAll = bench::spreadOf(spine.frames), floorAll = bench::spreadOf(floor.frames),
                        drawnAll = bench::spreadOf(drawn.frames);
    const bench::Spread toFloor = bench::spreadOf(floorRatios), toDrawn = bench::spreadOf(drawnRatios);
    const bench::Spread fps = bench::spreadOf(spineFps);
    state.counters["median_ratio_drawn"] = toDrawn.median;
    state.counters["p99_ratio_drawn"] = spineAll.p99 / drawnAll.p99;
    state.counters["median_ratio_floor"] = toFloor.median;
    state.counters["p99_ratio_floor"] = spineAll.p99 / floorAll.p99;
    state.counters["spine_p99_ms"] = spineAll.p99;
    state.counters["fps_min"] = fps.min;
    state.counters["before_x264_ms"] = bench::spreadOf(spine.beforeX264).median;

    char line[512];
    std::string text;
    std::snprintf(line, sizeof line, "%dx%d, %d repetitions of %d frames at 60 Hz, load before %s, after %s\n", w, h,
                  repetitions, kMeasuredFrames, loadBefore.c_str(), loadText().c_str());
    text += line;
    text += "  spine / floor+drawing, median per repetition: " + spreadText(toDrawn);
    std::snprintf(line, sizeof line, "; pooled median %.3f p99 %.3f\n", spineAll.median / drawnAll.median,
                  spineAll.p99 / drawnAll.p99);
    text += line;
    text += "  spine / floor, median per repetition:         " + spreadText(toFloor);
    std::snprintf(line, sizeof line, "; pooled median %.3f p99 %.3f\n", spineAll.median / floorAll.median,
                  spineAll.p99 / floorAll.p99);
    text += line;
    text += "  spine fps:                  " + spreadText(fps, "%.1f") + "\n";
    const auto row = [&](const char* name, const std::vector<double>& values, const char* unit = " ms") {
      text += std::string("  ") + name + spreadText(bench::spreadOf(values), "%.2f") + unit + "\n";
    };
    row("spine frame:                ", spine.frames);
    row("floor+drawing frame:        ", drawn.frames);
    row("floor frame:                ", floor.frames);
    row("spine drawing:              ", spine.draws);
    row("anchor drawing:             ", drawn.draws);
    row("spine before x264 (no draw):", spine.beforeX264);
    row("spine x264 backend call:    ", spine.x264);
    row("anchor raw x264 call:       ", floor.x264);
    row("spine picture:              ", spine.kilobytes, " kB");
    row("anchor picture:             ", floor.kilobytes, " kB");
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
