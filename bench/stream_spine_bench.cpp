// The worker stream spine on the simulated desktop at 1280 x 720, 1920 x 1080 and 2560 x 1440,
// 60 fps, 12 Mbit/s, against the floor of the same work measured in the same run.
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
// Floor (anchor): per picture of the same pattern, one memcpy of the BGRA picture, its NV12
// conversion, and libx264 called directly with the parameters the backend opens at this size,
// rate and bitrate (X264Encoder::x264Parameters). The simulated desktop draws its moving
// pattern inside the capture call (what the compositor and the GPU do on Windows), so the spine
// also pays for drawing the picture, which the floor does not: the ratio is an upper bound.
//
// The two alternate, REPETITIONS times per size; each repetition gives median and p99 of both
// and their ratios. Printed: median_ratio_min/_med and p99_ratio_min/_med over the repetitions
// (goal at 1080p: median <= 1.15, p99 <= 1.5), and spine_p99_ms (goal under 16.7 ms) and
// floor_median_ms of the median repetition. Run a Release build configured by hand (optimised, no
// sanitizer; scripts/test's build/plain is unoptimised), on 2 cores:
//   taskset -c 2,3 build/release/bin/bench_stream_spine_bench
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
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "simulated_bench_machine.h"
#include "broker/channel/agent_send_queue.h"
#include "foundation/platform/linux/simulated_displays.h"
#include "pipe/linux/linux_pipe.h"
#include "pipe/pipe_frame.h"
#include "media/capture/desktop/linux/simulated_desktop.h"
#include "media/encode/frame_nv12.h"
#include "media/encode/video_encoder.h"
#include "media/encode/x264_encoder.h"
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
constexpr int kRepetitions = 3;
constexpr std::int32_t kBitrate = 12000000;

