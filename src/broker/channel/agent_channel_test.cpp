#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include "broker/channel/agent.h"
#include "broker/channel/agent_broker_links.h"
#include "broker/channel/agent_testing.h"
#include "transport/host_route.h"
#include "foundation/diagnostics/startup_timeline.h"
#include "foundation/time/wait_testing.h"

namespace host {
namespace {

using testing::FakeBrokerStatus;
using testing::FakeChannel;
using testing::FakeConnection;
using testing::ManualClock;

const char kToken[] = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE";

bool contains(const std::vector<std::string>& sent, const std::string& part) {
    for (const auto& s : sent) {
        if (s.find(part) != std::string::npos) return true;
    }
    return false;
}

class Recorder : public AgentBridge {
public:
    std::mutex mutex;
    std::vector<std::string> forwarded;
    int keyframes = 0;
    SessionStopResult stopResult{true, true, true};
    void forwardToWorker(const Json& message) override {
        std::lock_guard<std::mutex> lock(mutex);
        forwarded.push_back(serializeJson(&message));
    }
    std::string capabilities() override { return "{\"streaming\":true,\"probe\":1}"; }
    void requestKeyframe() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++keyframes;
    }
    SessionStopResult stopForRequest(const SessionStopRequest&) override { return stopResult; }
    SessionStopResult stopStatus(const SessionStopRequest&) override { return stopResult; }
};

class AgentChannelStreams : public StreamSide {
public:
    bool available() const override { return true; }
};

struct ServiceAgent {
    FakeChannel channel;
    FakeBrokerStatus broker;
    ManualClock clock;
    Recorder bridge;
    std::mutex eventsMutex;
    std::vector<AgentEvent> events;
    AgentBrokerLinks links = broker.links();
    std::unique_ptr<Agent> agent;

    // `adjust` changes the platform before the agent is made.
    explicit ServiceAgent(const std::function<void(AgentPlatform&)>& adjust = nullptr,
                          Agent::StatusObserver observer = nullptr) {
        AgentPlatform platform = clock.platform(channel, &events, &eventsMutex);
        if (adjust) adjust(platform);
        agent = std::make_unique<Agent>(std::move(observer), &bridge, nullptr, &links, platform);
        agent->setStreamSide(std::make_shared<AgentChannelStreams>());
    }
    void start() {
        AgentCredentials credentials;
        credentials.origin = u"https://broker.test";
        credentials.token = kToken;
        agent->start(credentials);
    }
    bool waitFailures(std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            {
                std::lock_guard<std::mutex> lock(broker.mutex);
                if (broker.failures.size() >= count) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<std::string> failures() {
        std::lock_guard<std::mutex> lock(broker.mutex);
        return broker.failures;
    }
    int phase() {
        std::lock_guard<std::mutex> lock(broker.mutex);
        return broker.phase;
    }
    // Waits (bounded) for the status phase.
    int waitPhase(int wanted) {
        for (int i = 0; i < 500 && phase() != wanted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return phase();
    }
};

struct ServiceAgentForStall : ServiceAgent {
    std::mutex statusMutex;
    std::vector<std::u16string> statuses;
    ServiceAgentForStall() {
        agent = std::make_unique<Agent>(
            [this](const std::u16string& text) {
                std::lock_guard<std::mutex> lock(statusMutex);
                statuses.push_back(text);
            },
            &bridge, nullptr, &links, clock.platform(channel, &events, &eventsMutex));
        start();
    }
    // The agent's threads report into the members above: stop them before those go.
    ~ServiceAgentForStall() { agent.reset(); }
    int statusCount(const std::u16string& text) {
        std::lock_guard<std::mutex> lock(statusMutex);
        int n = 0;
        for (const auto& s : statuses) n += s == text;
        return n;
    }
};

TEST(HostChannel, HandshakeHeadersThenCapabilities) {
    ServiceAgent s;
    s.start();
    ASSERT_TRUE(s.channel.waitUpgrades(1));
    EXPECT_EQ(s.channel.lastHeaders(),
              u"Authorization: Host AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE\r\n"
              u"X-Zorvane-Host-Protocol: capabilities-v1\r\n");
    ASSERT_TRUE(s.channel.waitSent([](const auto& sent) {
        return contains(sent, "{\"type\":\"host.capabilities\",\"capabilities\":{\"streaming\":true,\"probe\":1}}");
    }));
    s.channel.pushText("{\"type\":\"host.capabilities.ack\",\"accepted\":true}");
    EXPECT_EQ(s.waitPhase(3), 3) << "an accepting acknowledgement puts the status online";
    s.agent->stop();
    EXPECT_EQ(s.phase(), 6);
}

// Whatever is offered while a connection opens (a capability refresh of the service's main loop,
// a held stream's description, which brings capabilities of its own) leaves after the
// connection's hellos: here it is offered while the power hello is being made.
TEST(HostChannel, TheHellosLeaveFirstWhateverIsOfferedAsTheConnectionOpens) {
    struct Case {
        const char* what;
        std::function<void(Agent&)> meanwhile;
    };
    const Case cases[] = {
        {"a capability refresh", [](Agent& agent) { agent.refreshCapabilities(); }},
        {"a stream description", [](Agent& agent) { agent.sendText("{\"type\":\"stream.info\",\"sessionId\":\"s1\"}"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceAgent s;
        s.agent->updateEnvironmentFactory = [](const std::u16string& origin) {
            HostUpdateEnvironment environment;
            environment.version = "1.0.0";
            environment.brokerOrigin = origin;
            environment.nowMs = [] { return std::int64_t{1700000000000}; };
            return environment;
        };
        Agent* agent = s.agent.get();
        s.agent->powerControllerFactory = [agent, &c](std::function<void(std::string)> send) {
            HostPowerEnvironment environment;
            environment.wakeAdapters = [agent, &c] {
                c.meanwhile(*agent);
                return std::vector<WakeAdapter>{};
            };
            return std::make_unique<PowerController>(environment, std::move(send),
                                                     [](std::uint32_t, std::uint32_t, bool) {});
        };
        s.start();
        ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "\"type\":\"host.capabilities\""); }));
        std::vector<std::string> types;
        for (const std::string& m : s.channel.sent()) {
            const Json message = parseControlJson(m);
            const std::string type = jsonString(&jsonMember(&message, "type"));
            if (type != "host.heartbeat") types.push_back(type);
        }
        ASSERT_GE(types.size(), 3u);
        EXPECT_EQ(types[0], "host.update.hello");
        EXPECT_EQ(types[1], "host.power.hello");
        EXPECT_EQ(types[2], "host.capabilities");
        s.agent->stop();
    }
}

// A control text may carry a secret (a UDP grant's ticket): once it is handled, nothing of it
// stays where the channel read it, whether it came in one read or in several.
TEST(HostChannel, AHandledControlTextLeavesNothingWhereItWasRead) {
    const std::string ticket = "Tk-9f2c61d0a7b34e58b1c6d2e3f4a5b6c7";
    const std::string grant = "{\"type\":\"udp.grant\",\"protocol\":\"udp-media-v1\",\"sessionId\":\"s1\","
                              "\"ticket\":\"" + ticket + "\"";
    struct Case {
        const char* what;
        std::string text;
        int reads;
    };
    const Case cases[] = {
        {"one read", grant + "}", 1},
        {"three reads", grant + ",\"pad\":\"" + std::string(40000, 'a') + "\"}", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ServiceAgent s;
        s.start();
        ASSERT_TRUE(s.channel.waitUpgrades(1));
        ASSERT_TRUE(s.channel.waitReceiveCalls(1));
        s.channel.pushText(c.text);
        // The first receive waited for the text; its other reads, then the one after its handling.
        ASSERT_TRUE(s.channel.waitReceiveCalls(1 + c.reads));
        const std::vector<std::string> left = s.channel.leftInReceiveBuffers();
        s.agent->stop();
        ASSERT_EQ(left.size(), static_cast<std::size_t>(c.reads));
        for (const std::string& bytes : left) {
            EXPECT_EQ(bytes.find(ticket), std::string::npos) << "the ticket stayed behind";
            EXPECT_EQ(bytes.find("udp.grant"), std::string::npos);
        }
    }
}

// Every stream description the service relays reaches the broker right after a fresh
// "host.capabilities"; other messages go out alone and unchanged.
TEST(HostSender, EachStreamInfoIsPrecededByTheCapabilities) {
    ServiceAgent s;
    s.start();
    ASSERT_TRUE(s.channel.waitUpgrades(1));
    auto count = [](const std::vector<std::string>& sent, const std::string& part) {
        return static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; }));
    };
    ASSERT_TRUE(s.channel.waitSent([&](const auto& sent) { return count(sent, "host.capabilities") == 1; }));
    const std::string info = "{\"type\":\"stream.info\",\"sessionId\":\"s1\",\"epoch\":1}";
    const std::string stats = "{\"type\":\"stream.stats\",\"sessionId\":\"s1\",\"fps\":60}";
    s.agent->sendText(info);
    s.agent->sendText(stats);
    s.agent->sendText(info);
    ASSERT_TRUE(s.channel.waitSent([&](const auto& sent) { return count(sent, "stream.info") == 2; }));
    std::vector<std::string> sent = s.channel.sent();
    s.agent->stop();
    sent.erase(std::remove_if(sent.begin(), sent.end(),
                              [](const std::string& t) { return t.find("host.heartbeat") != std::string::npos; }),
               sent.end());
    const std::string capabilities = "{\"type\":\"host.capabilities\",\"capabilities\":{\"streaming\":true,\"probe\":1}}";
    const std::vector<std::string> expected = {capabilities, capabilities, info, stats, capabilities, info};
    ASSERT_GE(sent.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
}

// Audio frames written on the channel are counted, with their time in the queue, into the next
// "stream.stats" the service relays, and only into that one.
TEST(HostSender, SentAudioFramesReachTheNextStatistics) {
    ServiceAgent s;
    s.start();
    ASSERT_TRUE(s.channel.waitUpgrades(1));
    // The sender runs (and its queue takes items) once the capabilities went out.
    ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "{\"type\":\"host.capabilities\",\"capabilities\":{\"streaming\":true,\"probe\":1}}"); }));
    for (int i = 0; i < 3; ++i) {
        OutgoingMessage audio;
        audio.text = false;
        audio.payload = {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(i), 0, 0xFC};
        s.agent->enqueueOutbound(std::move(audio));
    }
    auto audioFrames = [](const std::vector<std::string>& sent) {
        return std::count_if(sent.begin(), sent.end(), [](const std::string& t) { return !t.empty() && t[0] == 2; });
    };
    ASSERT_TRUE(s.channel.waitSent([&](const auto& sent) { return audioFrames(sent) == 3; }));
    // Counted once each write has returned.
    auto counted = [&] {
        AudioSendStats& stats = s.agent->audioSendStats();
        std::lock_guard<std::mutex> lock(stats.mutex);
        return stats.sent;
    };
    for (int i = 0; i < 1000 && counted() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    s.agent->sendText(R"({"type":"stream.stats","fps":60})");
    s.agent->sendText(R"({"type":"stream.stats","fps":61})");
    ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, R"({"type":"stream.stats","fps":61})"); }));
    const std::vector<std::string> sent = s.channel.sent();
    s.agent->stop();
    const auto first = std::find_if(sent.begin(), sent.end(), [](const std::string& t) { return t.find("\"fps\":60") != std::string::npos; });
    ASSERT_NE(first, sent.end());
    EXPECT_EQ(first->rfind(R"({"type":"stream.stats","fps":60,"audioSend":{"sent":3,"dropped":0,"queuePackets":3,"queueAvgUs":)", 0), 0u)
        << *first;
}

