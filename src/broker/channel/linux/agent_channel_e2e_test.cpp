// The service agent against the loopback test broker's channel endpoint, over the real
// WebSocket client of the Linux build.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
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

    TestBroker(const std::string& script, const std::string& ack, double lifetime,
               const std::vector<std::string>& more = {}) {
        // The tool appends: a name left by an earlier run (same pid) must not lend it old lines.
        path = std::filesystem::temp_directory_path() / ("channel-" + std::to_string(getpid()) + "-" +
                                                         std::to_string(std::random_device{}()) + ".jsonl");
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
        std::vector<std::string> arguments{"--log", path.string(), "--script", script, "--ack", ack,
                                           "--lifetime", std::to_string(lifetime)};
        arguments.insert(arguments.end(), more.begin(), more.end());
        process = std::make_unique<testing::LoopbackBroker>("test_broker_channel.py", arguments);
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

TEST(HostChannelE2e, AResetAfterTheCloseKeepsItsCode) {
    TestBroker broker(testing::kCloseThenResetScript, "{}", 30);
    ASSERT_NE(broker.port, 0);
    testing::checkResetAfterTheCloseKeepsItsCode(broker, broker.port);
}

TEST(HostChannelE2e, OversizedTextsAreDroppedAndTheChannelGoesOn) {
    TestBroker broker(testing::kOversizedScript, testing::kOversizedAck, 30);
    ASSERT_NE(broker.port, 0);
    Host host(broker.port);
    testing::checkOversizedTextsAreDropped(broker, host);
}

// Every relay's WebSocket is opened with the host channel's client and time-outs of its own.
TEST(HostChannelE2e, AnIdleWebSocketOutlivesItsTimeouts) {
    TestBroker broker(testing::kIdleScript, "{}", 30);
    ASSERT_NE(broker.port, 0);
    testing::checkAnIdleWebSocketOutlivesItsTimeouts(linuxHostChannelAccess(), broker, broker.port);
}

TEST(HostChannelE2e, ACloseEndsAReceiveWaitingOnAnotherThread) {
    TestBroker broker(testing::kSilentScript, "{}", 90);
    ASSERT_NE(broker.port, 0);
    testing::checkACloseEndsAReceiveWaitingOnAnotherThread(linuxHostChannelAccess(), broker, broker.port);
}

// A resize answered while the broker restarts (1012 30 ms after the client's resize) reaches the
// client after the resume.
TEST(HostChannelE2e, AResizeAnsweredWhileTheChannelIsDownArrivesAfterTheResume) {
    TestBroker broker(testing::kCloseAfterResizeScript, testing::kResumeAck, 40, {"--answer-resume"});
    ASSERT_NE(broker.port, 0);
    testing::checkAResizeAnsweredWhileDownArrivesAfterTheResume(broker, broker.port);
}

// A broker restart's close while media is being sent, again and again: every loss holds the
// stream and every next connection offers it again, whichever of the host's threads sees the
// loss first.
TEST(HostChannelE2e, EveryCloseWhileMediaIsSentIsResumed) {
    TestBroker broker(testing::kCloseDuringMediaScript, testing::kResumeAck, 150, {"--answer-resume", "--quiet"});
    ASSERT_NE(broker.port, 0);
    testing::checkEveryCloseDuringMediaIsResumed(broker, broker.port, 20);
}

// The session worker's part of a paced stream: it answers every sampled input at once (as an
// injected one), and sends video at 30 frames a second, about 2 Mbit/s (the rate controller's
// floor) with a key frame every 2 s and whenever the agent asks for one.
class PacedSession : public AgentBridge {
public:
    std::atomic<Agent*> agent{nullptr};
    std::atomic<bool> keyWanted{false};
    void forwardToWorker(const Json& message) override {
        Agent* a = agent.load();
        if (a == nullptr || jsonString(&jsonMember(&message, "type")) != "input") return;
        const double sample = jsonNumber(&jsonMember(&message, "sample"), 0);
        const double received = jsonNumber(&jsonMember(&message, "latencyReceivedUs"), 0);
        const std::string at = std::to_string(static_cast<std::uint64_t>(received));
        a->sendText("{\"type\":\"worker.input.latency\",\"sessionId\":\"pace-e2e-1\",\"sample\":" +
                    std::to_string(static_cast<std::uint64_t>(sample)) + ",\"ok\":true,\"receivedUs\":" + at +
                    ",\"injectedUs\":" + at + "}");
    }
    void requestKeyframe() override { keyWanted = true; }
    std::string capabilities() override { return "{\"streaming\":true}"; }
};

// A link slower than the lowest bitrate (the broker reads 1 Mbit/s through a small window): the
// channel's kernel buffer holds little, the queue's budget drops video to what fits, and the
// input acknowledgements, queued behind the video, reach the broker within about a second
// (median under 1.5 s, nine in ten under 2.5 s; left to the kernel's buffer they wait 5 to 12 s,
// and without the budget 3 to 4.5 s).
TEST(HostChannelE2e, OnALinkSlowerThanTheStreamAnswersStayWithinASecond) {
    const std::string script =
        "[{\"once\": {\"sendJson\": {\"type\": \"session.start\", \"sessionId\": \"pace-e2e-1\","
        " \"inputLatencyProtocol\": \"input-latency-v1\", \"bitrateMode\": \"auto\"}}},"
        " {\"once\": {\"sleep\": 4}},"
        " {\"once\": {\"inputs\": {\"sessionId\": \"pace-e2e-1\", \"count\": 40, \"interval\": 0.25}}}]";
    TestBroker broker(script, "{}", 60, {"--read-rate", "125000", "--quiet"});
    ASSERT_NE(broker.port, 0);
    auto streams = std::make_shared<testing::CountedStreams>();
    PacedSession session;
    Host host(broker.port, false, nullptr, streams, &session);
    session.agent = host.agent.get();
    std::atomic<bool> done{false};
    std::thread media([&] {
        std::uint64_t frame = 0;
        while (!done.load()) {
            if (host.agent->streaming()) {
                const bool key = session.keyWanted.exchange(false) || frame % 60 == 0;
                OutgoingMessage video;
                video.text = false;
                video.payload.assign(key ? 40000 : 8300, 0x5A);
                video.payload[0] = 1;
                video.payload[1] = key ? 1 : 0;
                const std::uint64_t pts = frame * 33333;
                for (int i = 0; i < 8; ++i) video.payload[4 + i] = static_cast<std::uint8_t>(pts >> (8 * i));
                ++frame;
                host.agent->enqueueOutbound(std::move(video));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(33));
        }
    });
    // The last input goes out about 14 s after the start; what is still owed after 10 s more is lost.
    broker.waitFor("\\\"type\\\":\\\"input\\\",\\\"sessionId\\\":\\\"pace-e2e-1\\\",\\\"event\\\":\\\"move\\\","
                   "\\\"x\\\":0.5,\\\"y\\\":0.5,\\\"sample\\\":40}",
                   1, 40);
    broker.waitFor("\"type\": \"input.ack\"", 40, 10);
    done = true;
    media.join();

    std::map<std::uint64_t, double> sentAt;
    std::vector<double> latencies;
    for (const std::string& line : broker.lines()) {
        Json event;
        try {
            event = parseControlJson(line);
        } catch (...) {
            continue;
        }
        const std::string kind = jsonString(&jsonMember(&event, "event"));
        Json text;
        try {
            text = parseControlJson(jsonString(&jsonMember(&event, "text")));
        } catch (...) {
            continue;
        }
        const std::string type = jsonString(&jsonMember(&text, "type"));
        const auto sample = static_cast<std::uint64_t>(jsonNumber(&jsonMember(&text, "sample"), 0));
        const double time = jsonNumber(&jsonMember(&event, "time"), 0);
        if (kind == "sent" && type == "input") sentAt[sample] = time;
        if (kind == "received" && type == "input.ack" && sentAt.count(sample)) latencies.push_back(time - sentAt[sample]);
    }
    ASSERT_EQ(sentAt.size(), 40u);
    ASSERT_GE(latencies.size(), 30u) << "most inputs were acknowledged";
    std::sort(latencies.begin(), latencies.end());
    const double median = latencies[latencies.size() / 2];
    const double slowest = latencies.back();
    std::cout << "input.ack over a 1 Mbit/s link: " << latencies.size() << " of 40, median " << median << " s, p90 "
              << latencies[latencies.size() * 9 / 10] << " s, slowest " << slowest << " s\n";
    EXPECT_LT(median, 1.5);
    EXPECT_LT(latencies[latencies.size() * 9 / 10], 2.5);
    EXPECT_EQ(streams->ends.load(), 0) << "the slow link ended no stream";
}

// The whole test broker over HTTPS, its channel steps from standard input; its CA is trusted
// through SSL_CERT_FILE while the object lives.
struct TlsTestBroker {
    std::filesystem::path folder;
    std::filesystem::path log;
    std::unique_ptr<testing::LoopbackBroker> process;

    TlsTestBroker() {
        folder = std::filesystem::temp_directory_path() /
                 ("channel-tls-" + std::to_string(getpid()) + "-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(folder);
        log = folder / "channel.jsonl";
        const std::filesystem::path ca = folder / "ca.pem";
        process = std::make_unique<testing::LoopbackBroker>(
            "test_broker.py", std::vector<std::string>{"--ca-file", ca.string(), "--channel-log", log.string(),
                                                       "--channel-stdin", "--lifetime", "90"});
        ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    }
    ~TlsTestBroker() {
        ::unsetenv("SSL_CERT_FILE");
        process.reset();
        std::error_code ignored;
        if (!std::getenv("KEEP_CHANNEL_LOG")) std::filesystem::remove_all(folder, ignored);
    }
    std::vector<Json> waitFor(const std::function<bool(const Json&)>& match, std::size_t count) const {
        return process->waitForEvents(log, match, count);
    }
};

bool isEvent(const Json& e, const char* name) { return jsonString(&jsonMember(&e, "event")) == name; }
double eventTime(const Json& e) { return jsonNumber(&jsonMember(&e, "time"), 0); }

// A broker that restarts sends a close with 1012 and ends TCP without TLS's closing alert. The
// close is still a close with its code: the fast retry follows it, armed afresh once 15 s have
// passed since the last arming, and the normal delay follows a second restart within 15 s (the
// upgrade in between ended the first sequence). The host's tick is moved on instead of waiting.
TEST(HostChannelE2e, ABrokerRestartOverTlsKeepsItsCloseCodeAndArmsTheFastRetry) {
    TlsTestBroker broker;
    ASSERT_NE(broker.process->port(), 0);
    testing::ChannelWatch watch;
    std::atomic<std::uint64_t> skippedMs{0};
    Host host(broker.process->port(), true, [&](AgentPlatform& platform) {
        watch.wrap(platform);
        platform.tickMs = [tick = platform.tickMs, &skippedMs] { return tick() + skippedMs.load(); };
    });
    watch.agent = host.agent.get();
    const auto acknowledged = [&broker](std::size_t count) {
        return broker.waitFor(
            [](const Json& e) {
                return isEvent(e, "sent") && jsonString(&jsonMember(&e, "text")).find("host.capabilities.ack") !=
                                                 std::string::npos;
            },
            count);
    };
    ASSERT_EQ(acknowledged(1).size(), 1u) << "the first connection is online";

    struct Case {
        const char* what;
        std::uint64_t skipMs;
        std::uint32_t lowMs;
        std::uint32_t highMs;
    };
    const Case cases[] = {
        {"the first restart: the fast sequence's first step", 0, 200, 300},
        {"16 s after that arming: armed afresh", 16000, 200, 300},
        {"within 15 s of the last arming: the normal delay", 0, 2000, 2000},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        skippedMs += c.skipMs;
        broker.process->command("{\"close\": 1012}");
        ASSERT_EQ(acknowledged(i + 2).size(), i + 2) << "reconnected and online again";

        testing::ChannelWatch::Ending ending;
        testing::ChannelWatch::Clock::time_point next;
        std::uint32_t delayMs = 0;
        {
            std::lock_guard<std::mutex> lock(watch.mutex);
            ASSERT_EQ(watch.endings.size(), i + 1);
            ASSERT_EQ(watch.attempts.size(), i + 2) << "no attempt failed";
            ending = watch.endings[i];
            next = watch.attempts[i + 1];
            delayMs = watch.delaysMs[i + 1];
        }
        EXPECT_EQ(ending.error, 0u) << "the receive reports the close, not a connection error";
        EXPECT_EQ(ending.type, kWebSocketClose);
        EXPECT_GE(delayMs, c.lowMs) << "the delay the host chose";
        EXPECT_LE(delayMs, c.highMs) << "the delay the host chose";
        // The host's own pause between the close and its next attempt: at least the delay, and
        // for the fast sequence short of the normal delay. A loaded machine only lengthens it,
        // and by far less than the 1.7 s between the classes.
        const auto pausedMs = std::chrono::duration_cast<std::chrono::milliseconds>(next - ending.at).count();
        EXPECT_GE(pausedMs, static_cast<long long>(c.lowMs) - 2);
        if (c.highMs < 2000) {
            EXPECT_LT(pausedMs, 2000);
        }
        // The broker's view: from its close to the next handshake, at least the delay.
        const auto closes = broker.waitFor([](const Json& e) { return isEvent(e, "sent") && !jsonMember(&e, "close").isNull(); }, i + 1);
        const auto handshakes = broker.waitFor([](const Json& e) { return isEvent(e, "handshake"); }, i + 2);
        ASSERT_EQ(closes.size(), i + 1);
        ASSERT_EQ(handshakes.size(), i + 2);
        EXPECT_GE(eventTime(handshakes[i + 1]) - eventTime(closes[i]), c.lowMs / 1000.0 - 0.01);
    }

    std::lock_guard<std::mutex> lock(watch.mutex);
    bool logged = false;
    for (const AgentEvent& e : watch.events) {
        if (e.action != 241) continue;
        logged = true;
        EXPECT_EQ(e.stage, 1u) << "transport_closed";
        EXPECT_EQ(e.error.value_or(99), 0u);
        EXPECT_EQ(e.cause.value_or(0), 1012u) << "the close code is the logged cause";
    }
    EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace host
