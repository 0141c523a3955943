// The host channel's send path under load, on loopback only: the service agent pushes 10 000
// small control messages, then 1 000 media frames of 1 MiB, through its send queue and the real
// WebSocket client to the test broker's channel endpoint (tools/test_broker_channel.py, which
// stops itself after two minutes). Reports throughput, how often the producer waited for room
// (it waits rather than let the queue drop frames) and the process's peak resident memory.
//
//   cmake --build build/linux --target bench_agent_channel_bench && build/linux/bin/bench_agent_channel_bench
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "broker/agent.h"

extern char** environ;

namespace {

using namespace host;

struct Broker {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::filesystem::path log = std::filesystem::temp_directory_path() /
                                ("agent-bench-" + std::to_string(getpid()) + ".jsonl");

    Broker() {
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string tool = std::string(ZORVANE_SOURCE_DIR) + "/tools/test_broker_channel.py";
        const std::string logText = log.string();
        const char* argv[] = {"/usr/bin/python3", tool.c_str(), "--log", logText.c_str(), "--quiet", "--lifetime",
                              "120", nullptr};
        if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const auto at = line.find("\"port\": ");
        if (at != std::string::npos) port = static_cast<std::uint16_t>(std::stoi(line.substr(at + 8)));
    }
    ~Broker() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        std::filesystem::remove(log, ignored);
    }
    bool waitFor(const std::string& part, int seconds) {
        for (int i = 0; i < seconds * 50; ++i) {
            std::ifstream in(log);
            for (std::string l; std::getline(in, l);) {
                if (l.find(part) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_HostChannelLoad(benchmark::State& state) {
    Broker broker;
    if (broker.port == 0) {
        state.SkipWithError("test broker did not start");
        return;
    }
    AgentBrokerLinks links;
    const std::uint16_t port = broker.port;
    links.beginAttempt = [](std::uint64_t) { return std::uint64_t{1}; };
    links.endpoint = [port](const std::u16string&, const std::u16string&) {
        return ChannelEndpoint{false, u"127.0.0.1", port};
    };
    AgentBridge bridge;
    Agent agent(nullptr, &bridge, nullptr, &links);
    AgentCredentials credentials;
    credentials.origin = u"http://127.0.0.1";
    credentials.token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
    agent.start(credentials);
    if (!broker.waitFor("host.capabilities\"", 20)) {
        state.SkipWithError("no connection");
        return;
    }

    double controlSeconds = 0, mediaSeconds = 0;
    std::uint64_t mediaSent = 0, waits = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 10000; ++i) {
            // More than 1024 queued control messages is a stall that ends the connection.
            while (agent.queuedMessages() >= 1000) {
                ++waits;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            agent.sendText("{\"type\":\"bench.control\",\"n\":" + std::to_string(i) + "}");
        }
        agent.sendText("{\"type\":\"bench.control.done\"}");
        if (!broker.waitFor("bench.control.done", 120)) state.SkipWithError("control messages did not arrive");
        controlSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        start = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) {
            // Offered as fast as the queue takes it: a producer that outruns the channel would
            // only see frames dropped, so it waits while the media part is nearly full.
            while (agent.queuedMessages() >= 6) {
                ++waits;
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            OutgoingMessage frame;
            frame.text = false;
            frame.payload.assign(1 << 20, static_cast<std::uint8_t>(i));
            frame.payload[0] = 2;  // audio: never skipped for a key frame
            agent.enqueueOutbound(std::move(frame));
            ++mediaSent;
        }
        agent.sendText("{\"type\":\"bench.media.done\"}");
        if (!broker.waitFor("bench.media.done", 120)) state.SkipWithError("media did not arrive");
        mediaSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    agent.stop();
    state.counters["controlMsgPerSec"] = 10001 / controlSeconds;
    state.counters["mediaMiBPerSec"] = mediaSent / mediaSeconds;
    state.counters["producerWaits"] = static_cast<double>(waits);
    state.counters["peakRssMiB"] = peakRssKiB() / 1024.0;
}

BENCHMARK(BM_HostChannelLoad)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