TEST(HostChannel, BadInputEndsTheConnectionWithTheRightReason) {
    struct Case {
        const char* name;
        std::function<void(FakeChannel&)> send;
        std::string reason;
        bool closingNotice;
    };
    const Case cases[] = {
        {"binary frame", [](FakeChannel& c) { c.pushFrame(kWebSocketBinaryMessage, "abc"); }, "protocol_rejected", true},
        {"close frame", [](FakeChannel& c) { c.pushClose(1000); }, "transport_closed", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceAgent s;
        s.start();
        ASSERT_TRUE(s.channel.waitUpgrades(1));
        s.channel.pushText("{\"type\":\"host.capabilities.ack\",\"accepted\":true,\"closingProtocol\":\"host-closing-v1\"}");
        ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "host.capabilities\""); }));
        for (int i = 0; i < 500 && !s.agent->closingAccepted(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        c.send(s.channel);
        ASSERT_TRUE(s.waitFailures(1));
        EXPECT_EQ(s.failures()[0], c.reason);
        EXPECT_EQ(contains(s.channel.sent(), "{\"type\":\"host.closing\",\"reason\":\"protocol_rejected\"}"),
                  c.closingNotice);
        EXPECT_TRUE(s.channel.waitUpgrades(2)) << "reconnects";
        // After the notice the close drains what the broker still sends; without one it is at once.
        ASSERT_FALSE(s.channel.closesDrained().empty());
        EXPECT_EQ(s.channel.closesDrained()[0], c.closingNotice);
        s.agent->stop();
    }
}

// A text that is framed right but does not parse, or is past the channel's bound, is one
// client's message: it is dropped and counted, nothing answers it, and the connection that
// carries every session of the machine answers the next one.
TEST(HostChannel, AControlThatDoesNotParseIsDroppedAndTheConnectionGoesOn) {
    std::string deep;
    for (int i = 0; i < 18; ++i) deep += "[";
    for (int i = 0; i < 18; ++i) deep += "]";
    // A ping of `bytes` bytes in all, which would be answered if it were taken.
    auto paddedPing = [](std::size_t bytes) {
        const std::string head = "{\"type\":\"ping\",\"id\":\"over\",\"pad\":\"";
        return head + std::string(bytes - head.size() - 2, 'a') + "\"}";
    };
    struct Case {
        const char* name;
        std::string text;
        bool fragments = false;
    };
    const Case cases[] = {
        {"malformed JSON", "{\"type\":"},
        {"a ping whose id is half a surrogate pair", "{\"type\":\"ping\",\"id\":\"\\ud83d\"}"},
        {"a low half alone", "{\"type\":\"session.stop\",\"reason\":\"\\ude00\"}"},
        {"nested deeper than the parser goes", "{\"type\":\"ping\",\"id\":" + deep + "}"},
        {"two values", "{\"type\":\"ping\"} {}"},
        {"65537 bytes in fragments", paddedPing(65537), true},
        {"70000 bytes in fragments", paddedPing(70000), true},
        {"a whole message past the bound in one read", paddedPing(65537)},
    };
    ServiceAgent s;
    s.start();
    ASSERT_TRUE(s.channel.waitUpgrades(1));
    std::uint64_t dropped = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.channel.pushText(c.text, c.fragments);
        const std::string id = std::string("after ") + c.name;
        s.channel.pushText("{\"type\":\"ping\",\"id\":" + jsonQuote(id) + "}");
        EXPECT_TRUE(s.channel.waitSent([&](const auto& sent) { return contains(sent, "{\"type\":\"pong\",\"id\":" + jsonQuote(id) + "}"); }));
        EXPECT_EQ(s.agent->droppedControlMessages(), ++dropped);
    }
    EXPECT_FALSE(contains(s.channel.sent(), "{\"type\":\"pong\",\"id\":\"over\"}")) << "nothing past the bound is answered";
    EXPECT_EQ(s.channel.upgrades(), 1) << "one connection all along";
    EXPECT_TRUE(s.failures().empty());
    s.agent->stop();
}

