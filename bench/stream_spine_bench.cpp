// The worker stream spine on the simulated desktop, at 1280 x 720 and 1920 x 1080, 60 fps,
// 12 Mbit/s, compared in the same run with the bare encode of the same kind of pictures.
//
// Spine: the worker's real capture-and-encode loop (WorkerStreamSide over this build's platform:
// the simulated desktop's moving pattern, its capture and NV12 conversion, the frame policy,
// the encoder owner with x264, pacing and holds) sends each packed media frame through a real
// worker pipe (the Linux pipe binding's socket and frames); a service thread reads it, queues it
// on the agent's send queue and takes it off again as the sender would just before writing it
// to the host channel. Latency is measured from the end of the frame's capture (its media
// timestamp, counted from the stream's first clock reading on its thread) to that moment;
// spine_median_ms and spine_p99_ms, and fps, the frames per second that left.
//
// Bare: the encoder owner alone (x264, the stream's parameters) encoding NV12 pictures of the
// same pattern at the same size, one after another: x264_median_ms and x264_p99_ms.
//
// added_ms = spine median - bare median is what the spine adds to capture + encode (capture end
// to leaving the service; the goal is under 1 ms). Run a plain (optimised, no sanitizer) build,
// on 2 cores:   taskset -c 2,3 build/plain/bin/bench_stream_spine_bench
// Linux build only.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

namespace {

constexpr int kWarmUpFrames = 30;  // the first key frame and the encoder's start are not a frame's cost
constexpr int kMeasuredFrames = 300;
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
  host::WorkerStreamAccess access = host::platformWorkerStreamAccess();
  access.nowUs = [&] {
    const std::int64_t now = steadyUs();
    std::int64_t none = 0;
    if (std::this_thread::get_id() != caller) originUs.compare_exchange_strong(none, now);
    return now;
  };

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
      const std::int64_t leftUs = steadyUs();
      if (!next || next->payload.size() < 12 || next->payload[0] != 1) continue;
      std::uint64_t pts = 0;
      for (int i = 0; i < 8; ++i) pts |= static_cast<std::uint64_t>(next->payload[4 + i]) << (8 * i);
      ++media;
      if (media <= kWarmUpFrames) continue;
      if (media == kWarmUpFrames + 1) firstUs = leftUs;
      lastUs = leftUs;
      const std::int64_t capturedUs = originUs.load() + static_cast<std::int64_t>(pts);
      std::lock_guard lock(mutex);
      figures.latencyMs.push_back(static_cast<double>(leftUs - capturedUs) / 1000.0);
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

std::vector<double> bareEncode(std::int32_t w, std::int32_t h) {
  const host::SimulatedMonitor m = identifiedMonitor(w, h);
  std::vector<std::uint8_t> bgra(static_cast<std::size_t>(w) * h * 4);
  std::vector<std::vector<std::uint8_t>> pictures;
  for (int i = 0; i < kWarmUpFrames + kMeasuredFrames; ++i) {
    host::renderSimulatedPicture(m, static_cast<std::uint64_t>(i) * 16667, bgra.data(), static_cast<std::int64_t>(w) * 4);
    std::vector<std::uint8_t> nv12(static_cast<std::size_t>(w) * h * 3 / 2);
    host::convertFrameToNv12(bgra.data(), w * 4, w, h, nv12.data(), nv12.data() + static_cast<std::size_t>(w) * h, w);
    pictures.push_back(std::move(nv12));
  }
  host::VideoEncoder encoder(w, h, 60, kBitrate, host::EncoderTuning{66, -1, false}, 1);
  const host::VideoEncoder::Sink sink = [](host::Frame&& f) { benchmark::DoNotOptimize(f.bytes.data()); };
  std::vector<double> ms;
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const std::int64_t start = steadyUs();
    encoder.encode(pictures[i].data(), i * 1000000 / 60, sink);
    if (static_cast<int>(i) >= kWarmUpFrames) ms.push_back(static_cast<double>(steadyUs() - start) / 1000.0);
  }
  return ms;
}

void Spine(benchmark::State& state) {
  if (!host::x264Available()) {
    state.SkipWithError("this build has no libx264");
    return;
  }
  const auto w = static_cast<std::int32_t>(state.range(0));
  const auto h = static_cast<std::int32_t>(state.range(1));
  for (auto _ : state) {
    const SpineFigures spine = runSpine(w, h);
    if (!spine.failure.empty()) {
      state.SkipWithError(spine.failure.c_str());
      return;
    }
    const std::vector<double> bare = bareEncode(w, h);
    state.SetIterationTime(static_cast<double>(kMeasuredFrames) / spine.fps);
    state.counters["spine_median_ms"] = at(spine.latencyMs, 0.5);
    state.counters["spine_p99_ms"] = at(spine.latencyMs, 0.99);
    state.counters["fps"] = spine.fps;
    state.counters["x264_median_ms"] = at(bare, 0.5);
    state.counters["x264_p99_ms"] = at(bare, 0.99);
    state.counters["added_ms"] = at(spine.latencyMs, 0.5) - at(bare, 0.5);
  }
}

BENCHMARK(Spine)->Args({1280, 720})->Args({1920, 1080})->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return bench::runOnPrivateMachine(argc, argv, "spine-bench"); }
