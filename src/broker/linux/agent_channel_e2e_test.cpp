// The service agent against the loopback test broker's channel endpoint, over the real
// WebSocket client of the Linux build.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <fstream>
#include <thread>

#include "broker/channel_e2e_testing.h"

extern char** environ;

namespace host {
namespace {

struct TestBroker : testing::ChannelLog {
    pid_t pid = -1;
    std::uint16_t port = 0;

    TestBroker(const std::string& script, const std::string& ack, double lifetime) {
        // The tool appends: a name left by an earlier run (same pid) must not lend it old lines.
        path = std::filesystem::temp_directory_path() / ("channel-" + std::to_string(getpid()) + "-" +
                                                         std::to_string(std::random_device{}()) + ".jsonl");
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string tool = std::string(ZORVANE_SOURCE_DIR) + "/tools/test_broker_channel.py";
        const std::string life = std::to_string(lifetime);
        const std::string logText = path.string();
        const char* argv[] = {"/usr/bin/python3", tool.c_str(), "--log", logText.c_str(), "--script", script.c_str(),
                              "--ack", ack.c_str(), "--lifetime", life.c_str(), nullptr};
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
    ~TestBroker() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ignored;
        if (!std::getenv("KEEP_CHANNEL_LOG")) std::filesystem::remove(path, ignored);
    }
};

using Host = testing::ChannelTestHost;
const auto timeOf = testing::channelEventTime;

TEST(HostChannelE2e, HandshakeCapabilitiesHeartbeatsAndFastReconnect) {
    TestBroker broker("[{\"sleep\": 21}, {\"close\": 1012}]", "{}", 60);
    ASSERT_NE(broker.port, 0);
    Host host(broker.port);
    const auto handshakes = broker.waitFor("\"event\": \"handshake\", \"ok\": true", 1, 10);
    ASSERT_EQ(handshakes.size(), 1u) << "both headers present";
    ASSERT_EQ(broker.waitFor("\"type\": \"host.capabilities\"", 1, 10).size(), 1u);
    for (int i = 0; i < 100 && host.broker.phase != 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host.broker.phase, 3) << "online after the accepting acknowledgement";

    const auto beats = broker.waitFor("\"type\": \"host.heartbeat\"", 2, 30);
    ASSERT_GE(beats.size(), 2u);
    const double spacing = timeOf(beats[1]) - timeOf(beats[0]);
    EXPECT_GE(spacing, 9.5);
    EXPECT_LE(spacing, 11.0);
    EXPECT_NE(beats[0].find("\\\"resources\\\":{\\\"cpuPercent\\\":"), std::string::npos);

    // 1012: the next connection follows after 200..300 ms.
    const auto closed = broker.waitFor("\"close\": 1012", 1, 20);
    ASSERT_EQ(closed.size(), 1u);
    const auto again = broker.waitFor("\"event\": \"handshake\", \"ok\": true", 2, 10);
    ASSERT_EQ(again.size(), 2u);
    const double delay = timeOf(again[1]) - timeOf(closed[0]);
    EXPECT_GE(delay, 0.15);
    EXPECT_LE(delay, 1.0);
}

TEST(HostChannelE2e, OversizedTextGetsAClosingNoticeAndAReconnect) {
    TestBroker broker("[{\"sendPadded\": 65536}, {\"sendPadded\": 65537}]",
                      "{\"closingProtocol\": \"host-closing-v1\"}", 30);
    ASSERT_NE(broker.port, 0);
    Host host(broker.port);
    const auto closing = broker.waitFor("host.closing", 1, 15);
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_NE(closing[0].find("protocol_rejected"), std::string::npos);
    EXPECT_EQ(broker.waitFor("\"event\": \"handshake\", \"ok\": true", 2, 10).size(), 2u) << "reconnected";
    std::lock_guard<std::mutex> lock(host.broker.mutex);
    ASSERT_FALSE(host.broker.failures.empty());
    EXPECT_EQ(host.broker.failures[0], "protocol_rejected");
}

}  // namespace
}  // namespace host
