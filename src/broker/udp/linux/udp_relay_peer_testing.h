// The loopback UDP relay and client of tools/test_udp_relay.py as a child process: commands go to
// its standard input, its events are read back as JSON lines. Stopped and reaped when the object
// ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/udp/udp_leg_testing.h"
#include "foundation/text/json.h"

namespace host::testing {

class UdpRelayPeer : public UdpPeerLink {
public:
    // ticket and id in standard Base64. port() is 0 when the peer did not start within 30 s.
    UdpRelayPeer(const std::string& ticket, const std::string& id, const std::string& sessionId);
    ~UdpRelayPeer() override;
    UdpRelayPeer(const UdpRelayPeer&) = delete;
    UdpRelayPeer& operator=(const UdpRelayPeer&) = delete;

    std::uint16_t port() const { return port_; }
    void command(const std::string& json) override;
    // The first event (not yet taken) that `match` accepts, taken out; nothing after `timeout`.
    std::optional<Json> waitFor(const std::function<bool(const Json&)>& match,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
    std::optional<Json> waitForEvent(const std::string& event,
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) override;
    // Every event of that name received so far, taken out.
    std::vector<Json> take(const std::string& event);

private:
    void readEvents(int fd);

    pid_t pid_ = -1;
    int commands_ = -1;
    std::uint16_t port_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Json> events_;
};

}  // namespace host::testing