// A start whose session id is no session id is refused with its id echoed, unless the writer
// would spell the id past a small bound: the answer stays within what the broker takes.
TEST(HostChannel, ARefusedStartEchoesItsIdOnlyWithinABound) {
    std::string feeds;  // 20000 line feeds, 40 KB as the broker sent them
    for (int i = 0; i < 20000; ++i) feeds += "\\n";
    struct Case {
        const char* name;
        std::string id;      // the start's "sessionId" as sent
        std::string echoed;  // what the refusal holds of it
    };
    const Case cases[] = {
        {"81 characters", "\"" + std::string(81, 'a') + "\"", ",\"sessionId\":\"" + std::string(81, 'a') + "\""},
        {"20000 line feeds", "\"" + feeds + "\"", ""},
        {"no text", "[1]", ",\"sessionId\":\"\""},
    };
    ServiceAgent s;
    s.start();
    ASSERT_TRUE(s.channel.waitUpgrades(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.channel.pushText("{\"type\":\"session.start\",\"mode\":\"stream\",\"sessionId\":" + c.id + "}");
        const std::string refusal =
            "{\"type\":\"stream.unavailable\"" + c.echoed + ",\"reason\":\"virtual_display_required\"}";
        EXPECT_TRUE(s.channel.waitSent([&](const auto& sent) { return contains(sent, refusal); }));
    }
    for (const std::string& text : s.channel.sent()) EXPECT_LE(text.size(), 65536u);
    s.agent->stop();
}

TEST(HostChannel, LargestControlMessageIsDispatched) {
    ServiceAgent s;
    s.start();
    ASSERT_TRUE(s.channel.waitUpgrades(1));
    const std::string head = "{\"type\":\"x\",\"pad\":\"";
    s.channel.pushText(head + std::string(65536 - head.size() - 2, 'a') + "\"}", true);
    s.channel.pushText("{\"type\":\"host.capabilities.ack\",\"accepted\":true}");
    EXPECT_EQ(s.waitPhase(3), 3);
    EXPECT_TRUE(s.failures().empty());
    s.agent->stop();
}

// A refused upgrade also tells the service, which looks whether its registration was replaced.
TEST(HostChannel, StatusCodesGiveReasonsAndTheNormalDelay) {
    struct Case {
        std::uint32_t status;
        std::uint32_t sendError;
        const char* reason;
        bool refused;
    };
    for (const Case c : {Case{403, 0, "authorization_failed", true}, Case{401, 0, "authorization_failed", true},
                         Case{500, 0, "server_unavailable", false}, Case{101, kWinHttpSecureFailure, "tls_failed", false},
                         Case{101, kWinHttpCannotConnect, "network_unavailable", false}}) {
        SCOPED_TRACE(c.reason);
        ServiceAgent s;
        std::atomic<int> refusals{0};
        s.links.authorizationRefused = [&refusals] { ++refusals; };
        s.channel.script(FakeConnection{c.sendError, c.status});
        s.start();
        ASSERT_TRUE(s.channel.waitUpgrades(1));
        ASSERT_TRUE(s.waitFailures(1));
        s.agent->stop();
        ASSERT_FALSE(s.failures().empty());
        EXPECT_EQ(s.failures()[0], c.reason);
        EXPECT_EQ(refusals.load() > 0, c.refused);
        const auto ticks = s.channel.attemptTicks();
        ASSERT_GE(ticks.size(), 2u);
        EXPECT_EQ(ticks[1] - ticks[0], 2000u);
    }
}

TEST(HostChannel, ServiceRestartArmsTheFastRetrySequence) {
    ServiceAgent s;
    // The broker restarts: the connection ends with 1012 and the next attempts find no broker.
    s.channel.pushClose(1012);
    s.channel.script(FakeConnection{});
    for (int i = 0; i < 8; ++i) s.channel.script(FakeConnection{kWinHttpCannotConnect, 101});
    s.start();
    for (int i = 0; i < 500 && s.channel.attempts() < 9; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.agent->stop();
    const auto ticks = s.channel.attemptTicks();
    ASSERT_GE(ticks.size(), 9u);
    const std::pair<std::uint64_t, std::uint64_t> expected[] = {
        {200, 300}, {400, 600}, {800, 1200}, {800, 1200}, {800, 1200}, {800, 1200}, {2000, 2000}};
    for (std::size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        const std::uint64_t delay = ticks[i + 1] - ticks[i];
        EXPECT_GE(delay, expected[i].first);
        EXPECT_LE(delay, expected[i].second);
    }
}

// The broker restarts after the host answered a reboot and asks again under the same id: it is
// told "accepted", as the first time, while that reboot goes on; a new request is told the truth
// of its own.
TEST(HostChannel, APowerRequestRetriedAfterABrokerRestartGetsItsFirstAnswer) {
    ServiceAgent s;
    std::atomic<int> shutdowns{0};
    s.agent->powerControllerFactory = [&shutdowns](std::function<void(std::string)> send) {
        HostPowerEnvironment environment;
        environment.shutdown = [&shutdowns](bool) {
            ++shutdowns;
            return 0u;
        };
        return std::make_unique<PowerController>(environment, std::move(send),
                                                 [](std::uint32_t, std::uint32_t, bool) {});
    };
    const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    const std::string request = "{\"type\":\"host.power.request\",\"requestId\":\"" + id + "\",\"action\":\"reboot\"}";
    auto results = [](const std::vector<std::string>& sent) {
        std::vector<std::string> found;
        for (const std::string& m : sent)
            if (m.find("\"type\":\"host.power.result\"") != std::string::npos) found.push_back(m);
        return found;
    };
    s.start();
    ASSERT_TRUE(s.channel.waitUpgrades(1));
    s.channel.pushText(request);
    ASSERT_TRUE(s.channel.waitSent([&](const auto& sent) { return results(sent).size() == 1; }));
    s.channel.pushClose(1012);
    ASSERT_TRUE(s.channel.waitUpgrades(2)) << "reconnects";
    s.channel.pushText(request);
    s.channel.pushText("{\"type\":\"host.power.request\",\"requestId\":\"9b2d4f06-1e3a-4c5b-8d7e-6f0a1b2c3d4e\","
                       "\"action\":\"shutdown\"}");
    ASSERT_TRUE(s.channel.waitSent([&](const auto& sent) { return results(sent).size() == 3; }));
    const std::vector<std::string> answers = results(s.channel.sent());
    s.agent->stop();
    const std::string accepted =
        "{\"type\":\"host.power.result\",\"requestId\":\"" + id + "\",\"state\":\"accepted\",\"code\":\"\"}";
    EXPECT_EQ(answers[0], accepted);
    EXPECT_EQ(answers[1], accepted) << "the retry is told what became of its request";
    EXPECT_EQ(answers[2],
              "{\"type\":\"host.power.result\",\"requestId\":\"9b2d4f06-1e3a-4c5b-8d7e-6f0a1b2c3d4e\","
              "\"state\":\"refused\",\"code\":\"shutdown_in_progress\"}");
    EXPECT_EQ(shutdowns.load(), 1) << "Windows is asked once";
}

TEST(HostChannel, BackoffArithmetic) {
    EXPECT_EQ(nextBackoffRandom(1), 48271u);
    EXPECT_EQ(nextBackoffRandom(2147483646), 2147435376u);
    for (std::uint32_t s : {0u, 500u, 1000u, 1001u, 2147483646u}) {
        EXPECT_GE(fastRetryDelayMs(250, s), 200u);
        EXPECT_LE(fastRetryDelayMs(250, s), 300u);
        EXPECT_GE(fastRetryDelayMs(1000, s), 800u);
        EXPECT_LE(fastRetryDelayMs(1000, s), 1200u);
    }
    EXPECT_EQ(fastRetryDelayMs(500, 1000), 600u);
    EXPECT_EQ(fastRetryDelayMs(500, 0), 400u);
}

TEST(HostChannel, SilentBrokerTimesOutAndReconnects) {
    ServiceAgent s;
    s.start();
    ASSERT_TRUE(s.channel.waitUpgrades(1));
    ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "host.capabilities\""); }));
    {
        std::lock_guard<std::mutex> lock(s.broker.mutex);
        s.broker.stale = true;  // what ageing gives after 30 s without acknowledgement
    }
    s.agent->sendText("{\"type\":\"wake\"}");
    ASSERT_TRUE(s.waitFailures(1));
    EXPECT_EQ(s.failures()[0], "heartbeat_timeout");
    {
        std::lock_guard<std::mutex> lock(s.broker.mutex);
        s.broker.stale = false;
    }
    EXPECT_TRUE(s.channel.waitUpgrades(2));
    s.agent->stop();
    std::lock_guard<std::mutex> lock(s.eventsMutex);
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events[0].action, 241u);
    EXPECT_EQ(s.events[0].stage, 3u);
}

