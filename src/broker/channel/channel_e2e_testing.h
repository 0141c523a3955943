// What the channel end-to-end tests share on both builds: reading the test broker's event log
// and a service agent pointed at the broker's loopback port.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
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
#include "stream/session/stream_side.h"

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
// `adjust` changes its platform before it is made, `streams` (when given) is its stream side.
struct ChannelTestHost {
    FakeBrokerStatus broker;
    AgentBrokerLinks links = broker.links();
    AgentBridge bridge;
    std::unique_ptr<Agent> agent;

    // `session` (when given) stands in for the service's session bridge.
    explicit ChannelTestHost(std::uint16_t port, bool secure = false,
                             const std::function<void(AgentPlatform&)>& adjust = nullptr,
                             std::shared_ptr<StreamSide> streams = nullptr, AgentBridge* session = nullptr) {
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
        agent = std::make_unique<Agent>(nullptr, session ? session : &bridge, nullptr, &links, platform);
        if (streams) agent->setStreamSide(std::move(streams));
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

// What the host's channel did, seen from around its WebSocket client: each receive that ended a
// connection (its error and buffer type) and when, when each attempt began with the delay it
// waited before (once `agent` is set), and the event log.
struct ChannelWatch {
    using Clock = std::chrono::steady_clock;
    struct Ending {
        std::uint32_t error = 0;
        std::uint32_t type = 0;
        Clock::time_point at;
    };
    std::mutex mutex;
    std::vector<Ending> endings;
    std::vector<Clock::time_point> attempts;
    std::vector<std::uint32_t> delaysMs;  // the agent's chosen delay before each attempt; 0 unknown
    std::vector<AgentEvent> events;
    std::atomic<Agent*> agent{nullptr};

    void wrap(AgentPlatform& platform) {
        auto receive = platform.channel.receive;
        platform.channel.receive = [this, receive](const ChannelHandle& socket, std::uint8_t* buffer,
                                                   std::uint32_t size, std::uint32_t& read, std::uint32_t& type) {
            const std::uint32_t error = receive(socket, buffer, size, read, type);
            if (error != 0 || type == kWebSocketClose) {
                std::lock_guard<std::mutex> lock(mutex);
                endings.push_back({error, error == 0 ? type : 0, Clock::now()});
            }
            return error;
        };
        auto openSession = platform.channel.openSession;
        platform.channel.openSession = [this, openSession](std::u16string_view userAgent,
                                                           const ChannelTimeouts& timeouts, std::uint32_t& error) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                attempts.push_back(Clock::now());
                const Agent* a = agent.load();
                delaysMs.push_back(a ? a->lastDelayMs() : 0);
            }
            return openSession(userAgent, timeouts, error);
        };
        platform.hostAction = [this](const AgentEvent& e) {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(e);
        };
    }
};

// A broker started with kCloseThenResetScript sends 1012 on each connection and, once the host
// has answered it, resets the connection instead of ending it. The close still arms the fast
// retry.
inline constexpr const char* kCloseThenResetScript = "[{\"closeThenReset\": 1012}]";
inline void checkResetAfterTheCloseKeepsItsCode(const ChannelLog& broker, std::uint16_t port) {
    ChannelWatch watch;
    ChannelTestHost host(port, false, [&watch](AgentPlatform& platform) { watch.wrap(platform); });
    watch.agent = host.agent.get();
    const auto closed = broker.waitFor("\"close\": 1012, \"reset\": true", 1, 20);
    ASSERT_GE(closed.size(), 1u);
    const auto handshakes = broker.waitFor("\"event\": \"handshake\", \"ok\": true", 2, 10);
    ASSERT_GE(handshakes.size(), 2u) << "reconnected";
    EXPECT_GE(channelEventTime(handshakes[1]) - channelEventTime(closed[0]), 0.19) << "the broker's view";
    std::lock_guard<std::mutex> lock(watch.mutex);
    ASSERT_GE(watch.endings.size(), 1u);
    ASSERT_GE(watch.attempts.size(), 2u);
    EXPECT_EQ(watch.endings[0].error, 0u) << "the receive reports the close, not a connection error";
    EXPECT_EQ(watch.endings[0].type, kWebSocketClose);
    // The delay the host chose, and its own pause from the close to its next attempt: at least
    // that delay, and short of the normal 2000 ms (a loaded machine only lengthens the pause,
    // by far less than the 1.7 s between the two).
    EXPECT_GE(watch.delaysMs[1], 200u);
    EXPECT_LE(watch.delaysMs[1], 300u) << "the fast retry's first step, not the normal delay";
    const auto pausedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(watch.attempts[1] - watch.endings[0].at).count();
    EXPECT_GE(pausedMs, 198);
    EXPECT_LT(pausedMs, 2000);
}

