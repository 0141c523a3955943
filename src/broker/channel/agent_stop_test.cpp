// A stop that waits (for the worker's report, for drives taken away) never holds the host
// channel's thread: the broker's pings and acknowledgements are read meanwhile, and the stop's
// answer reaches the broker, on the next connection when the channel went down in between. A
// service stop ends even while the channel's receive ignores its close.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "broker/channel/agent.h"
#include "broker/channel/agent_testing.h"
#include "foundation/time/wait_testing.h"
#include "transport/deaf_channel_testing.h"

namespace host {
namespace {

using namespace std::chrono_literals;
using testing::FakeBrokerStatus;
using testing::FakeChannel;
using testing::ManualClock;
using testing::eventually;

constexpr char kSession[] = "7a2b3c4d-5e6f-4a70-8b9c-0d1e2f3a4b5c";
constexpr char kStopRequest[] = "1b2c3d4e-5f60-4b7c-8d9e-0f1a2b3c4d5e";

// A bridge whose stop waits until the test opens it, as one waiting on a drive helper does.
class WaitingStopBridge : public AgentBridge {
public:
    SessionStopResult stopForRequest(const SessionStopRequest&) override {
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        if (fails) throw std::runtime_error("stop failed");
        return {true, false, true};
    }
    SessionStopResult stopStatus(const SessionStopRequest&) override { return {true, false, true}; }
    std::string capabilities() override { return "{\"streaming\":false}"; }