// The same silence on the service's own broker status record, with the clock the agent reads:
// 30000 ms without acknowledgement are still fresh, 30001 ms end the connection.
TEST(HostChannel, SilenceOnTheBrokerStatusRecordTimesOutAndReconnects) {
    struct Case {
        const char* name;
        bool accepted;  // the broker accepted the host, then went silent
    };
    for (const Case c : {Case{"accepted, then silent", true}, Case{"never acknowledged", false}}) {
        SCOPED_TRACE(c.name);
        BrokerStatusTracker tracker;
        AgentBrokerLinks links = serviceBrokerLinks(tracker);
        // The process's pinned route stays out of it.
        links.routeToApply = [](std::uint64_t) { return std::u16string(); };
        links.markRouteFailed = [](std::uint64_t) {};
        links.updateRoute = [](const std::string&) { return false; };
        FakeChannel channel;
        ManualClock clock;
        Recorder bridge;
        std::mutex eventsMutex;
        std::vector<AgentEvent> events;
        Agent agent(nullptr, &bridge, nullptr, &links, clock.platform(channel, &events, &eventsMutex));
        auto status = [&tracker] {
            std::lock_guard<std::mutex> lock(tracker.mutex);
            return tracker.status;
        };
        AgentCredentials credentials;
        credentials.origin = u"https://broker.test";
        credentials.token = kToken;
        agent.start(credentials);
        ASSERT_TRUE(channel.waitSent([](const auto& sent) { return contains(sent, "host.capabilities\""); }));
        if (c.accepted) {
            channel.pushText("{\"type\":\"host.capabilities.ack\",\"accepted\":true,\"closingProtocol\":\"host-closing-v1\"}");
            for (int i = 0; i < 500 && status().phase != kBrokerOnline; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_EQ(status().phase, kBrokerOnline);
            ASSERT_TRUE(agent.closingAccepted());
        }
        ASSERT_EQ(status().phase, c.accepted ? kBrokerOnline : kBrokerAwaitingAck);
        const std::uint64_t heard = c.accepted ? status().verifiedTick : status().attemptTick;
        ASSERT_EQ(heard, clock.tick.load()) << "the clock stands still while connected";

        clock.tick = heard + 30000;
        agent.sendText("{\"type\":\"probe\",\"n\":1}");  // wakes the sender
        ASSERT_TRUE(channel.waitSent([](const auto& sent) { return contains(sent, "\"probe\",\"n\":1"); }));
        EXPECT_EQ(channel.upgrades(), 1);

        clock.tick = heard + 30001;
        agent.sendText("{\"type\":\"probe\",\"n\":2}");
        ASSERT_TRUE(channel.waitUpgrades(2)) << "reconnects";
        ASSERT_TRUE(channel.waitSent([](const auto& sent) {
            return std::count_if(sent.begin(), sent.end(), [](const std::string& m) {
                       return m.find("\"type\":\"host.capabilities\"") != std::string::npos;
                   }) == 2;
        }));
        const BrokerStatus after = status();
        agent.stop();

        EXPECT_EQ(after.phase, kBrokerAwaitingAck) << "the new connection waits for its acknowledgement";
        EXPECT_EQ(after.reason, "heartbeat_timeout") << "the silent connection's failure is kept";
        const auto ticks = channel.attemptTicks();
        ASSERT_GE(ticks.size(), 2u);
        EXPECT_EQ(ticks[1], heard + 30001 + 2000) << "after the normal back-off";
        const auto sent = channel.sent();
        EXPECT_FALSE(contains(sent, "\"probe\",\"n\":2")) << "the closed queue dropped it";
        EXPECT_FALSE(contains(sent, "host.closing")) << "a time-out announces nothing";
        std::lock_guard<std::mutex> lock(eventsMutex);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events[0].action, 241u);
        EXPECT_EQ(events[0].stage, 3u) << "heartbeat time-out";
    }
}

// A "server_stopping" notice arms the fast sequence for a loss within 5000 ms of it; a loss
// 5001 ms after it waits the normal 2000 ms.
TEST(HostChannel, AServerStoppingNoticeArmsTheFastRetryForFiveSeconds) {
    struct Case {
        std::uint64_t gap;
        std::uint64_t minDelay, maxDelay;
    };
    for (const Case c : {Case{5000, 200, 300}, Case{5001, 2000, 2000}}) {
        SCOPED_TRACE(c.gap);
        ServiceAgent s;
        s.start();
        ASSERT_TRUE(s.channel.waitUpgrades(1));
        s.channel.pushText("{\"type\":\"session.stop\",\"reason\":\"server_stopping\"}");
        s.channel.pushText("{\"type\":\"host.capabilities.ack\",\"accepted\":true}");
        ASSERT_EQ(s.waitPhase(3), 3) << "both messages were handled, in order";
        const std::uint64_t lostAt = s.clock.tick.load() + c.gap;
        s.clock.tick = lostAt;
        s.channel.pushClose(1000);
        ASSERT_TRUE(s.channel.waitUpgrades(2));
        s.agent->stop();
        const auto ticks = s.channel.attemptTicks();
        ASSERT_GE(ticks.size(), 2u);
        EXPECT_GE(ticks[1] - lostAt, c.minDelay);
        EXPECT_LE(ticks[1] - lostAt, c.maxDelay);
    }
}

// A second 1012 less than 15000 ms after the arming does not arm again: the upgrade in between
// ended the fast mode, so the normal delay applies. 15000 ms after the arming it arms anew.
TEST(HostChannel, TheFastRetryIsArmedAtMostOnceIn15Seconds) {
    struct Case {
        const char* name;
        std::uint64_t later;
        std::uint64_t minDelay, maxDelay;
    };
    for (const Case c : {Case{"within 15000 ms", 0, 2000, 2000}, Case{"15000 ms after the arming", 15000, 200, 300}}) {
        SCOPED_TRACE(c.name);
        ServiceAgent s;
        s.channel.pushClose(1012);
        s.start();
        ASSERT_TRUE(s.channel.waitUpgrades(2)) << "the fast reconnect upgraded";
        s.clock.tick += c.later;
        const std::uint64_t lostAt = s.clock.tick.load();
        s.channel.pushClose(1012);
        ASSERT_TRUE(s.channel.waitUpgrades(3));
        s.agent->stop();
        const auto ticks = s.channel.attemptTicks();
        ASSERT_GE(ticks.size(), 3u);
        EXPECT_GE(ticks[1] - ticks[0], 200u);
        EXPECT_LE(ticks[1] - ticks[0], 300u);
        EXPECT_GE(ticks[2] - lostAt, c.minDelay);
        EXPECT_LE(ticks[2] - lostAt, c.maxDelay);
    }
}

