// Remote input from the service to the injection in the worker: the service's agent takes an
// "input" message as the host channel hands it over (stamping the latency receipt), its bridge
// writes it as one pipe frame (u32 length, flag byte, JSON text) to a Unix socket pair, a worker
// thread reads the frame and gives it to the worker's agent, whose remote input builds the
// INPUT record and injects it through the simulated machine's recording injector (one line
// appended to machine/input.jsonl under a temporary root). Measures, per event, the time from
// the service's hand-over to the record reaching the injector: median and p99 over 10 000 mouse
// moves. Compared in the same run with the bare road: the same frames written and read over the
// same socket pair with nothing parsed or injected. Goal: under 1 ms on loopback.
// BM_ServiceToNullInjector is the same road with the simulated machine left out: the injector
// takes the record and returns at once, and the virtual screen is the monitor's rectangle held
// in memory (what SendInput and GetSystemMetrics cost on Windows is not the Linux simulation's
// file append and displays.json read per event). It measures the product's own path.
// On two cores or more the bare frames' own time is bimodal (a wake-up of the reader on another
// core costs 7-8 or 12-29 us, and both roads pay it alike), so the ratio swings from run to run;
// on one core both threads take turns on it and the ratio holds. Goal, on one core: median at
// most 1.5x the bare frames'.
//
// Figures mean something only from an optimised build without sanitizers, pinned, on one core
// and on two:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release --target bench_input_injection_bench
//   taskset -c 12 build/release/bin/bench_input_injection_bench
//   taskset -c 12,13 build/release/bin/bench_input_injection_bench
// Printed in one run (bench_ratios.h, with each ratio's spread over the repetitions): the median
// and p99 of both roads over the bare frames', and the microseconds per event each road adds to
// the bare frames' median (its median less theirs, per repetition).
#include <benchmark/benchmark.h>

#include "foundation/crypto/released_memory.h"
#include "bench_ratios.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "broker/channel/agent.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/simulated_displays.h"

