// Remote input from the service to the injection in the worker, on the product's road: the
// service's agent takes an "input" message as the host channel hands it over (stamping the
// latency receipt) and passes it to its bridge, whose forwardControl (under the session mutex and
// the display state mutex) queues it in the worker control queue; the queue's writer thread
// writes it as one pipe frame (u32 length, flag byte, JSON text) through the build's pipe I/O, to
// a worker thread that does what the worker's main loop does with each frame: reads it, parses
// it, and hands it to the worker dispatch, which hands the parsed message on to the worker's
// agent; its remote input builds the INPUT record and injects it through
// the simulated machine's recording injector (one line appended to machine/input.jsonl under a
// temporary root). The bridge is the tests' (bridge_testing.h): a real ServiceBridge, its real
// session thread and launch exchange, with its worker launch standing in for the process launch.
// Left out: the host channel's WebSocket receive (the text is handed to the agent as the channel
// hands it), the worker's own process (its thread stands for it, on a Unix socket pair of the
// Linux pipe binding where Windows has its named pipe) and the stop flag and inbox checks of its
// loop. Measures, per event, the time from the service's hand-over to the record reaching the
// injector: median and p99 over 10 000 mouse moves, one event at a time.
// BM_ServiceToNullInjector is the same road with the simulated machine left out: the injector
// takes the record and returns at once, and the virtual screen is the monitor's rectangle held
// in memory (what SendInput and GetSystemMetrics cost on Windows is not the Linux simulation's
// file append and displays.json read per event). It measures the product's own path.
//
// Against what, in the same run (bench_ratios.h):
// - BM_BareQueuedFrames, the anchor: the bare road with the product's hand-off. The sender only
//   queues each frame's bytes and returns; a writer thread takes them from a queue (a mutex, a
//   condition variable, a deque) and writes them to a socket pair, and the reader reads each
//   frame whole. The hand-off is the design (a worker that injects slowly never holds up the
//   channel) and costs both roads alike, so the product road over this anchor is what the
//   product's own work costs: the service's parse, dispatch and checks and the queue's writing
//   of the text, the build's pipe I/O, the worker's parse and dispatch and the injection's
//   checks. Goal, on one core: the null road's median at most 1.5x this anchor's.
// - BM_BareFrames, the second line: the same frames written and read directly, no hand-off.
// - BM_BarePipeFrames: the same frames through the build's pipe I/O, no hand-off.
// On two cores or more the bare frames' own time is bimodal (a wake-up of the reader on another
// core costs 7-8 or 12-29 us, and every road pays it), so the ratios swing from run to run; on
// one core the threads take turns and the ratios hold.
//
// Figures mean something only from an optimised build without sanitizers, pinned, on one core
// and on two:
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/release --target bench_input_injection_bench
//   taskset -c 12 build/release/bin/bench_input_injection_bench
//   taskset -c 12,13 build/release/bin/bench_input_injection_bench
// Printed in one run (with each ratio's spread over the repetitions, under a line naming the
// processor, the cores and the load): the median and p99 of both roads over the anchor's, the
// microseconds per event each road adds to the anchor's median, both roads' medians over the bare
// frames', and the anchor and the bare pipe road over the bare frames. Each road's counters split
// its median where the time goes: service_us until the service's agent returns (the control is
// queued), hops_us from there until the worker thread has read the frame (the writer thread's
// wake-up, the pipe, the worker thread's wake-up), worker_us from there to the injection. On one
// core the threads the service wakes run before its call returns, so the parts overlap there:
// read them from two cores.
//
// Figures (clang 14 Release builds; medians of the paired ratios, 7 repetitions a run, three runs
// of each build taking turns): AMD EPYC, one core (taskset -c 7) of 15, load average 24-25 with
// most cores busy. Before the worker's dispatch handed its agent the parsed message and the pipe read a frame's
// length and flag in one transfer: null road / anchor 1.82, 1.87, 1.77 (8.2-9.2 us added per
// event); over the bare frames 2.85, 2.83, 2.83; the simulated injector's road / anchor 4.06,
// 3.75, 3.79. After: 1.50, 1.50, 1.44 (4.9-5.2 us added); over the bare frames 2.39 in all three;
// the simulated road 3.47, 3.46, 3.38. The anchor is 1.49-1.64x the bare frames. On two cores
// (5,7) at load 34: null road / anchor 1.01, over the bare frames 3.03, spread as said above.
#include <benchmark/benchmark.h>

#include "foundation/crypto/released_memory.h"
#include "bench_ratios.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/channel/agent.h"
#include "display/profile/worker_stop_report.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/service_bridge_link.h"
#include "host/worker/worker_dispatch.h"
#include "host/worker/worker_main_loop.h"
#include "pipe/pipe_testing.h"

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