// The stream side of a session: starts and ends, with the tick of the first end.
class ClockedStreams : public StreamSide {
public:
    explicit ClockedStreams(ManualClock& clock) : clock_(clock) {}
    bool available() const override { return true; }
    void start(const Json&) override { ++starts; }
    void end() override {
        if (starts.load() == 0) return;  // the agent's start ends a stream that never was
        std::uint64_t none = 0;
        endTick.compare_exchange_strong(none, clock_.tick.load());
    }
    std::atomic<int> starts{0};
    std::atomic<std::uint64_t> endTick{0};

private:
    ManualClock& clock_;
};

// A loss while the stream runs and the broker accepted "host-resume-v1" holds the stream; with
// no resume it ends at the first check after 60000 ms (checks follow each back-off wait).
TEST(HostChannel, AHeldStreamEndsAtTheFirstCheckAfterSixtySeconds) {
    // The end runs beside the channel's thread, which would go on waiting out its back-offs (and
    // move the tick) meanwhile: each wait first lets what was handed over run, so the end keeps
    // the tick of the check that decided it.
    std::atomic<Agent*> waiting{nullptr};
    ServiceAgent s([&waiting](AgentPlatform& p) {
        p.sleepMs = [&waiting, sleep = p.sleepMs](std::uint32_t ms) {
            if (Agent* agent = waiting.load()) agent->waitBridgeWorkIdle(std::chrono::seconds(5));
            sleep(ms);
        };
    });
    waiting = s.agent.get();
    auto streams = std::make_shared<ClockedStreams>(s.clock);
    s.agent->setStreamSide(streams);
    s.start();
    ASSERT_TRUE(s.channel.waitUpgrades(1));
    s.channel.pushText("{\"type\":\"host.capabilities.ack\",\"accepted\":true,\"hostResumeProtocol\":\"host-resume-v1\"}");
    s.channel.pushText("{\"type\":\"session.start\",\"sessionId\":\"s-1\"}");
    for (int i = 0; i < 500 && streams->starts.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(streams->starts.load(), 1);
    // The broker then stays away: every later attempt fails at once.
    for (int i = 0; i < 40; ++i) s.channel.script(FakeConnection{kWinHttpCannotConnect, 101});
    const std::uint64_t lostAt = s.clock.tick.load();
    s.channel.pushClose(1000);
    for (int i = 0; i < 1000 && streams->endTick.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    waiting = nullptr;
    s.agent->stop();
    EXPECT_EQ(streams->endTick.load(), lostAt + 60000) << "held through 58000 ms, ended at the check at 60000 ms";
}

// A media send that fails because the connection is going leaves the stream's hold to the loss
// handling: with "host-resume-v1" accepted the stream is held and offered on the next connection.
TEST(HostChannel, AFailedMediaSendLeavesTheHeldStreamToBeOfferedAgain) {
    ServiceAgent s;
    auto streams = std::make_shared<ClockedStreams>(s.clock);
    s.agent->setStreamSide(streams);
    s.start();
    ASSERT_TRUE(s.channel.waitUpgrades(1));
    const std::string ack = "{\"type\":\"host.capabilities.ack\",\"accepted\":true,\"hostResumeProtocol\":\"host-resume-v1\"}";
    s.channel.pushText(ack);
    ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "host.session.resume"); }));
    s.channel.pushText("{\"type\":\"session.start\",\"sessionId\":\"s-1\"}");
    for (int i = 0; i < 500 && streams->starts.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(streams->starts.load(), 1);

    s.channel.failSends(kWinHttpConnectionError);
    OutgoingMessage video;
    video.text = false;
    video.payload.assign(64, 0);
    video.payload[0] = 1;
    s.agent->enqueueOutbound(std::move(video));
    ASSERT_TRUE(s.channel.waitUpgrades(2)) << "the failed send ended the connection";
    s.channel.pushText(ack);
    EXPECT_TRUE(s.channel.waitSent([](const auto& sent) {
        return contains(sent, "{\"type\":\"host.session.resume\",\"sessions\":[\"s-1\"]}");
    })) << "the held stream is offered";
    EXPECT_TRUE(s.agent->streaming());
    EXPECT_EQ(streams->endTick.load(), 0u) << "the stream was not ended";
    s.agent->stop();
    EXPECT_FALSE(s.failures().empty());
    EXPECT_EQ(s.failures().front(), "send_failed");
}

// Holds the agent's attempt number `at` (1-based) at its start until released: the channel is
// then down, its loss handled, and the next connection not yet begun.
struct AttemptGate {
    std::mutex mutex;
    std::condition_variable changed;
    int at = 0;
    int calls = 0;
    bool released = false;

    explicit AttemptGate(int attempt) : at(attempt) {}
    void wrap(AgentPlatform& platform) {
        platform.channel.openSession = [this, open = platform.channel.openSession](
                                           std::u16string_view agent, const ChannelTimeouts& t, std::uint32_t& error) {
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (++calls == at) {
                    changed.notify_all();
                    changed.wait_for(lock, std::chrono::seconds(20), [this] { return released; });
                }
            }
            return open(agent, t, error);
        };
    }
    bool waitHeld() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [this] { return calls >= at; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

const char kResumeAckText[] =
    "{\"type\":\"host.capabilities.ack\",\"accepted\":true,\"hostResumeProtocol\":\"host-resume-v1\"}";
const char kResumedText[] = "{\"type\":\"host.session.resumed\",\"sessionId\":\"s-1\"}";

std::size_t lastIndexOf(const std::vector<std::string>& sent, const std::string& part) {
    std::size_t found = sent.size();
    for (std::size_t i = 0; i < sent.size(); ++i)
        if (sent[i].find(part) != std::string::npos) found = i;
    return found;
}

// A stream s-1 running on the first connection, with the resume accepted.
void startHeldStreamSession(ServiceAgent& s) {
    s.start();
    ASSERT_TRUE(s.channel.waitUpgrades(1));
    s.channel.pushText(kResumeAckText);
    ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "host.session.resume"); }));
    s.channel.pushText("{\"type\":\"session.start\",\"sessionId\":\"s-1\"}");
    for (int i = 0; i < 500 && !s.agent->streaming(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(s.agent->streaming());
}

// The second connection takes the held stream back: the offer names it, and only the broker's
// "host.session.resumed" lets the kept answers go. Returns the index of that offer in what was
// sent.
std::size_t resumeOnSecondConnection(ServiceAgent& s, const std::vector<std::string>& owed) {
    EXPECT_TRUE(s.channel.waitUpgrades(2));
    s.channel.pushText(kResumeAckText);
    const std::string offer = "{\"type\":\"host.session.resume\",\"sessions\":[\"s-1\"]}";
    EXPECT_TRUE(s.channel.waitSent([&](const auto& sent) { return contains(sent, offer); }));
    // Whatever the agent does with the acknowledgement is done once its next message is handled.
    s.channel.pushText("{\"type\":\"ping\",\"id\":\"barrier\"}");
    EXPECT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "\"id\":\"barrier\""); }));
    for (const std::string& answer : owed)
        EXPECT_FALSE(contains(s.channel.sent(), answer)) << answer << " left before the broker resumed the stream";
    s.channel.pushText(kResumedText);
    EXPECT_TRUE(s.channel.waitSent([&](const auto& sent) {
        for (const std::string& answer : owed)
            if (!contains(sent, answer)) return false;
        return true;
    }));
    return lastIndexOf(s.channel.sent(), offer);
}

