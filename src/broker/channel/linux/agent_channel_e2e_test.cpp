// The service agent against the loopback test broker's channel endpoint, over the real
// WebSocket client of the Linux build.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "broker/channel/channel_e2e_testing.h"
#include "transport/linux/loopback_broker_testing.h"

namespace host {
namespace {

struct TestBroker : testing::ChannelLog {
    std::uint16_t port = 0;
    std::unique_ptr<testing::LoopbackBroker> process;

    TestBroker(const std::string& script, const std::string& ack, double lifetime) {
        // The tool appends: a name left by an earlier run (same pid) must not lend it old lines.
        path = std::filesystem::temp_directory_path() / ("channel-" + std::to_string(getpid()) + "-" +
                                                         std::to_string(std::random_device{}()) + ".jsonl");
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        process = std::make_unique<testing::LoopbackBroker>(
            "test_broker_channel.py", std::vector<std::string>{"--log", path.string(), "--script", script, "--ack", ack,
                                                               "--lifetime", std::to_string(lifetime)});
        port = process->port();
    }
    ~TestBroker() {
        process.reset();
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
