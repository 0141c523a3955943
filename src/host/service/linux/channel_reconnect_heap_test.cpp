// What a connection of the channel leaves behind once the next one has begun: the service
// reconnects every time the broker drops the channel, for as long as it runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "broker/channel/agent.h"
#include "broker/channel/agent_broker_links.h"
#include "broker/requests/power_requests.h"
#include "broker/status/broker_status.h"
#include "foundation/events/event_log.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/service_bridge_link.h"
#include "host/bridge/session/session_worker.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/live_heap_testing.h"
#include "foundation/time/wait_testing.h"
#include "transport/linux/loopback_broker_testing.h"
#include "transport/linux/websocket_server_testing.h"
#include "update/host_update.h"


namespace host {
namespace {

using testing::liveHeapBytes;

// A loopback listener served on a thread of its own that holds connection `pauseAt` until
// released, so that the heap is measured with that connection at one known point.
class ConnectionGate {
public:
    std::uint16_t port() const { return port_; }

    // Waits until connection `count` is held, for as long as connections keep coming: a busy
    // machine makes them slower, not fewer. False once none has come for a minute.
    bool holdAt(int count) {
        std::unique_lock guard(lock_);
        pauseAt_ = count;
        changed_.notify_all();
        for (int seen = admitted_;;) {
            if (changed_.wait_for(guard, std::chrono::seconds(60),
                                  [&] { return held_ == count || ending_ || admitted_ != seen; })) {
                if (held_ == count || ending_) return held_ == count;
                seen = admitted_;
                continue;
            }
            return false;
        }
    }
    void release() {
        std::lock_guard guard(lock_);
        pauseAt_ = 0;
        changed_.notify_all();
    }

protected:
    // From the constructor of the server, which `serve` belongs to.
    void startServing(std::function<void()> serve) {
        listener_ = testing::listenOnLoopback(port_, 8);
        if (listener_ >= 0) thread_ = std::thread(std::move(serve));
    }
    // From the destructor of the server, while what `serve` uses is still there.
    void stopServing() {
        end();
        if (listener_ < 0) return;
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(listener_);
    }
    // On the serving thread, for connection `count`: held there when asked; false once ending.
    bool admit(int count) {
        std::unique_lock guard(lock_);
        admitted_ = count;
        changed_.notify_all();
        if (pauseAt_ == count) {
            held_ = count;
            changed_.notify_all();
            changed_.wait(guard, [&] { return pauseAt_ != count || ending_; });
        }
        return !ending_;
    }
    void end() {
        {
            std::lock_guard guard(lock_);
            ending_ = true;
        }
        changed_.notify_all();
    }

    int listener_ = -1;

private:
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::condition_variable changed_;
    int pauseAt_ = 0;
    int held_ = 0;
    int admitted_ = 0;
    bool ending_ = false;
};

// A broker that acknowledges each connection's capabilities and then drops it with 1012, as a
// restarting broker does; it holds connection `pauseAt` before its upgrade answer until released.
class DroppingBroker : public ConnectionGate {
public:
    DroppingBroker() { startServing([this] { serve(); }); }
    ~DroppingBroker() { stopServing(); }

private:
    void serve() {
        for (int count = 1;; ++count) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            if (!admit(count)) {
                ::close(fd);
                return;
            }
            answer(fd);
            ::close(fd);
        }
    }
    static void answer(int fd) {
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string head;
        if (!testing::readHttpHead(fd, head)) return;
        const std::string ack = "{\"type\":\"host.capabilities.ack\",\"accepted\":true}";
        std::string out = testing::webSocketUpgradeAnswer(head);
        out += static_cast<char>(0x81);
        out += static_cast<char>(ack.size());
        out += ack;
        out += std::string("\x88\x02\x03\xF4", 4);  // close 1012
        if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
        // The server ends TCP after its close; then on until the host's end.
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
        }
    }

};