// The broker closes (1012) between a client's "stream.resize" and its answers: the stream is held,
// and what the stream answers while the channel is down reaches the client once the broker has
// resumed the stream, in the order it was answered. Only the latest answer of each kind and id is
// kept; what answers nothing (statistics) is not kept.
TEST(HostChannel, AnswersMadeWhileTheChannelIsDownReachTheClientAfterTheResume) {
    AttemptGate gate(2);
    ServiceAgent s([&gate](AgentPlatform& platform) { gate.wrap(platform); });
    startHeldStreamSession(s);
    s.channel.pushText(
        "{\"type\":\"stream.resize\",\"sessionId\":\"s-1\",\"resizeId\":\"r-1\",\"width\":1280,\"height\":720}");
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> lock(s.bridge.mutex);
            if (!s.bridge.forwarded.empty() && s.bridge.forwarded.back().find("r-1") != std::string::npos) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s.channel.pushClose(1012);
    ASSERT_TRUE(gate.waitHeld()) << "the channel is down before the answers are made";
    ASSERT_TRUE(s.agent->heldForResume());

    struct Case {
        const char* what;
        std::string text;
        bool owed;  // reaches the client after the resume
    };
    const std::vector<Case> cases = {
        {"a superseded description", "{\"type\":\"stream.info\",\"sessionId\":\"s-1\",\"width\":1920}", false},
        {"the resize's description", "{\"type\":\"stream.info\",\"sessionId\":\"s-1\",\"resizeId\":\"r-1\",\"width\":1280}",
         true},
        {"another resize's failure",
         "{\"type\":\"stream.resize.failed\",\"sessionId\":\"s-1\",\"resizeId\":\"r-0\",\"reason\":\"x\"}", true},
        {"an input's acknowledgement", "{\"type\":\"input.ack\",\"sessionId\":\"s-1\",\"sample\":7,\"ok\":true}", true},
        {"a client's ping's answer", "{\"type\":\"pong\",\"id\":\"lt1-a\"}", true},
        {"the display scale's answer", "{\"type\":\"display.scale.applied\",\"sessionId\":\"s-1\",\"ok\":true}", true},
        {"statistics", "{\"type\":\"stream.stats\",\"sessionId\":\"s-1\",\"fps\":30}", false},
        {"the latest description", "{\"type\":\"stream.info\",\"sessionId\":\"s-1\",\"width\":1600}", true},
    };
    std::vector<std::string> owed;
    for (const Case& c : cases) {
        s.agent->sendText(c.text);
        if (c.owed) owed.push_back(c.text);
    }
    EXPECT_EQ(s.agent->owedAnswerCount(), owed.size());
    gate.release();
    const std::size_t offerAt = resumeOnSecondConnection(s, owed);

    const std::vector<std::string> sent = s.channel.sent();
    std::size_t previous = offerAt;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t at = lastIndexOf(sent, c.text);
        if (!c.owed) {
            EXPECT_EQ(at, sent.size()) << "sent: " << c.text;
            continue;
        }
        ASSERT_LT(at, sent.size());
        EXPECT_GT(at, previous) << "after the offer, in the order answered";
        previous = at;
    }
    EXPECT_EQ(s.agent->owedAnswerCount(), 0u);
    s.agent->stop();
}

// Answers already queued, and the one being written, when the connection goes are kept as well;
// a stream that is not resumed drops what it owed.
TEST(HostChannel, AnswersQueuedOrBeingWrittenWhenTheChannelGoesAreKeptForTheResume) {
    ServiceAgent s;
    startHeldStreamSession(s);
    ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "host.capabilities\","); }));
    for (int i = 0; i < 500 && s.agent->queuedMessages() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    s.channel.holdSends(true);
    const std::string writing = "{\"type\":\"input.ack\",\"sessionId\":\"s-1\",\"sample\":1,\"ok\":true}";
    const std::string queued = "{\"type\":\"input.ack\",\"sessionId\":\"s-1\",\"sample\":2,\"ok\":true}";
    s.agent->sendText(writing);
    ASSERT_TRUE(s.channel.waitSendHeld()) << "the first answer is being written";
    s.agent->sendText(queued);
    s.agent->sendText("{\"type\":\"stream.stats\",\"sessionId\":\"s-1\"}");
    s.channel.pushClose(1012);
    ASSERT_TRUE(s.channel.waitUpgrades(2));
    s.channel.holdSends(false);
    const std::size_t offerAt = resumeOnSecondConnection(s, {writing, queued});
    const std::vector<std::string> sent = s.channel.sent();
    const std::size_t first = lastIndexOf(sent, writing);
    const std::size_t second = lastIndexOf(sent, queued);
    EXPECT_GT(first, offerAt);
    EXPECT_GT(second, first) << "in the order they were answered";
    EXPECT_EQ(lastIndexOf(sent, "stream.stats"), sent.size());

    // A loss with the resume refused ends the stream, and what it owed goes with it.
    s.channel.pushClose(1012);
    ASSERT_TRUE(s.channel.waitUpgrades(3));
    const std::string late = "{\"type\":\"input.ack\",\"sessionId\":\"s-1\",\"sample\":3,\"ok\":true}";
    s.agent->sendText(late);
    s.channel.pushText("{\"type\":\"host.capabilities.ack\",\"accepted\":true}");
    for (int i = 0; i < 500 && s.agent->streaming(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(s.agent->streaming());
    EXPECT_EQ(s.agent->owedAnswerCount(), 0u);
    s.agent->stop();
    EXPECT_FALSE(contains(s.channel.sent(), late));
}

// A route that failed with TLS is logged (272 stage 2) and left alone for 600000 ms; the next
// upgrade over it is logged with stage 1.
TEST(HostChannel, AFailedPinnedRouteRestsTenMinutes) {
    ServiceAgent s;
    HostRoute route;
    route.route = u"203.0.113.5";
    std::mutex appliedMutex;
    std::vector<std::u16string> applied;
    s.links.routeToApply = [&](std::uint64_t tick) {
        std::u16string text = hostRouteToApply(route, tick);
        std::lock_guard<std::mutex> lock(appliedMutex);
        applied.push_back(text);
        return text;
    };
    s.links.markRouteFailed = [&](std::uint64_t tick) { markHostRouteFailed(route, tick); };
    s.channel.script(FakeConnection{kWinHttpSecureFailure, 101});
    s.start();
    ASSERT_TRUE(s.channel.waitUpgrades(1)) << "the second attempt goes without the route";
    s.clock.tick += 600000;
    s.channel.pushClose(1000);
    ASSERT_TRUE(s.channel.waitUpgrades(2));
    s.agent->stop();
    {
        std::lock_guard<std::mutex> lock(appliedMutex);
        EXPECT_EQ(applied, (std::vector<std::u16string>{u"203.0.113.5", u"", u"203.0.113.5"}));
    }
    std::lock_guard<std::mutex> lock(s.eventsMutex);
    std::vector<std::pair<std::uint32_t, bool>> routeEvents;
    for (const AgentEvent& e : s.events)
        if (e.action == 272) routeEvents.emplace_back(e.stage, e.ok.value_or(false));
    EXPECT_EQ(routeEvents, (std::vector<std::pair<std::uint32_t, bool>>{{2, false}, {1, true}}));
    EXPECT_EQ(s.failures().front(), "tls_failed");
}

// A stop during the back-off wait ends the wait at its next check: the wait sleeps in slices of
// at most 100 ms, and no slice follows the stop.
TEST(HostChannel, AStopDuringTheBackOffEndsTheWaitWithinOneSlice) {
    std::mutex mutex;
    std::condition_variable changed;
    int permits = 0;
    std::vector<std::uint32_t> slices;
    std::vector<std::u16string> statuses;
    std::atomic<std::uint64_t>* tick = nullptr;
    ServiceAgent s(
        [&](AgentPlatform& platform) {
            platform.sleepMs = [&](std::uint32_t ms) {
                std::unique_lock<std::mutex> lock(mutex);
                slices.push_back(ms);
                changed.notify_all();
                changed.wait(lock, [&] { return permits > 0; });
                --permits;
                *tick += ms;
            };
        },
        [&](const std::u16string& text) {
            std::lock_guard<std::mutex> lock(mutex);
            statuses.push_back(text);
        });
    tick = &s.clock.tick;
    s.channel.script(FakeConnection{0, 403});
    s.start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return !slices.empty(); }));
    }
    auto stopping = std::async(std::launch::async, [&] { s.agent->stop(); });
    for (int i = 0; i < 500 && s.phase() != 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> lock(mutex);
        permits = 1000;
    }
    changed.notify_all();
    ASSERT_EQ(stopping.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(slices, std::vector<std::uint32_t>{100}) << "the slice under way when the stop came, no other";
    EXPECT_EQ(s.channel.attempts(), 1);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), u"연결 중지됨");
}