// The median of the times from each `from` to its `to`, in microseconds.
double medianUs(const std::vector<Clock::time_point>& from, const std::vector<Clock::time_point>& to) {
    std::vector<double> us;
    for (std::size_t i = 0; i < from.size(); ++i)
        us.push_back(std::chrono::duration<double, std::micro>(to[i] - from[i]).count());
    return percentile(us, 0.5);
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
    const std::string members =
        R"(,"mode":"stream","captureLeft":0,"captureTop":0,"captureWidth":1920,"captureHeight":1080,)"
        R"("inputLatencyProtocol":"input-latency-v1")";

    for (auto _ : state) {
        std::vector<Clock::time_point> injected(kEvents);
        std::vector<Clock::time_point> handedOver(kEvents);  // the service's agent returned
        std::vector<Clock::time_point> read(kEvents);        // the worker had the frame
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
        std::atomic<bool> streaming{false};
        testing::BridgeHarness harness;
        testing::FakeWorkerPlan plan;
        // The worker: each frame as its main loop takes it, through its dispatch to its agent.
        plan.script = [&](testing::ScriptedWorkerEnd& end) {
            Agent worker(nullptr, nullptr, [](bool, std::vector<std::uint8_t>) {}, nullptr);
            worker.setStreamSide(std::make_shared<Streams>());
            worker.setRemoteInput(std::make_shared<RemoteInput>(access, true));
            InteractiveWorkerState worked;
            worked.agentControl = [&worker](Json message) { worker.controlMessage(message); };
            while (const std::optional<std::string> text = end.readText(60000)) {
                if (const int i = count.load(); i < kEvents) read[static_cast<std::size_t>(i)] = Clock::now();
                Json message = parseControlJson(*text);
                const bool start = jsonString(&jsonMember(&message, "type")) == "session.start";
                if (dispatchWorkerMessage(worked, std::move(message)) == WorkerDispatchOutcome::shutdown) break;
                if (start) streaming = true;
            }
            end.sendText(workerSessionStoppedJson(worked.streamSessionId, false, true));
        };
        harness.workers.setPlan(plan);
        std::unique_ptr<ServiceBridge> bridge = harness.make();
        ServiceBridgeAgentLink link(*bridge);
        // The agent ends its stream, and with it the bridge's session, before either goes.
        auto service = std::make_unique<Agent>(nullptr, &link, nullptr, nullptr);
        linkAgentStreamSide(*service, *bridge);
        const Json start = testing::sessionStart("s1", members);
        service->control(serializeJson(&start));
        const Clock::time_point until = Clock::now() + std::chrono::seconds(30);
        while (!(streaming.load() && bridge->workerConnected()) && Clock::now() < until) std::this_thread::yield();
        if (!streaming.load()) {
            state.SkipWithError("the session did not start");
            service.reset();
            return;
        }
        std::vector<Clock::time_point> sent(kEvents);
        for (int i = 0; i < kEvents; ++i) {
            const std::string text = move(i);
            sent[static_cast<std::size_t>(i)] = Clock::now();
            service->control(text);
            handedOver[static_cast<std::size_t>(i)] = Clock::now();
            // One event at a time, as a pointer moves: the next leaves after this one landed.
            while (count.load() <= i) std::this_thread::yield();
        }
        service.reset();
        bridge.reset();
        harness.workers.joinAll();
        report(state, sent, injected);
        // Where the time goes: the service's agent and bridge until the control is queued; the
        // writer thread's wake-up, the pipe and the worker thread's wake-up; the worker's parse,
        // dispatch, second parse and injection.
        state.counters["service_us"] = medianUs(sent, handedOver);
        state.counters["hops_us"] = medianUs(handedOver, read);
        state.counters["worker_us"] = medianUs(read, injected);
    }
    std::filesystem::remove_all(root);
}

void BM_ServiceToInjection(benchmark::State& state) { serviceToInjection(state, true); }
BENCHMARK(BM_ServiceToInjection)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ServiceToNullInjector(benchmark::State& state) { serviceToInjection(state, false); }
BENCHMARK(BM_ServiceToNullInjector)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bare roads' socket pair, its far end read whole by a reader thread that stamps each frame.
struct BareSocketRig {
    int fds[2] = {-1, -1};
    std::vector<Clock::time_point> received = std::vector<Clock::time_point>(kEvents);
    std::atomic<int> count{0};
    std::thread reader;