    bool waitEntered() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return entered_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    bool fails = false;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

class Streams : public StreamSide {
public:
    bool available() const override { return true; }
};

AgentCredentials credentials() {
    AgentCredentials c;
    c.origin = u"https://broker.test";
    c.token = "t";
    return c;
}

bool sentContains(FakeChannel& channel, const std::string& part) {
    return channel.waitSent([&](const std::vector<std::string>& sent) {
        return std::any_of(sent.begin(), sent.end(), [&](const std::string& m) { return m.find(part) != std::string::npos; });
    });
}

// Where `part` first left, counted in "host.capabilities" sent before it (one per connection).
int connectionOf(const std::vector<std::string>& sent, const std::string& part) {
    int capabilities = 0;
    for (const std::string& m : sent) {
        if (m.rfind("{\"type\":\"host.capabilities\"", 0) == 0) ++capabilities;
        if (m.find(part) != std::string::npos) return capabilities;
    }
    return -1;
}

std::string stopV1() {
    return std::string("{\"type\":\"session.stop\",\"sessionId\":\"") + kSession +
           "\",\"sessionStopProtocol\":\"stop-v1\",\"stopRequestId\":\"" + kStopRequest + "\",\"reason\":\"user_left\"}";
}

TEST(AgentStop, AStopThatWaitsKeepsTheChannelAndIsAnsweredWhateverBecomesOfTheConnection) {
    enum class Connection { kept, lostDuringTheStop, downWhenItEnds, lostWhileTheAnswerIsWritten };
    struct Case {
        const char* name;
        Connection connection;
        bool bridgeFails;
        const char* answer;  // the flags the answer carries
    };
    const Case cases[] = {
        {"the channel stays up", Connection::kept, false, "\"workerQuiescent\":true"},
        {"the bridge fails", Connection::kept, true, "\"workerQuiescent\":false"},
        {"the connection goes while the stop waits", Connection::lostDuringTheStop, false, "\"workerQuiescent\":true"},
        {"the channel is down when the stop ends", Connection::downWhenItEnds, false, "\"workerQuiescent\":true"},
        {"the connection goes while the answer is written", Connection::lostWhileTheAnswerIsWritten, false,
         "\"workerQuiescent\":true"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChannel channel;
        ManualClock clock;
        FakeBrokerStatus broker;
        AgentBrokerLinks links = broker.links();
        WaitingStopBridge bridge;
        bridge.fails = c.bridgeFails;
        Agent agent(nullptr, &bridge, nullptr, &links, clock.platform(channel));
        agent.setStreamSide(std::make_shared<Streams>());
        agent.start(credentials());
        ASSERT_TRUE(channel.waitUpgrades(1));
        channel.pushText("{\"type\":\"host.capabilities.ack\",\"accepted\":true}");
        channel.pushText(std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kSession + "\",\"mode\":\"stream\"}");
        channel.pushText(stopV1());
        ASSERT_TRUE(bridge.waitEntered());

        // The stop waits; the channel's thread reads on.
        channel.pushText("{\"type\":\"ping\",\"id\":\"during-the-stop\"}");
        EXPECT_TRUE(sentContains(channel, "during-the-stop")) << "the stop held the channel's thread";
        const int acknowledged = [&] {
            std::lock_guard lock(broker.mutex);
            return broker.acknowledgements;
        }();
        channel.pushText("{\"type\":\"host.heartbeat.ack\"}");
        EXPECT_TRUE(channel.waitSent([&](const std::vector<std::string>&) {
            std::lock_guard lock(broker.mutex);
            return broker.acknowledgements > acknowledged;
        })) << "a heartbeat acknowledgement waited behind the stop";
        EXPECT_EQ(channel.upgrades(), 1);

        const std::string answer = std::string("\"type\":\"host.session.stopped\",\"sessionId\":\"") + kSession;
        switch (c.connection) {
            case Connection::kept:
                bridge.open();
                break;
            case Connection::lostDuringTheStop:
                channel.pushClose(1001);
                ASSERT_TRUE(channel.waitUpgrades(2));
                bridge.open();
                break;
            case Connection::downWhenItEnds:
                channel.holdAttempts(true);
                channel.pushClose(1001);
                ASSERT_TRUE(channel.waitAttemptHeld());
                bridge.open();
                ASSERT_TRUE(agent.waitBridgeWorkIdle(10s));
                EXPECT_EQ(agent.owedBrokerAnswerCount(), 1u) << "the answer made while down was lost";
                channel.holdAttempts(false);
                break;
            case Connection::lostWhileTheAnswerIsWritten:
                channel.holdSends(true);
                bridge.open();
                ASSERT_TRUE(channel.waitSendHeld());
                channel.holdAttempts(true);
                channel.pushClose(1001);
                ASSERT_TRUE(channel.waitAttemptHeld());
                EXPECT_EQ(agent.owedBrokerAnswerCount(), 1u) << "the answer being written was lost with the connection";
                channel.holdSends(false);
                channel.holdAttempts(false);
                break;
        }
        ASSERT_TRUE(sentContains(channel, answer)) << "the stop was never answered";
        const std::vector<std::string> sent = channel.sent();
        const auto found = std::find_if(sent.begin(), sent.end(), [&](const std::string& m) { return m.find(answer) != std::string::npos; });
        EXPECT_NE(found->find(c.answer), std::string::npos) << *found;
        EXPECT_NE(found->find(kStopRequest), std::string::npos);
        const int expectedConnection = c.connection == Connection::kept ? 1 : 2;
        EXPECT_EQ(connectionOf(sent, answer), expectedConnection) << "the answer left on another connection";
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [&](const std::string& m) { return m.find(answer) != std::string::npos; }),
                  1);
        agent.stop();
    }
}

// The service's stop closes the channel and joins its thread; a WebSocket whose receive (and
// send) outlive their close, as Wine's did, leaves that stop bounded, and the next start of the
// agent has a channel again.
TEST(AgentStop, AServiceStopEndsWhileTheChannelIgnoresItsClose) {
    testing::DeafChannel deaf;
    FakeChannel unused;
    ManualClock clock;
    FakeBrokerStatus broker;
    AgentBrokerLinks links = broker.links();
    WaitingStopBridge bridge;
    bridge.open();
    AgentPlatform platform = clock.platform(unused);
    platform.channel = deaf.access();
    Agent agent(nullptr, &bridge, nullptr, &links, std::move(platform));
    agent.setStreamSide(std::make_shared<Streams>());
    agent.start(credentials());
    // The receive and the capabilities' send both wait, and will not end at the close.
    ASSERT_TRUE(deaf.waitWaiting(2));
    const auto asked = std::chrono::steady_clock::now();
    agent.stop();
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_LT(took, 10s) << "the stop waited on the calls its close left";
    EXPECT_GE(deaf.closes(), 1);

    deaf.holdSends(false);
    agent.start(credentials());
    ASSERT_TRUE(eventually([&] { return deaf.upgrades() == 2; }));
    deaf.pushText("{\"type\":\"ping\",\"id\":\"after-the-stop\"}");
    EXPECT_TRUE(eventually([&] { return deaf.sent().find("after-the-stop") != std::string::npos; }))
        << "the restarted agent has no channel";
    agent.stop();
}

}  // namespace
}  // namespace host