// The cpuPercent of every heartbeat sent so far that carried resources.
std::vector<std::string> heartbeatCpu(FakeChannel& channel) {
    std::vector<std::string> cpu;
    for (const std::string& m : channel.sent()) {
        if (m.find("\"type\":\"host.heartbeat\"") == std::string::npos) continue;
        const auto at = m.find("\"cpuPercent\":");
        if (at == std::string::npos) continue;
        const auto from = at + 13;
        cpu.push_back(m.substr(from, m.find(',', from) - from));
    }
    return cpu;
}

// Between the regular heartbeats, a change of 5.0 points of CPU since the last heartbeat's
// resources sends one early, but not before 3 s have passed since that heartbeat.
TEST(HostSender, AFivePointResourceChangeSendsAnEarlyHeartbeat) {
    constexpr std::int64_t kBase = 1000000000000;
    std::atomic<std::int64_t> steady{kBase};
    std::atomic<int> cpuTenths{200};
    ServiceAgent s([&](AgentPlatform& platform) {
        platform.steadyNs = [&] { return steady.load(); };
        platform.sampleResources = [&] {
            ResourceSample sample;
            sample.cpuPercent = cpuTenths.load() / 10.0;
            sample.cpuCount = 4;
            sample.memoryUsedBytes = 1000;
            sample.memoryTotalBytes = 4000;
            return std::optional<ResourceSample>(sample);
        };
    });
    s.start();
    ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "host.capabilities\""); }));
    struct Step {
        int cpuTenths;
        std::int64_t atMs;  // since the sender started
        std::vector<std::string> beats;
    };
    const Step steps[] = {
        {200, 10000, {"20.0"}},                  // the regular heartbeat
        {249, 14000, {"20.0"}},                  // 4.9 points
        {250, 16000, {"20.0", "25.0"}},          // 5.0 points
        {350, 18000, {"20.0", "25.0"}},          // 10 points, 2 s after the heartbeat
        {350, 19000, {"20.0", "25.0", "35.0"}},  // 3 s after it
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.atMs);
        // The sample first, then the time: a pass in between sees the new time with the new load.
        cpuTenths = step.cpuTenths;
        steady = kBase + step.atMs * 1000000;
        const std::string probe = "{\"type\":\"probe\",\"n\":" + std::to_string(++n) + "}";
        s.agent->sendText(probe);
        // A heartbeat of a pass goes out before the message that pass took.
        ASSERT_TRUE(s.channel.waitSent([&](const auto& sent) { return contains(sent, probe); }));
        EXPECT_EQ(heartbeatCpu(s.channel), step.beats);
    }
    s.agent->stop();
}

// "host.closing" removes the queued video and goes first; with `wait` the call returns once
// the queue has drained, and after at most 300 ms when the sender cannot send.
TEST(HostSender, TheClosingNoticeDropsQueuedVideoAndWaitsAtMost300Ms) {
    for (const bool senderStuck : {true, false}) {
        SCOPED_TRACE(senderStuck ? "sender stuck" : "sender free");
        ServiceAgent s;
        s.start();
        ASSERT_TRUE(s.channel.waitUpgrades(1));
        ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "host.capabilities\""); }));
        s.channel.holdSends(true);
        s.agent->sendText("{\"type\":\"in-flight\"}");
        for (int i = 0; i < 10; ++i) {
            OutgoingMessage video;
            video.text = false;
            video.payload.assign(64, 0);
            video.payload[0] = 1;
            video.payload[1] = i == 0 ? 1 : 0;
            s.agent->enqueueOutbound(std::move(video));
        }
        // The sender holds "in-flight" in its stuck send; the videos wait behind it.
        auto queued = [&](std::size_t count) {
            for (int i = 0; i < 500 && s.agent->queuedMessages() != count; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return s.agent->queuedMessages() == count;
        };
        ASSERT_TRUE(queued(10));
        auto closing = std::async(std::launch::async, [&] { s.agent->sendClosing("service_stopping", true); });
        if (!senderStuck) {
            ASSERT_TRUE(queued(1)) << "only the notice is left";
            s.channel.holdSends(false);
        }
        ASSERT_EQ(closing.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        if (senderStuck) {
            EXPECT_FALSE(contains(s.channel.sent(), "host.closing")) << "the wait gave up while nothing could be sent";
            s.channel.holdSends(false);
        }
        ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "host.closing"); }));
        s.agent->stop();
        EXPECT_EQ(s.channel.closesDrained(), std::vector<bool>{true}) << "the stop's close drains after the notice";
        int video = 0;
        for (const std::string& m : s.channel.sent()) video += !m.empty() && m[0] == 1;
        EXPECT_EQ(video, 0) << "the queued video was removed";
    }
}

// A stop while the broker still writes: whichever thread closes the socket, the stopping one or
// the channel thread leaving its receive loop at the stop, knows that the notice went out, so
// the close drains what the broker sends instead of ending the connection in a reset, on which
// the broker may lose the notice. The mark of the notice and the socket were taken apart: the
// channel thread could take the socket just after the stopping thread had taken the mark (about
// one stop in forty on a machine with free cores).
TEST(HostSender, AStopWhileTheBrokerWritesDrainsWhicheverThreadCloses) {
    int noticed = 0;
    int drained = 0;
    constexpr int kRuns = 300;
    for (int run = 0; run < kRuns; ++run) {
        ServiceAgent s;
        s.start();
        if (!s.channel.waitUpgrades(1)) break;
        s.channel.pushText("{\"type\":\"host.capabilities.ack\",\"accepted\":true,\"closingProtocol\":\"host-closing-v1\"}");
        ASSERT_TRUE(testing::eventually([&] { return s.agent->closingAccepted(); })) << "run " << run;
        s.channel.flood("{\"type\":\"test.padding\"}");
        s.agent->stop();
        noticed += contains(s.channel.sent(), "host.closing") ? 1 : 0;
        drained += s.channel.closesDrained() == std::vector<bool>{true} ? 1 : 0;
    }
    EXPECT_EQ(noticed, kRuns);
    EXPECT_EQ(drained, kRuns) << "the closes after the notice that drained";
}