std::int64_t steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double at(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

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

struct SpineFigures {
  std::vector<double> latencyMs;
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

SpineFigures runSpine(std::int32_t w, std::int32_t h) {
  host::SimulatedDisplays displays;
  displays.monitors.push_back(identifiedMonitor(w, h));
  host::writeSimulatedDisplays(displays);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {{}, 0, "socketpair failed"};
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
  LoopbackChannel channel;
  if (!channel.socket) return {{}, 0, "the loopback host channel did not open"};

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

  SpineFigures figures;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  std::string streamEnd;
  std::thread service([&] {
    host::AgentSendQueue queue;
    int media = 0;
    std::int64_t firstUs = 0, lastUs = 0;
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
      if (media == kWarmUpFrames + 1) firstUs = leftUs;
      lastUs = leftUs;
      const std::int64_t capturedUs = originUs.load() + static_cast<std::int64_t>(pts);
      std::int64_t readyUs = capturedUs;
      {
        std::lock_guard lock(readingsMutex);
        const auto end = std::lower_bound(readings.begin(), readings.end(), capturedUs);
        if (end != readings.begin()) readyUs = *(end - 1);
      }
      std::lock_guard lock(mutex);
      figures.latencyMs.push_back(static_cast<double>(leftUs - readyUs) / 1000.0);
      if (static_cast<int>(figures.latencyMs.size()) == kMeasuredFrames) {
        figures.fps = static_cast<double>(kMeasuredFrames - 1) * 1e6 / static_cast<double>(lastUs - firstUs);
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
  if (!streamEnd.empty()) figures.failure = streamEnd;
  else if (static_cast<int>(figures.latencyMs.size()) < kMeasuredFrames) figures.failure = "too few media frames";
  else if (*std::min_element(figures.latencyMs.begin(), figures.latencyMs.end()) < 0)
    figures.failure = "the stream's time origin was not its first clock reading";
  return figures;
}

// The floor per picture: copy, convert, raw x264 with the backend's own parameters.
std::vector<double> floorRun(std::int32_t w, std::int32_t h, int firstFrame) {
#ifndef ZORVANE_HAVE_X264
  (void)w;
  (void)h;
  (void)firstFrame;
  return {};
#else
  const host::SimulatedMonitor m = identifiedMonitor(w, h);
  const std::size_t bgraBytes = static_cast<std::size_t>(w) * h * 4;
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int i = 0; i < kWarmUpFrames + kMeasuredFrames; ++i) {
    std::vector<std::uint8_t> bgra(bgraBytes);
    host::renderSimulatedPicture(m, static_cast<std::uint64_t>(firstFrame + i) * 16667, bgra.data(),
                                 static_cast<std::int64_t>(w) * 4);
    pictures.push_back(std::move(bgra));
  }
  x264_param_t param;
  host::X264Encoder(w, h, 60, kBitrate, host::loadX264Settings()).x264Parameters(param);
  x264_t* raw = x264_encoder_open(&param);
  if (raw == nullptr) return {};
  std::vector<std::uint8_t> copy(bgraBytes);
  std::vector<std::uint8_t> nv12(static_cast<std::size_t>(w) * h * 3 / 2);
  std::vector<double> ms;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const std::int64_t start = steadyUs();
    std::memcpy(copy.data(), pictures[i].data(), bgraBytes);
    host::convertFrameToNv12(copy.data(), w * 4, w, h, nv12.data(), nv12.data() + static_cast<std::size_t>(w) * h, w);
    x264_picture_t in, out;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_NV12;
    in.img.i_plane = 2;
    in.img.plane[0] = nv12.data();
    in.img.i_stride[0] = w;
    in.img.plane[1] = nv12.data() + static_cast<std::size_t>(w) * h;
    in.img.i_stride[1] = w;
    in.i_pts = static_cast<std::int64_t>(i);
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    const int size = x264_encoder_encode(raw, &nals, &nalCount, &in, &out);
    benchmark::DoNotOptimize(nals);
    if (size <= 0) break;
    if (static_cast<int>(i) >= kWarmUpFrames) ms.push_back(static_cast<double>(steadyUs() - start) / 1000.0);
  }
  x264_encoder_close(raw);
  return ms;
#endif
}

void Spine(benchmark::State& state) {
  if (!host::x264Available()) {
    state.SkipWithError("this build has no libx264");
    return;
  }
  const auto w = static_cast<std::int32_t>(state.range(0));
  const auto h = static_cast<std::int32_t>(state.range(1));
  for (auto _ : state) {
    struct Repetition {
      double medianRatio, p99Ratio, spineMedian, spineP99, floorMedian, floorP99, fps;
    };
    std::vector<Repetition> reps;
    double seconds = 0;
    for (int r = 0; r < kRepetitions; ++r) {
      const SpineFigures spine = runSpine(w, h);
      if (!spine.failure.empty()) {
        state.SkipWithError(spine.failure.c_str());
        return;
      }
      const std::vector<double> floor = floorRun(w, h, r * 1000);
      if (floor.size() != static_cast<std::size_t>(kMeasuredFrames)) {
        state.SkipWithError("raw x264 failed on the floor's pictures");
        return;
      }
      seconds += static_cast<double>(kMeasuredFrames) / spine.fps;
      reps.push_back({at(spine.latencyMs, 0.5) / at(floor, 0.5), at(spine.latencyMs, 0.99) / at(floor, 0.99),
                      at(spine.latencyMs, 0.5), at(spine.latencyMs, 0.99), at(floor, 0.5), at(floor, 0.99), spine.fps});
    }
    state.SetIterationTime(seconds);
    const auto minOf = [&](double Repetition::*field) {
      double v = reps[0].*field;
      for (const Repetition& r : reps) v = std::min(v, r.*field);
      return v;
    };
    const auto medianOf = [&](double Repetition::*field) {
      std::vector<double> v;
      for (const Repetition& r : reps) v.push_back(r.*field);
      return at(v, 0.5);
    };
    state.counters["median_ratio_min"] = minOf(&Repetition::medianRatio);
    state.counters["median_ratio_med"] = medianOf(&Repetition::medianRatio);
    state.counters["p99_ratio_min"] = minOf(&Repetition::p99Ratio);
    state.counters["p99_ratio_med"] = medianOf(&Repetition::p99Ratio);
    state.counters["spine_median_ms"] = medianOf(&Repetition::spineMedian);
    state.counters["spine_p99_ms"] = medianOf(&Repetition::spineP99);
    state.counters["floor_median_ms"] = medianOf(&Repetition::floorMedian);
    state.counters["floor_p99_ms"] = medianOf(&Repetition::floorP99);
    state.counters["fps"] = medianOf(&Repetition::fps);
  }
}

BENCHMARK(Spine)->Args({1280, 720})->Args({1920, 1080})->Args({2560, 1440})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::runOnPrivateMachine(argc, argv, "spine-bench"); }