    bool open() {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
        reader = std::thread([this] {
            while (readFrame(fds[1])) {
                const int i = count.load();
                if (i < kEvents) received[static_cast<std::size_t>(i)] = Clock::now();
                count.store(i + 1);
            }
        });
        return true;
    }
    void waitPast(int i) const {
        while (count.load() <= i) std::this_thread::yield();
    }
    void close() {
        ::shutdown(fds[0], SHUT_RDWR);
        reader.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

// The bare road: the same frames over the same kind of socket pair, read whole, nothing else.
void BM_BareFrames(benchmark::State& state) {
    for (auto _ : state) {
        BareSocketRig rig;
        if (!rig.open()) {
            state.SkipWithError("socketpair");
            return;
        }
        std::vector<Clock::time_point> sent(kEvents);
        for (int i = 0; i < kEvents; ++i) {
            const std::string bytes = frame(move(i));
            sent[static_cast<std::size_t>(i)] = Clock::now();
            writeAll(rig.fds[0], bytes);
            rig.waitPast(i);
        }
        rig.close();
        report(state, sent, rig.received);
    }
}
BENCHMARK(BM_BareFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bare road with the product's hand-off: the sender only queues each frame's bytes and
// returns, a writer thread takes them from the queue (a mutex, a condition variable, a deque) and
// writes them over the same kind of socket pair, and the reader reads them whole as the bare road
// does. What the product road costs beyond this is its own work.
void BM_BareQueuedFrames(benchmark::State& state) {
    for (auto _ : state) {
        BareSocketRig rig;
        if (!rig.open()) {
            state.SkipWithError("socketpair");
            return;
        }
        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::string> queued;
        bool closed = false;
        std::thread writer([&] {
            for (;;) {
                std::string bytes;
                {
                    std::unique_lock l(lock);
                    changed.wait(l, [&] { return closed || !queued.empty(); });
                    if (queued.empty()) return;
                    bytes = std::move(queued.front());
                    queued.pop_front();
                }
                if (!writeAll(rig.fds[0], bytes)) return;
            }
        });
        std::vector<Clock::time_point> sent(kEvents);
        for (int i = 0; i < kEvents; ++i) {
            std::string bytes = frame(move(i));
            sent[static_cast<std::size_t>(i)] = Clock::now();
            {
                std::lock_guard l(lock);
                queued.push_back(std::move(bytes));
            }
            changed.notify_one();
            rig.waitPast(i);
        }
        {
            std::lock_guard l(lock);
            closed = true;
        }
        changed.notify_one();
        writer.join();
        rig.close();
        report(state, sent, rig.received);
    }
}
BENCHMARK(BM_BareQueuedFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

// The bare pipe road: the same frames through the build's pipe I/O (writePipeMessage under its
// write mutex, readPipeMessage with its two transfers), nothing parsed or injected.
void BM_BarePipeFrames(benchmark::State& state) {
    const PipeIoAccess io = platformPipeIoAccess();
    for (auto _ : state) {
        auto [writerEnd, readerEnd] = testing::makePipePair();
        std::vector<Clock::time_point> received(kEvents);
        std::atomic<int> count{0};
        const std::atomic<bool> never{false};
        std::thread reader([&, readerEnd = readerEnd] {
            bool isText = false;
            std::vector<std::uint8_t> payload;
            while (readPipeMessage(io, readerEnd, isText, payload, never, 0, nullptr, nullptr)) {
                const int i = count.load();
                if (i < kEvents) received[static_cast<std::size_t>(i)] = Clock::now();
                count.store(i + 1);
            }
        });
        std::mutex writeMutex;
        std::vector<Clock::time_point> sent(kEvents);
        for (int i = 0; i < kEvents; ++i) {
            const std::string text = move(i);
            sent[static_cast<std::size_t>(i)] = Clock::now();
            writePipeMessage(io, writerEnd, true, std::vector<std::uint8_t>(text.begin(), text.end()), never, writeMutex,
                             nullptr);
            while (count.load() <= i) std::this_thread::yield();
        }
        io.cancelAndClose(readerEnd);
        io.cancelAndClose(writerEnd);
        reader.join();
        report(state, sent, received);
    }
}
BENCHMARK(BM_BarePipeFrames)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace host

int main(int argc, char** argv) {
  std::printf("input road: Agent::control -> ServiceBridge::forwardControl -> worker control queue and its writer "
              "thread -> pipe frame (Linux pipe binding) -> worker read, parse, dispatch -> Agent::controlMessage -> "
              "RemoteInput; left out: the host channel's WebSocket receive, the worker's own process, its loop's "
              "stop flag and inbox checks\n");
  // As in every host process: each block freed is zeroed first.
  host::zeroReleasedMemoryFromNowOn();
  return bench::runWithRatios(argc, argv, {
      {"BM_ServiceToNullInjector", "BM_BareQueuedFrames", "median_us"},
      {"BM_ServiceToNullInjector", "BM_BareQueuedFrames", "p99_us"},
      {"BM_ServiceToInjection", "BM_BareQueuedFrames", "median_us"},
      {"BM_ServiceToInjection", "BM_BareQueuedFrames", "p99_us"},
      {"BM_ServiceToNullInjector", "BM_BareQueuedFrames", "median_us", std::nullopt, true},
      {"BM_ServiceToInjection", "BM_BareQueuedFrames", "median_us", std::nullopt, true},
      {"BM_ServiceToNullInjector", "BM_BareFrames", "median_us"},
      {"BM_ServiceToInjection", "BM_BareFrames", "median_us"},
      {"BM_BareQueuedFrames", "BM_BareFrames", "median_us"},
      {"BM_BarePipeFrames", "BM_BareFrames", "median_us"},
  });
}