TEST(WebSocketSend, FragmentsKeepUtf8SequencesWhole) {
    FakeChannel channel;
    HostChannelAccess access = channel.access();
    std::uint32_t error = 0;
    ChannelHandle socket = access.completeUpgrade(nullptr, error);
    std::string text(20000, 'a');
    text[8191] = static_cast<char>(0xED);  // a three-byte sequence across the 8192 boundary
    text[8192] = static_cast<char>(0x95);
    text[8193] = static_cast<char>(0x9C);
    ASSERT_EQ(sendWebSocketMessage(access, socket, true, reinterpret_cast<const std::uint8_t*>(text.data()),
                                   text.size()),
              0u);
    const auto types = channel.sentFrameTypes();
    ASSERT_EQ(types.size(), 3u);
    EXPECT_EQ(types[0], kWebSocketUtf8Fragment);
    EXPECT_EQ(types[2], kWebSocketUtf8Message);
    ASSERT_EQ(channel.sent().size(), 1u);
    EXPECT_EQ(channel.sent()[0], text);
    EXPECT_EQ(sendWebSocketMessage(access, nullptr, true, nullptr, 0), kErrorInvalidHandle);
    EXPECT_EQ(trimSpacesAndTabs(" \t a b\t "), "a b");
    EXPECT_EQ(trimSpacesAndTabs(" \t"), "");
}

}  // namespace
}  // namespace host

namespace host {
namespace {

using testing::FakeChannel;

TEST(SendQueueStall, FullControlQueueClosesTheChannelAndIsReportedOnce) {
    ServiceAgentForStall s;
    ASSERT_TRUE(s.channel.waitUpgrades(1));
    ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "host.capabilities\""); }));
    s.channel.holdSends(true);
    // The sender holds one message in flight; 1024 more fill the control part.
    for (int i = 0; i < 1026; ++i) s.agent->sendText("{\"type\":\"filler\"}");
    ASSERT_TRUE(s.waitFailures(1));
    EXPECT_EQ(s.failures()[0], "send_failed") << "a stall is recorded as a failed send";
    EXPECT_EQ(s.statusCount(u"서버 전송이 멈췄습니다 · 연결을 다시 설정합니다."), 1);
    s.channel.holdSends(false);
    ASSERT_TRUE(s.channel.waitUpgrades(2));
    ASSERT_TRUE(s.channel.waitSent([](const auto& sent) {
        int n = 0;
        for (const auto& m : sent) n += m.find("host.capabilities\"") != std::string::npos;
        return n >= 2;
    })) << "the second connection's queue is open";
    // A second stall within 10 s closes again but logs no second record.
    s.channel.holdSends(true);
    for (int i = 0; i < 1026; ++i) s.agent->sendText("{\"type\":\"filler\"}");
    ASSERT_TRUE(s.waitFailures(2));
    s.channel.holdSends(false);
    s.agent->stop();
    std::lock_guard<std::mutex> lock(s.eventsMutex);
    int stalls = 0;
    for (const AgentEvent& e : s.events) {
        if (e.action == 241 && e.stage == 5) ++stalls;
    }
    EXPECT_EQ(stalls, 1);
}

// The stalled connection's close may be overtaken by the reconnect it causes: the new
// connection's queue stays open, so what is sent next reaches the broker.
TEST(SendQueueStall, AReconnectThatOvertakesTheStallsCloseKeepsTheNewQueue) {
    ServiceAgentForStall s;
    ASSERT_TRUE(s.channel.waitUpgrades(1));
    ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "host.capabilities\""); }));
    s.channel.holdSends(true);
    s.channel.lagNextClose();
    for (int i = 0; i < 1026; ++i) s.agent->sendText("{\"type\":\"filler\"}");
    ASSERT_TRUE(s.waitFailures(1));
    ASSERT_EQ(s.channel.upgrades(), 2) << "the reconnect came before the stall's close returned";
    s.channel.holdSends(false);
    s.agent->sendText("{\"type\":\"after\"}");
    EXPECT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "\"after\""); }));
    s.agent->stop();
}

TEST(SendQueueSkip, DroppedVideoIsReportedWithANoticeAndAThrottledKeyFrameRequest) {
    ServiceAgentForStall s;
    ASSERT_TRUE(s.channel.waitUpgrades(1));
    ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "host.capabilities\""); }));
    s.channel.holdSends(true);
    auto video = [] {
        OutgoingMessage m;
        m.text = false;
        m.payload.assign(64, 0);
        m.payload[0] = 1;
        m.payload[1] = 2;  // recovery marker: never leaves the host
        return m;
    };
    for (int i = 0; i < 40; ++i) s.agent->enqueueOutbound(video());
    EXPECT_EQ(s.statusCount(u"서버 전송이 밀려 영상 프레임을 건너뜁니다."), 1);
    EXPECT_EQ(s.bridge.keyframes, 1) << "at most one request per 500 ms";
    s.channel.holdSends(false);
    s.agent->sendText("{\"type\":\"last\"}");
    ASSERT_TRUE(s.channel.waitSent([](const auto& sent) { return contains(sent, "\"last\""); }));
    for (const std::string& m : s.channel.sent()) {
        if (!m.empty() && m[0] == 1) {
            EXPECT_EQ(m[1] & 2, 0);
        }
    }
    s.agent->stop();
    std::lock_guard<std::mutex> lock(s.eventsMutex);
    ASSERT_FALSE(s.events.empty());
    EXPECT_EQ(s.events[0].action, 240u);
    EXPECT_EQ(s.events[0].stage, 1u);
}

// A bridge whose capabilities text the test chooses.
class CapabilitiesBridge : public AgentBridge {
public:
    explicit CapabilitiesBridge(std::string text) : text_(std::move(text)) {}
    std::string capabilities() override { return text_; }

private:
    std::string text_;
};

TEST(StartupMilestones, BrokerAtTheFirstUpgradeReadyAtTheFirstStreamingCapabilities) {
    struct Case {
        const char* name;
        const char* capabilities;
        bool ready;
    };
    const Case cases[] = {
        {"streaming", "{\"streaming\":true,\"probe\":1}", true},
        {"not streaming", "{\"streaming\":false}", false},
        {"streaming as text", "{\"streaming\":\"true\"}", false},
        {"no streaming member", "{\"probe\":1}", false},
        {"not JSON", "{\"streaming\":tru", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeChannel channel;
        FakeBrokerStatus broker;
        ManualClock clock;
        CapabilitiesBridge bridge(c.capabilities);
        AgentBrokerLinks links = broker.links();
        StartupTimeline timeline(clock.tick.load() - 250000);
        AgentPlatform platform = clock.platform(channel);
        platform.startupTimeline = &timeline;
        platform.startupTickMs = [&clock] { return clock.tick.load(); };
        Agent agent(nullptr, &bridge, nullptr, &links, platform);
        AgentCredentials credentials;
        credentials.origin = u"https://broker.test";
        credentials.token = kToken;
        agent.start(credentials);
        auto capabilitiesSent = [](std::size_t count) {
            return [count](const std::vector<std::string>& sent) {
                std::size_t n = 0;
                for (const auto& text : sent) n += text.find("\"type\":\"host.capabilities\"") != std::string::npos;
                return n >= count;
            };
        };
        ASSERT_TRUE(channel.waitSent(capabilitiesSent(1)));
        const std::int64_t brokerMs = timeline.elapsed(StartupTimeline::brokerMs);
        EXPECT_GE(brokerMs, 250000);
        std::int64_t readyMs = -1;
        for (int i = 0; i < 500 && c.ready && readyMs < 0; ++i) {
            readyMs = timeline.elapsed(StartupTimeline::readyMs);
            if (readyMs < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(readyMs >= brokerMs, c.ready);

        // A later connection, announcing the same capabilities again, leaves both as they are.
        channel.pushClose(1000);
        ASSERT_TRUE(channel.waitSent(capabilitiesSent(2)));
        agent.stop();
        EXPECT_GT(clock.tick.load() - timeline.start, static_cast<std::uint64_t>(brokerMs)) << "the clock moved on";
        EXPECT_EQ(timeline.elapsed(StartupTimeline::brokerMs), brokerMs);
        EXPECT_EQ(timeline.elapsed(StartupTimeline::readyMs), readyMs);
        EXPECT_EQ(timeline.elapsed(StartupTimeline::configMs), -1);
    }
}

}  // namespace
}  // namespace host