namespace host {
namespace {

constexpr int kEvents = 10000;

using Clock = std::chrono::steady_clock;

class Streams : public StreamSide {
public:
    bool available() const override { return true; }
};

bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool readAll(int fd, char* out, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, out + done, size - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string frame(const std::string& text) {
    const std::uint32_t length = static_cast<std::uint32_t>(text.size() + 1);
    std::string out(reinterpret_cast<const char*>(&length), 4);
    out.push_back('\0');
    return out + text;
}

std::optional<std::string> readFrame(int fd) {
    std::uint32_t length = 0;
    if (!readAll(fd, reinterpret_cast<char*>(&length), 4) || length < 2) return std::nullopt;
    std::string payload(length, '\0');
    if (!readAll(fd, payload.data(), length)) return std::nullopt;
    return payload.substr(1);
}

class PipeBridge : public AgentBridge {
public:
    explicit PipeBridge(int fd) : fd_(fd) {}
    void forwardToWorker(const Json& message) override { writeAll(fd_, frame(serializeJson(&message))); }

private:
    int fd_;
};

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(benchmark::State& state, const std::vector<Clock::time_point>& sent,
            const std::vector<Clock::time_point>& arrived) {
    std::vector<double> us;
    for (std::size_t i = 0; i < sent.size(); ++i)
        us.push_back(std::chrono::duration<double, std::micro>(arrived[i] - sent[i]).count());
    state.counters["median_us"] = percentile(us, 0.5);
    state.counters["p99_us"] = percentile(us, 0.99);
}

std::string move(int i) {
    return R"({"type":"input","sessionId":"s1","event":"move","x":)" + std::to_string((i % 1000) / 1000.0) +
           R"(,"y":0.5,"sample":)" + std::to_string(i + 1) + "}";
}

// simulated: the Linux binding's injector and virtual screen; otherwise null stand-ins.
void serviceToInjection(benchmark::State& state, bool simulated) {
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("zorvane-input-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(root);
    ::setenv(kLinuxRootVariable, root.c_str(), 1);
    SimulatedDisplays displays;
    SimulatedMonitor monitor;
    monitor.name = "\\\\.\\DISPLAY1";
    monitor.width = 1920;
    monitor.height = 1080;
    monitor.primary = true;
    displays.monitors.push_back(monitor);
    writeSimulatedDisplays(displays);
    const std::string start =
        R"({"type":"session.start","sessionId":"s1","mode":"stream","captureLeft":0,"captureTop":0,"captureWidth":1920,)"
        R"("captureHeight":1080,"inputLatencyProtocol":"input-latency-v1"})";

    for (auto _ : state) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            state.SkipWithError("socketpair");
            return;
        }
        std::vector<Clock::time_point> injected(kEvents);
        std::atomic<int> count{0};
        InputAccess access = platformInputAccess();
        if (!simulated) {
            access.sendInput = [](const InputRecord&) { return 1u; };
            access.virtualScreen = [] { return InputRect{0, 0, 1920, 1080}; };
        }
        const InputInjector record = access.sendInput;
        access.sendInput = [&](const InputRecord& r) {
            const unsigned result = record(r);
            const int i = count.load();
            if (i < kEvents) injected[static_cast<std::size_t>(i)] = Clock::now();
            count.store(i + 1);
            return result;
        };
        Agent worker(nullptr, nullptr, [](bool, std::vector<std::uint8_t>) {}, nullptr);
        worker.setStreamSide(std::make_shared<Streams>());
        worker.setRemoteInput(std::make_shared<RemoteInput>(access, true));
        worker.control(start);
        std::thread reader([&] {
            while (auto text = readFrame(fds[1])) worker.control(*text);
        });
        PipeBridge bridge(fds[0]);
        Agent service(nullptr, &bridge, nullptr, nullptr);
        service.setStreamSide(std::make_shared<Streams>());
        service.control(start);
        std::vector<Clock::time_point> sent(kEvents);
        for (int i = 0; i < kEvents; ++i) {
            const std::string text = move(i);
            sent[static_cast<std::size_t>(i)] = Clock::now();
            service.control(text);
            // One event at a time, as a pointer moves: the next leaves after this one landed.
            while (count.load() <= i) std::this_thread::yield();
        }
        ::shutdown(fds[0], SHUT_RDWR);
        reader.join();
        ::close(fds[0]);
        ::close(fds[1]);
        report(state, sent, injected);
    }
    std::filesystem::remove_all(root);
}

void BM_ServiceToInjection(benchmark::State& state) { serviceToInjection(state, true); }
BENCHMARK(BM_ServiceToInjection)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ServiceToNullInjector(benchmark::State& state) { serviceToInjection(state, false); }
BENCHMARK(BM_ServiceToNullInjector)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bare road: the same frames over the same kind of socket pair, read whole, nothing else.
void BM_BareFrames(benchmark::State& state) {
    for (auto _ : state) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
            state.SkipWithError("socketpair");
            return;
        }
        std::vector<Clock::time_point> received(kEvents);
        std::atomic<int> count{0};
        std::thread reader([&] {
            while (readFrame(fds[1])) {
                const int i = count.load();
                if (i < kEvents) received[static_cast<std::size_t>(i)] = Clock::now();
                count.store(i + 1);
            }
        });
        std::vector<Clock::time_point> sent(kEvents);
        for (int i = 0; i < kEvents; ++i) {
            const std::string bytes = frame(move(i));
            sent[static_cast<std::size_t>(i)] = Clock::now();
            writeAll(fds[0], bytes);
            while (count.load() <= i) std::this_thread::yield();
        }
        ::shutdown(fds[0], SHUT_RDWR);
        reader.join();
        ::close(fds[0]);
        ::close(fds[1]);
        report(state, sent, received);
    }
}
BENCHMARK(BM_BareFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace host

int main(int argc, char** argv) {
  // As in every host process: each block freed is zeroed first.
  host::zeroReleasedMemoryFromNowOn();
  return bench::runWithRatios(argc, argv, {
      {"BM_ServiceToInjection", "BM_BareFrames", "median_us"},
      {"BM_ServiceToInjection", "BM_BareFrames", "p99_us"},
      {"BM_ServiceToNullInjector", "BM_BareFrames", "median_us"},
      {"BM_ServiceToNullInjector", "BM_BareFrames", "p99_us"},
      {"BM_ServiceToInjection", "BM_BareFrames", "median_us", std::nullopt, true},
      {"BM_ServiceToNullInjector", "BM_BareFrames", "median_us", std::nullopt, true},
  });
}
