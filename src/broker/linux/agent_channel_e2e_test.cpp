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

TEST(HostChannelE2e, HandshakeCapabilitiesHeartbeatsAndFastReconnect) {
    TestBroker broker(testing::kReconnectScript, "{}", 60);
    ASSERT_NE(broker.port, 0);
    Host host(broker.port);
    testing::checkHandshakeHeartbeatsAndFastReconnect(broker, host, 1.0);
}

TEST(HostChannelE2e, OversizedTextGetsAClosingNoticeAndAReconnect) {
    TestBroker broker(testing::kOversizedScript, testing::kOversizedAck, 30);
    ASSERT_NE(broker.port, 0);
    Host host(broker.port);
    testing::checkOversizedTextClosing(broker, host);
}

}  // namespace
}  // namespace host
