// What the channel end-to-end tests share on both builds: reading the test broker's event log
// and a service agent pointed at the broker's loopback port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/channel/agent.h"
#include "broker/channel/agent_testing.h"

namespace host::testing {

// The channel tool appends one JSON line per event; tests look for fragments of those lines.
struct ChannelLog {
    std::filesystem::path path;

    std::vector<std::string> lines() const {
        std::ifstream in(path);
        std::vector<std::string> result;
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
    // Lines holding `part`, waiting up to `seconds` for at least `count` of them.
    std::vector<std::string> waitFor(const std::string& part, std::size_t count, int seconds) const {
        std::vector<std::string> found;
        for (int i = 0; i < seconds * 20; ++i) {
            found.clear();
            for (const auto& l : lines()) {
                if (l.find(part) != std::string::npos) found.push_back(l);
            }
            if (found.size() >= count) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return found;
    }
};

inline double channelEventTime(const std::string& line) {
    const auto at = line.find("\"time\": ");
    return at == std::string::npos ? 0 : std::stod(line.substr(at + 8));
}

// A service agent (no session bridge) connected to ws://127.0.0.1:<port> (wss:// when `secure`);
// `adjust` changes its platform before it is made.
struct ChannelTestHost {
    FakeBrokerStatus broker;
    AgentBrokerLinks links = broker.links();
    AgentBridge bridge;
    std::unique_ptr<Agent> agent;

    explicit ChannelTestHost(std::uint16_t port, bool secure = false,
                             const std::function<void(AgentPlatform&)>& adjust = nullptr) {
        links.endpoint = [port, secure](const std::u16string&, const std::u16string&) {
            return ChannelEndpoint{secure, u"127.0.0.1", port};
        };
        // Steady resources: a busy machine's real load would rightly send early heartbeats.
        AgentPlatform platform = defaultAgentPlatform();
        platform.sampleResources = [] {
            ResourceSample sample;
            sample.cpuPercent = 10;
            sample.cpuCount = 2;
            sample.memoryUsedBytes = std::uint64_t{1} << 30;
            sample.memoryTotalBytes = std::uint64_t{4} << 30;
            return std::optional<ResourceSample>(sample);
        };
        if (adjust) adjust(platform);
        agent = std::make_unique<Agent>(nullptr, &bridge, nullptr, &links, platform);
        AgentCredentials credentials;
        credentials.origin = secure ? u"https://127.0.0.1" : u"http://127.0.0.1";
        credentials.token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
        agent->start(credentials);
    }
    ~ChannelTestHost() { agent->stop(); }
};

// The scenarios both builds run against their own WebSocket client. A broker started with
// kReconnectScript: both headers, capabilities, online, heartbeats 10 s apart, and after the
// broker's 1012 the next connection within maxReconnectSeconds.
inline constexpr const char* kReconnectScript = "[{\"sleep\": 21}, {\"close\": 1012}]";
inline void checkHandshakeHeartbeatsAndFastReconnect(const ChannelLog& broker, ChannelTestHost& host,
                                                     double maxReconnectSeconds) {
    const auto handshakes = broker.waitFor("\"event\": \"handshake\", \"ok\": true", 1, 20);
    ASSERT_EQ(handshakes.size(), 1u) << "both headers present";
    ASSERT_EQ(broker.waitFor("\"type\": \"host.capabilities\"", 1, 10).size(), 1u);
    auto phase = [&host] {
        std::lock_guard<std::mutex> lock(host.broker.mutex);
        return host.broker.phase;
    };
    for (int i = 0; i < 100 && phase() != 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(phase(), 3) << "online after the accepting acknowledgement";

    const auto beats = broker.waitFor("\"type\": \"host.heartbeat\"", 2, 30);
    ASSERT_GE(beats.size(), 2u);
    const double spacing = channelEventTime(beats[1]) - channelEventTime(beats[0]);
    EXPECT_GE(spacing, 9.5);
    EXPECT_LE(spacing, 11.0);
    EXPECT_NE(beats[0].find("\\\"resources\\\":{\\\"cpuPercent\\\":"), std::string::npos);

    // 1012: the next connection follows after 200..300 ms.
    const auto closed = broker.waitFor("\"close\": 1012", 1, 20);
    ASSERT_EQ(closed.size(), 1u);
    const auto again = broker.waitFor("\"event\": \"handshake\", \"ok\": true", 2, 10);
    ASSERT_EQ(again.size(), 2u);
    const double delay = channelEventTime(again[1]) - channelEventTime(closed[0]);
    EXPECT_GE(delay, 0.15);
    EXPECT_LE(delay, maxReconnectSeconds);
}

// A broker started with kOversizedScript and kOversizedAck: 65 536 bytes pass, 65 537 bytes get
// "host.closing" with the protocol reason and a new connection.
inline constexpr const char* kOversizedScript = "[{\"sendPadded\": 65536}, {\"sendPadded\": 65537}]";
inline constexpr const char* kOversizedAck = "{\"closingProtocol\": \"host-closing-v1\"}";
inline void checkOversizedTextClosing(const ChannelLog& broker, ChannelTestHost& host) {
    const auto closing = broker.waitFor("host.closing", 1, 20);
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_NE(closing[0].find("protocol_rejected"), std::string::npos);
    EXPECT_EQ(broker.waitFor("\"event\": \"handshake\", \"ok\": true", 2, 15).size(), 2u) << "reconnected";
    std::lock_guard<std::mutex> lock(host.broker.mutex);
    ASSERT_FALSE(host.broker.failures.empty());
    EXPECT_EQ(host.broker.failures[0], "protocol_rejected");
}

}  // namespace host::testing