// A broker started with kCloseDuringMediaScript and --answer-resume, acknowledging with
// kResumeAck: it starts a stream on its first connection and, on every connection, closes with
// 1012 once media has been arriving for a while. The host's stream goes on sending media (a
// thread queues video frames while the agent streams), so each close meets media being sent;
// every loss must hold the stream, and every next connection offer it again.
inline constexpr const char* kResumeSession = "resume-e2e-1";
inline constexpr const char* kCloseDuringMediaScript =
    "[{\"once\": {\"sendJson\": {\"type\": \"session.start\", \"sessionId\": \"resume-e2e-1\"}}},"
    " {\"waitBinary\": 30}, {\"close\": 1012}]";
inline constexpr const char* kResumeAck = "{\"hostResumeProtocol\": \"host-resume-v1\"}";

// A stream side that only counts its starts and ends.
class CountedStreams : public StreamSide {
public:
    bool available() const override { return true; }
    void start(const Json&) override { ++starts; }
    void end() override {
        if (starts.load() > 0) ++ends;  // the agent's start ends a stream that never was
    }
    std::atomic<int> starts{0};
    std::atomic<int> ends{0};
};

inline void checkEveryCloseDuringMediaIsResumed(const ChannelLog& broker, std::uint16_t port, std::size_t closes) {
    auto streams = std::make_shared<CountedStreams>();
    // Each attempt moves the host's tick on by 16 s, so that every close arms the fast retry
    // afresh (a hold lasts one attempt: the broker takes each resume back).
    auto skippedMs = std::make_shared<std::atomic<std::uint64_t>>(0);
    ChannelTestHost host(
        port, false,
        [skippedMs](AgentPlatform& platform) {
            platform.tickMs = [tick = platform.tickMs, skippedMs] { return tick() + skippedMs->load(); };
            platform.channel.openSession = [open = platform.channel.openSession, skippedMs](
                                               std::u16string_view userAgent, const ChannelTimeouts& timeouts,
                                               std::uint32_t& error) {
                *skippedMs += 16000;
                return open(userAgent, timeouts, error);
            };
        },
        streams);
    std::atomic<bool> done{false};
    std::thread media([&] {
        std::uint32_t frame = 0;
        while (!done.load()) {
            if (host.agent->streaming()) {
                OutgoingMessage video;
                video.text = false;
                video.payload.assign(32768, 0x5A);
                video.payload[0] = 1;
                video.payload[1] = frame % 30 == 0 ? 1 : 0;
                for (int i = 0; i < 8; ++i) video.payload[4 + i] = static_cast<std::uint8_t>(frame >> (8 * (i % 4)));
                ++frame;
                host.agent->enqueueOutbound(std::move(video));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto offers = broker.waitFor("\"type\": \"host.session.resume\"", closes + 1, static_cast<int>(20 + 3 * closes));
    done = true;
    media.join();
    ASSERT_EQ(offers.size(), closes + 1) << "a resume offer on every connection";
    EXPECT_GE(broker.waitFor("\"close\": 1012", closes, 1).size(), closes);
    for (std::size_t i = 1; i < offers.size(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i + 1));
        EXPECT_NE(offers[i].find("\\\"sessions\\\":[\\\"resume-e2e-1\\\"]"), std::string::npos) << offers[i];
    }
    EXPECT_EQ(streams->starts.load(), 1);
    EXPECT_EQ(streams->ends.load(), 0) << "no loss ended the stream";
    EXPECT_TRUE(host.agent->streaming());
}

// A broker started with kCloseAfterResizeScript, --answer-resume and kResumeAck starts a stream,
// sends a client's "stream.resize" and closes with 1012 30 ms later. The stand-in worker answers
// the resize once the channel is down, as a resize that takes longer than the broker's close does:
// the answer reaches the broker on the next connection, once, after the host offered the stream
// back, and the stream is still the one that started.
inline constexpr const char* kResizeSession = "resize-e2e-1";
inline constexpr const char* kResizeId = "3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b";
inline constexpr const char* kCloseAfterResizeScript =
    "[{\"once\": {\"sendJson\": {\"type\": \"session.start\", \"sessionId\": \"resize-e2e-1\"}}},"
    " {\"once\": {\"sleep\": 0.3}},"
    " {\"once\": {\"sendJson\": {\"type\": \"stream.resize\", \"sessionId\": \"resize-e2e-1\","
    " \"resizeId\": \"3f2b8c1e-5d4a-4e6f-9a7b-0c1d2e3f4a5b\", \"width\": 1280, \"height\": 720}}},"
    " {\"once\": {\"sleep\": 0.03}}, {\"once\": {\"close\": 1012}}]";

// The session worker's part of a resize: its answer, made on a thread of its own once the
// channel is down (or after 5 s).
class ResizeAnsweringSession : public AgentBridge {
public:
    std::atomic<Agent*> agent{nullptr};
    std::atomic<bool> answeredWhileDown{false};
    std::thread answering;
    ~ResizeAnsweringSession() override {
        if (answering.joinable()) answering.join();
    }
    void forwardToWorker(const Json& message) override {
        if (jsonString(&jsonMember(&message, "type")) != "stream.resize" || answering.joinable()) return;
        const std::string resizeId = jsonString(&jsonMember(&message, "resizeId"));
        answering = std::thread([this, resizeId] {
            Agent* a = agent.load();
            if (a == nullptr) return;
            for (int i = 0; i < 5000 && a->hasHostChannel(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            answeredWhileDown = !a->hasHostChannel();
            a->sendText(std::string("{\"type\":\"stream.info\",\"sessionId\":\"") + kResizeSession +
                        "\",\"resizeId\":\"" + resizeId + "\",\"epoch\":2,\"width\":1280,\"height\":720}");
        });
    }
    std::string capabilities() override { return "{\"streaming\":true}"; }
};

inline void checkAResizeAnsweredWhileDownArrivesAfterTheResume(const ChannelLog& broker, std::uint16_t port) {
    auto streams = std::make_shared<CountedStreams>();
    ResizeAnsweringSession session;
    ChannelTestHost host(port, false, nullptr, streams, &session);
    session.agent = host.agent.get();
    const std::string answer = std::string("\\\"type\\\":\\\"stream.info\\\",\\\"sessionId\\\":\\\"") +
                               kResizeSession + "\\\",\\\"resizeId\\\":\\\"" + kResizeId + "\\\"";
    const auto answers = broker.waitFor(answer, 1, 15);
    ASSERT_EQ(answers.size(), 1u) << "the resize's answer reached the broker";
    EXPECT_TRUE(session.answeredWhileDown.load()) << "answered while the channel was down";
    const std::vector<std::string> lines = broker.lines();
    std::size_t secondHandshake = lines.size(), offer = lines.size(), answerAt = lines.size();
    int handshakes = 0, answerCount = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.find("\"event\": \"handshake\", \"ok\": true") != std::string::npos && ++handshakes == 2) secondHandshake = i;
        if (handshakes >= 2 && offer == lines.size() && l.find("\"event\": \"received\"") != std::string::npos &&
            l.find("\\\"sessions\\\":[\\\"resize-e2e-1\\\"]") != std::string::npos)
            offer = i;
        if (l.find("\"event\": \"received\"") != std::string::npos && l.find(answer) != std::string::npos) {
            ++answerCount;
            if (answerAt == lines.size()) answerAt = i;
        }
    }
    ASSERT_LT(secondHandshake, lines.size()) << "reconnected";
    ASSERT_LT(offer, lines.size()) << "the held stream was offered on the next connection";
    EXPECT_GT(answerAt, offer) << "the answer left after the host offered the stream back";
    EXPECT_EQ(answerCount, 1) << "the answer arrived once";
    EXPECT_EQ(streams->ends.load(), 0) << "the stream was held, not ended";
}

// A broker started with kOversizedScript and kOversizedAck: 65 536 bytes are taken; texts of
// 65 537 and 70 000 bytes (a client's input text, relayed) are read to their ends and dropped
// without an answer, and the ping after them is answered on the same connection.
// The ping's quotes are \u0022 escapes: Windows reads a backslash before a quote on a command
// line as an escape, and the Wine test passes the script on one.
inline constexpr const char* kOversizedScript =
    "[{\"sendPadded\": 65536}, {\"sendPadded\": 65537}, {\"sendPadded\": 70000},"
    " {\"send\": \"{\\u0022type\\u0022:\\u0022ping\\u0022,\\u0022id\\u0022:\\u0022after\\u0022}\"}]";
inline constexpr const char* kOversizedAck = "{\"closingProtocol\": \"host-closing-v1\"}";
inline void checkOversizedTextsAreDropped(const ChannelLog& broker, ChannelTestHost& host) {
    ASSERT_EQ(broker.waitFor("\"bytes\": 70000", 1, 20).size(), 1u) << "the broker sent the texts";
    EXPECT_EQ(broker.waitFor("\\\"type\\\":\\\"pong\\\",\\\"id\\\":\\\"after\\\"", 1, 20).size(), 1u)
        << "the ping after them is answered";
    EXPECT_EQ(host.agent->droppedControlMessages(), 2u);
    auto count = [&broker](const std::string& part) {
        std::size_t n = 0;
        for (const auto& line : broker.lines()) n += line.find(part) != std::string::npos;
        return n;
    };
    EXPECT_EQ(count("host.closing"), 0u);
    EXPECT_EQ(count("\"event\": \"closed\""), 0u);
    EXPECT_EQ(count("\"event\": \"handshake\", \"ok\": true"), 1u) << "one connection";
    std::lock_guard<std::mutex> lock(host.broker.mutex);
    EXPECT_TRUE(host.broker.failures.empty());
}

// A broker started with kIdleScript stays silent for 4 s after its acknowledgement, then sends one
// text. A WebSocket opened through `access` with receive and send time-outs of 1000 ms, as every
// relay opens its own with longer ones, waits through that silence for the text, and the send
// after it (a relay's first in a while) reaches the broker: the receive time-out bounds the
// handshake and the send time-out a send in progress, and neither ends a connection that is idle.
inline constexpr const char* kIdleScript = "[{\"sleep\": 4}, {\"sendJson\": {\"type\": \"test.after\"}}]";
// A WebSocket to the broker's channel endpoint, opened with the host channel's client and the
// given time-outs, closed with closeHandle when it goes.
struct TestChannelSocket {
    const HostChannelAccess& access;
    ChannelHandle session, link, request, socket;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(16384);

    TestChannelSocket(const HostChannelAccess& a, std::uint16_t port, const ChannelTimeouts& timeouts) : access(a) {
        std::uint32_t error = 0;
        session = access.openSession(u"ZorvaneHost/socket-test", timeouts, error);
        if (!session) ADD_FAILURE() << "session " << error;
        if (session) link = access.connect(session, u"127.0.0.1", port, error);
        if (session && !link) ADD_FAILURE() << "connect " << error;
        if (link) request = access.openRequest(link, u"/api/v1/hosts/channel", false, error);
        if (link && !request) ADD_FAILURE() << "request " << error;
        if (!request) return;
        std::uint32_t status = 0;
        if (access.requestWebSocket(request) != 0 ||
            sendHostAuthorizedRequest(access, request, "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE",
                                      u"X-Zorvane-Host-Protocol: capabilities-v1\r\n") != 0 ||
            access.receiveResponse(request) != 0 || access.queryStatus(request, status) != 0 || status != 101) {
            ADD_FAILURE() << "the upgrade failed (status " << status << ")";
            return;
        }
        socket = access.completeUpgrade(request, error);
        if (!socket) ADD_FAILURE() << "upgrade " << error;
    }
    ~TestChannelSocket() {
        if (socket) access.closeHandle(socket);
    }
    std::uint32_t send(const std::string& text) {
        return sendWebSocketMessage(access, socket, true, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    // The error of one whole-message read; `text` holds a text message's bytes, else stays empty.
    std::uint32_t receive(std::string& text) {
        std::uint32_t read = 0, type = 0;
        const std::uint32_t result =
            access.receive(socket, buffer.data(), static_cast<std::uint32_t>(buffer.size()), read, type);
        const bool whole = result == 0 && type == kWebSocketUtf8Message;
        text.assign(reinterpret_cast<const char*>(buffer.data()), whole ? read : 0);
        return result;
    }
};

inline void checkAnIdleWebSocketOutlivesItsTimeouts(const HostChannelAccess& access, const ChannelLog& broker,
                                                    std::uint16_t port) {
    ChannelTimeouts timeouts;
    timeouts.sendMs = 1000;
    timeouts.receiveMs = 1000;
    TestChannelSocket channel(access, port, timeouts);
    ASSERT_TRUE(channel.socket);
    ASSERT_EQ(channel.send("{\"type\":\"host.capabilities\",\"capabilities\":{}}"), 0u);
    std::string text;
    ASSERT_EQ(channel.receive(text), 0u);
    ASSERT_NE(text.find("host.capabilities.ack"), std::string::npos) << text;
    const auto idleFrom = std::chrono::steady_clock::now();
    ASSERT_EQ(channel.receive(text), 0u) << "an idle connection ended at its receive time-out";
    EXPECT_EQ(text, "{\"type\":\"test.after\"}");
    // The broker's 4 s, less what a loaded machine takes to read the acknowledgement.
    EXPECT_GE(std::chrono::steady_clock::now() - idleFrom, std::chrono::milliseconds(2000));
    ASSERT_EQ(channel.send("{\"type\":\"test.idle\"}"), 0u);
    EXPECT_EQ(broker.waitFor("\"type\": \"test.idle\"", 1, 10).size(), 1u) << "the send after the idle arrived";
}

// A relay's or the channel's stop closes its socket while its reading thread waits in a receive
// on an idle connection: the close must end that receive (as a failure), or the stop's join of
// the reader waits for the broker's next message. The broker says nothing for a minute.
inline constexpr const char* kSilentScript = "[{\"sleep\": 60}]";
inline void checkACloseEndsAReceiveWaitingOnAnotherThread(const HostChannelAccess& access, const ChannelLog& broker,
                                                          std::uint16_t port) {
    auto channel = std::make_shared<TestChannelSocket>(access, port, ChannelTimeouts{});
    ASSERT_TRUE(channel->socket);
    ASSERT_EQ(channel->send("{\"type\":\"host.capabilities\",\"capabilities\":{}}"), 0u);
    std::string ack;
    ASSERT_EQ(channel->receive(ack), 0u);
    ASSERT_NE(ack.find("host.capabilities.ack"), std::string::npos) << ack;
    struct Read {
        std::atomic<bool> started{false}, ended{false};
        std::uint32_t result = 0;
        std::string text;
    };
    auto read = std::make_shared<Read>();
    // Owns its copies: when the receive never ends, the thread is left behind with them.
    std::thread reader([channel, read] {
        read->started = true;
        read->result = channel->receive(read->text);
        read->ended = true;
    });
    while (!read->started.load()) std::this_thread::yield();
    // The receive waits once its thread has gone on into it; nothing can tell when it blocks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto closedAt = std::chrono::steady_clock::now();
    access.closeHandle(channel->socket);
    for (int i = 0; i < 100 && !read->ended.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!read->ended.load()) {
        reader.detach();
        FAIL() << "the receive still waits 5 s after its socket was closed";
    }
    reader.join();
    EXPECT_NE(read->result, 0u) << "the receive of a closed socket returned \"" << read->text << "\"";
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, std::chrono::seconds(3));
    EXPECT_EQ(broker.waitFor("\"event\": \"closed\"", 1, 10).size(), 1u) << "the broker saw the connection end";
}

}  // namespace host::testing