// A TCP relay to `target` that holds connection `pauseAt`, before a byte of it is passed on, until
// released: the instant is the same for every connection counted (the one before is relayed to its
// end and gone, this one has sent its first bytes and waits for an answer), where a broker's own
// record of each close is seen at any point of the reconnect after it.
class HoldingRelay : public ConnectionGate {
public:
    explicit HoldingRelay(std::uint16_t target) : target_(target) { startServing([this] { serve(); }); }
    ~HoldingRelay() {
        {
            std::lock_guard guard(openLock_);
            closing_ = true;
            for (const int fd : open_)
                if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
        }
        stopServing();
    }

private:
    void serve() {
        for (int count = 1;; ++count) {
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            {
                std::lock_guard guard(openLock_);
                open_[0] = client;
            }
            // Held once its first bytes are here: the agent has begun this connection and waits
            // for the answer, not still between its connect and its first write. The host speaks
            // first over TLS, so no connection waits here for long.
            pollfd first{client, POLLIN, 0};
            ::poll(&first, 1, 30000);
            int server = -1;
            if (admit(count)) {
                std::lock_guard guard(openLock_);
                if (!closing_) server = connectTarget();
                open_[1] = server;
            }
            if (server >= 0) {
                // Each segment goes on, and is acknowledged, at once: the host's and the broker's
                // small writes would otherwise wait out a delayed acknowledgement each (40 ms),
                // most of the test's time.
                const int on = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
                pump(client, server);
            }
            {
                std::lock_guard guard(openLock_);
                open_[0] = open_[1] = -1;
            }
            ::close(client);
            if (server >= 0) ::close(server);
        }
    }
    int connectTarget() const {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(target_);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }
    // Both ways until both have ended, each end passed on as it comes; bounded by a silence of 30 s.
    static void pump(int client, int server) {
        pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        const int peer[2] = {server, client};
        char buffer[16384];
        int open = 2;
        while (open > 0 && ::poll(ends, 2, 30000) > 0) {
            for (int side = 0; side < 2; ++side) {
                if (ends[side].fd < 0 || ends[side].revents == 0) continue;
                const ssize_t got = ::recv(ends[side].fd, buffer, sizeof buffer, 0);
                const int on = 1;  // the kernel takes the quick acknowledgement back after a while
                ::setsockopt(ends[side].fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
                if (got > 0 && ::send(peer[side], buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) == got) continue;
                ::shutdown(peer[side], SHUT_WR);
                ends[side].fd = -1;
                --open;
            }
        }
    }

    std::uint16_t target_;
    std::mutex openLock_;
    int open_[2] = {-1, -1};
    bool closing_ = false;
};

class HostChannelHeap : public LinuxRootTest {
protected:
    // The agent as the service makes it: on its bridge, with its broker status links, its
    // updater and power controller made anew for each connection; `secure` for wss://.
    void startAgent(std::uint16_t port, bool secure) {
        links = serviceBrokerLinks(tracker);
        links.endpoint = [port, secure](const std::u16string&, const std::u16string&) {
            return ChannelEndpoint{secure, u"127.0.0.1", port};
        };
        // The reconnect's wait passes at once: sleeping moves the agent's clock.
        AgentPlatform platform = defaultAgentPlatform();
        platform.tickMs = [this] { return tick.load(); };
        platform.sleepMs = [this](std::uint32_t ms) {
            tick += ms;
            std::this_thread::yield();
        };
        operationalLogEnabled = true;
        agent = std::make_unique<Agent>([](const std::u16string&) {}, &link, nullptr, &links, platform);
        linkAgentStreamSide(*agent, bridge);
        agent->updateEnvironmentFactory = [](const std::u16string& origin) {
            return serviceHostUpdateEnvironment(origin, [] { return false; });
        };
        agent->powerControllerFactory = [](std::function<void(std::string)> send) {
            HostPowerEnvironment environment;
            environment.shutdown = [](bool) { return std::uint32_t{5}; };
            environment.wakeAdapters = [] { return std::vector<WakeAdapter>{}; };
            return std::make_unique<PowerController>(environment, std::move(send));
        };
        AgentCredentials credentials;
        credentials.origin = secure ? u"https://127.0.0.1" : u"http://127.0.0.1";
        credentials.token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";
        agent->start(credentials);
    }
    void TearDown() override {
        if (agent) agent->stop();
        agent.reset();
    }
    // The heap once the host has settled at the held connection: what its threads go on doing
    // after their first bytes (a TLS read buffer made as the read begins) lands before or after
    // the hold as the machine's load decides.
    static std::size_t settledHeapBytes() {
        std::size_t last = liveHeapBytes();
        for (int same = 0, round = 0; same < 5 && round < 1000; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const std::size_t now = liveHeapBytes();
            same = now == last ? same + 1 : 0;
            last = now;
        }
        return last;
    }
    // The heap stops changing from the second connection on; the two counts lie well past that.
    // A hundred bytes a connection would be 90 KB; what is in flight at either instant is the same.
    static void expectFlat(std::size_t after100, std::size_t after1000) {
        EXPECT_LT(after1000, after100 + 64 * 1024) << after100 << " bytes after 100 connections, " << after1000
                                                   << " after 1000";
    }

    std::atomic<std::uint64_t> tick{1000000};
    BrokerStatusTracker tracker;
    AgentBrokerLinks links;
    ServiceBridge bridge{platformBridgePlatform(), BridgeNeighbours{}};
    ServiceBridgeAgentLink link{bridge};
    std::unique_ptr<Agent> agent;
};

TEST_F(HostChannelHeap, AConnectionLeavesNothingBehindOnceTheNextHasBegun) {
    DroppingBroker broker;
    ASSERT_NE(broker.port(), 0);
    startAgent(broker.port(), false);
    ASSERT_TRUE(broker.holdAt(100));
    const std::size_t after100 = settledHeapBytes();
    broker.release();
    ASSERT_TRUE(broker.holdAt(1000));
    const std::size_t after1000 = settledHeapBytes();
    broker.release();
    expectFlat(after100, after1000);
}

// The same over TLS, with the test broker dropping each connection once it is online.
TEST_F(HostChannelHeap, ATlsConnectionLeavesNothingBehindOnceTheNextHasBegun) {
    const std::filesystem::path ca = root.path() / "ca.pem";
    const std::filesystem::path log = root.path() / "channel.jsonl";
    testing::LoopbackBroker broker("test_broker.py", {"--ca-file", ca.string(), "--channel-log", log.string(),
                                                      "--channel-script", "[{\"close\": 1012}]",
                                                      "--lifetime", "900"});
    ASSERT_NE(broker.port(), 0);
    HoldingRelay relay(broker.port());
    ASSERT_NE(relay.port(), 0);
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    startAgent(relay.port(), true);
    ASSERT_TRUE(relay.holdAt(100));
    const std::size_t after100 = settledHeapBytes();
    relay.release();
    ASSERT_TRUE(relay.holdAt(1000));
    const std::size_t after1000 = settledHeapBytes();
    relay.release();
    agent->stop();
    ::unsetenv("SSL_CERT_FILE");
    expectFlat(after100, after1000);
    // Each connection counted went through TLS to the broker and was dropped there.
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t closed = 0;
    for (std::size_t at = text.find("\"event\": \"closed\""); at != std::string::npos;
         at = text.find("\"event\": \"closed\"", at + 1))
        ++closed;
    EXPECT_GE(closed, 999u);
}

}  // namespace
}  // namespace host
