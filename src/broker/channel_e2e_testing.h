// What the channel end-to-end tests share on both builds: reading the test broker's event log
// and a service agent pointed at the broker's loopback port.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/agent.h"
#include "broker/agent_testing.h"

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

// A service agent (no session bridge) connected to ws://127.0.0.1:<port>.
struct ChannelTestHost {
    FakeBrokerStatus broker;
    AgentBrokerLinks links = broker.links();
    AgentBridge bridge;
    std::unique_ptr<Agent> agent;

    explicit ChannelTestHost(std::uint16_t port) {
        links.endpoint = [port](const std::u16string&, const std::u16string&) {
            return ChannelEndpoint{false, u"127.0.0.1", port};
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
        agent = std::make_unique<Agent>(nullptr, &bridge, nullptr, &links, platform);
        AgentCredentials credentials;
        credentials.origin = u"http://127.0.0.1";
        credentials.token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
        agent->start(credentials);
    }
    ~ChannelTestHost() { agent->stop(); }
};

}  // namespace host::testing
