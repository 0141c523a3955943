#include "broker/relays/broker_track_relay.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <condition_variable>
#include <future>
#include <string>
#include <thread>

#include "broker/channel/agent_testing.h"
#include "broker/channel/relayed_control.h"
#include "foundation/text/text.h"

namespace host {
namespace {

using testing::FakeChannel;
using testing::FakeConnection;

const std::string kBrokerTrackRelaySession = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
const std::string kTracksUrl = "wss://broker.test/api/v1/hosts/sessions/" + kBrokerTrackRelaySession + "/tracks";

TEST(TrackRelayPath, SessionIdAndUrlMustNameThisBrokersRelay) {
    const BrokerEndpoint endpoint(u"https://broker.test", u"");
    EXPECT_EQ(trackRelayPath(endpoint, kBrokerTrackRelaySession, kTracksUrl), toWide("/api/v1/hosts/sessions/" + kBrokerTrackRelaySession + "/tracks"));
    std::string missingDash = kBrokerTrackRelaySession;
    missingDash[23] = 'a';
    struct Case {
        const char* name;
        std::string session;
        std::string url;
    };
    const Case cases[] = {
        {"a session id without its fourth dash", missingDash,
         "wss://broker.test/api/v1/hosts/sessions/" + missingDash + "/tracks"},
        {"a slash after the path", kBrokerTrackRelaySession, kTracksUrl + "/"},
        {"another host", kBrokerTrackRelaySession, "wss://other.test/api/v1/hosts/sessions/" + kBrokerTrackRelaySession + "/tracks"},
        {"plain ws for an https broker", kBrokerTrackRelaySession, "ws://broker.test/api/v1/hosts/sessions/" + kBrokerTrackRelaySession + "/tracks"},
        {"another session's path", kBrokerTrackRelaySession, "wss://broker.test/api/v1/hosts/sessions/x/tracks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            trackRelayPath(endpoint, c.session, c.url);
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Invalid track relay URL");
        }
    }
}

// A relay on the fake WebSocket whose connection thread is a plain thread running `run` once.
struct RelayHarness {
    FakeChannel channel;
    std::promise<int> result;
    std::vector<std::string> controls;
    std::mutex mutex;
    std::condition_variable controlled;
    std::string failingType;  // the session's handling of controls of this type throws
    std::unique_ptr<WebSocketTrackRelay> relay;

    RelayHarness() {
        TrackRelayLinks links;
        links.credentials = [] {
            return TrackRelayCredentials{u"https://broker.test", u"", "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE"};
        };
        links.channel = channel.access();
        links.startThread = [this](TrackRelay& r, TrackRelayOpen connection) {
            return std::thread([this, &r, connection] {
                TrackRelayStatus status;
                result.set_value(r.run(connection, status));
            });
        };
        relay = std::make_unique<WebSocketTrackRelay>(std::move(links));
    }
    ~RelayHarness() { relay->stop(); }
    void open(Json sessionStart = Json()) {
        TrackRelayCallbacks callbacks;
        callbacks.clientMessage = [this](const Json& message) {
            if (!failingType.empty() && jsonString(&jsonMember(&message, "type")) == failingType)
                throw std::runtime_error("invalid_track_request");
            std::lock_guard<std::mutex> lock(mutex);
            controls.push_back(serializeJson(&message));
            controlled.notify_all();
        };
        relay->open(TrackRelayOpen{kBrokerTrackRelaySession, kTracksUrl, false, std::move(sessionStart)}, std::move(callbacks));
    }
    int waitResult() {
        auto future = result.get_future();
        if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return -1;
        return future.get();
    }
};

std::string control(const std::string& type, const std::string& session = kBrokerTrackRelaySession) {
    return R"({"type":")" + type + R"(","sessionId":")" + session + "\"}";
}

// Only what breaks the framing ends the relay; the broker's close ends it too.
TEST(TrackRelay, FramesThatBreakTheRulesEndTheRelayWithResult1) {
    struct Case {
        const char* name;
        std::function<void(FakeChannel&)> broker;
        int result;
    };
    const Case cases[] = {
        {"a binary frame", [](FakeChannel& c) { c.pushFrame(kWebSocketBinaryMessage, "x"); }, kTrackRelayRefused},
        {"the broker closes", [](FakeChannel& c) { c.pushClose(1000); }, kTrackRelayRefused},
        {"an upgrade refused", [](FakeChannel& c) { c.script(FakeConnection{0, 403}); }, kTrackRelayNotConnected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayHarness h;
        c.broker(h.channel);
        h.channel.pushText(control("ping"));  // reaches the worker only when it comes first
        h.open();
        EXPECT_EQ(h.waitResult(), c.result);
        EXPECT_TRUE(h.controls.empty());
    }
    RelayHarness refused;
    refused.channel.script(FakeConnection{0, 403});
    refused.open();
    refused.waitResult();
    EXPECT_EQ(refused.relay->lastStatus(), 403);
    EXPECT_EQ(refused.channel.lastHeaders(), u"Authorization: Host AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE\r\n");
}

// A control one client shaped that the relay cannot take is dropped and counted alone, first on
// a new connection or later: the session and its relay go on, and the next control reaches it.
TEST(TrackRelay, AControlItCannotTakeIsDroppedAloneAndTheSessionGoesOn) {
    const std::string otherSession = "3f2504e0-4f89-11d3-9a0c-0305e82c3302";
    const std::string halfInput =
        R"({"type":"input","sessionId":")" + kBrokerTrackRelaySession + R"(","event":"text","text":"\ud83d"})";
    struct Case {
        const char* name;
        std::string first;
        std::vector<std::string> reached;
        std::uint64_t dropped;
        std::string failingType = "";
    };
    std::vector<Case> cases = {
        {"another session's resize", control("stream.tracks.resize", otherSession), {control("ping")}, 1},
        {"this session's resize", control("stream.tracks.resize"), {control("stream.tracks.resize"), control("ping")}, 0},
        {"a type the relay does not carry", control("stream.resize"), {control("ping")}, 1},
        {"no JSON", "{", {control("ping")}, 1},
        {"no session id", R"({"type":"ping"})", {control("ping")}, 1},
        {"a ping whose id is half a surrogate pair",
         R"({"type":"ping","sessionId":")" + kBrokerTrackRelaySession + R"(","id":"\ud83d"})", {control("ping")}, 1},
        {"a malformed resize the session cannot read", control("stream.tracks.resize"), {control("ping")}, 1,
         "stream.tracks.resize"},
    };
    // This session's ping, of `bytes` bytes in all.
    auto paddedPing = [](std::size_t bytes) {
        const std::string head = R"({"type":"ping","sessionId":")" + kBrokerTrackRelaySession + R"(","pad":")";
        return head + std::string(bytes - head.size() - 2, 'x') + "\"}";
    };
    cases.push_back({"a ping of 8192 bytes", paddedPing(8192), {paddedPing(8192), control("ping")}, 0});
    cases.push_back({"a ping of 8193 bytes", paddedPing(8193), {control("ping")}, 1});
    cases.push_back({"a text of 70000 bytes", paddedPing(70000), {control("ping")}, 1});
    for (const char* type : {"input", "ping", "stream.keyframe", "stream.tracks.ready", "input.reset", "cursor.compose"})
        cases.push_back({type, control(type, otherSession), {control("ping")}, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayHarness h;
        h.failingType = c.failingType;
        h.channel.pushText(c.first);
        h.channel.pushText(control("ping"));
        h.open();
        std::vector<std::string> expected;
        for (const std::string& text : c.reached) {
            const Json parsed = parseControlJson(text);
            expected.push_back(serializeJson(&parsed));
        }
        {
            std::unique_lock<std::mutex> lock(h.mutex);
            ASSERT_TRUE(h.controlled.wait_for(lock, std::chrono::seconds(5),
                                              [&] { return h.controls.size() >= expected.size(); }));
            EXPECT_EQ(h.controls, expected);
        }
        EXPECT_TRUE(h.relay->waitConnected(0)) << "the relay is still up";
        EXPECT_EQ(h.relay->droppedControlMessages(), c.dropped);
    }
    // Mid-session as well, and an input's lone half goes on to the input's own check.
    RelayHarness h;
    h.open();
    ASSERT_TRUE(h.relay->waitConnected(5000));
    h.channel.pushText(control("ping", otherSession));
    h.channel.pushText(halfInput);
    h.channel.pushText(control("ping"));
    std::unique_lock<std::mutex> lock(h.mutex);
    ASSERT_TRUE(h.controlled.wait_for(lock, std::chrono::seconds(5), [&] { return h.controls.size() >= 2; }));
    const Json kept = parseRelayedControl(halfInput);
    const Json ping = parseControlJson(control("ping"));
    EXPECT_EQ(h.controls, (std::vector<std::string>{serializeJson(&kept), serializeJson(&ping)}));
    EXPECT_EQ(h.relay->droppedControlMessages(), 1u);
}

TEST(TrackRelay, AcceptedControlsReachTheSessionAndFramesLeaveInFragments) {
    RelayHarness h;
    h.open();
    ASSERT_TRUE(h.relay->waitConnected(5000));
    h.channel.pushText(control("stream.keyframe"), true);
    std::string big(20000, 'b');
    EXPECT_TRUE(h.relay->enqueue(false, std::vector<std::uint8_t>(big.begin(), big.end())));
    EXPECT_TRUE(h.relay->enqueue(true, std::vector<std::uint8_t>(8192, '{')));
    ASSERT_TRUE(h.channel.waitSent([](const auto& sent) { return sent.size() >= 2; }));
    EXPECT_EQ(h.channel.sent()[0], big);
    EXPECT_EQ(h.channel.sentFrameTypes(),
              (std::vector<std::uint32_t>{kWebSocketBinaryFragment, kWebSocketBinaryFragment, kWebSocketBinaryMessage,
                                          kWebSocketUtf8Message}));
    std::unique_lock<std::mutex> lock(h.mutex);
    ASSERT_TRUE(h.controlled.wait_for(lock, std::chrono::seconds(5), [&] { return !h.controls.empty(); }));
    const Json expected = parseControlJson(control("stream.keyframe"));
    EXPECT_EQ(h.controls, std::vector<std::string>{serializeJson(&expected)});
}

TEST(TrackRelay, AMessageOverTheBoundsEndsTheRelayForGood) {
    struct Case {
        const char* name;
        std::size_t accepted;  // 1-byte messages queued first (the writer is held)
        bool text;
        std::size_t size;
        bool taken;
    };
    const Case cases[] = {
        {"32 waiting", 31, false, 1, true},
        {"a 33rd", 32, false, 1, false},
        {"an empty frame", 0, false, 0, false},
        {"text of 8192 bytes", 0, true, 8192, true},
        {"text of 8193 bytes", 0, true, 8193, false},
        {"binary of 4 MiB", 0, false, 4194304, true},
        {"binary above 4 MiB", 0, false, 4194305, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayHarness h;
        h.open();
        ASSERT_TRUE(h.relay->waitConnected(5000));
        h.channel.holdSends(true);
        ASSERT_TRUE(h.relay->enqueue(false, {1}));  // held inside the writer's send
        for (int i = 0; i < 100 && h.relay->queuedMessages() != 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        for (std::size_t i = 0; i < c.accepted; ++i) ASSERT_TRUE(h.relay->enqueue(false, {1}));
        EXPECT_EQ(h.relay->enqueue(c.text, std::vector<std::uint8_t>(c.size, 'x')), c.taken);
        if (c.taken) continue;
        EXPECT_EQ(h.waitResult(), kTrackRelayStopped) << "no reconnection follows";
        EXPECT_FALSE(h.relay->enqueue(false, {1}));
        EXPECT_EQ(h.relay->queuedMessages(), 0u);
    }

    RelayHarness resuming;
    resuming.open();
    ASSERT_TRUE(resuming.relay->waitConnected(5000));
    {
        std::lock_guard<std::mutex> lock(resuming.relay->queueLock);
        resuming.relay->reconnecting = true;
    }
    EXPECT_TRUE(resuming.relay->enqueue(false, std::vector<std::uint8_t>(5000000))) << "dropped with success";
    EXPECT_EQ(resuming.relay->queuedMessages(), 0u);
}

TEST(TrackRelay, StoppingBeforeTheUpgradeClosesTheNewWebSocket) {
    FakeChannel channel;
    TrackRelayLinks links;
    // The stop lands between the response and the upgrade.
    auto access = channel.access();
    auto query = access.queryStatus;
    WebSocketTrackRelay* relay = nullptr;
    access.queryStatus = [&](const ChannelHandle& request, std::uint32_t& status) {
        relay->stopping = true;
        return query(request, status);
    };
    links.credentials = [] { return TrackRelayCredentials{u"https://broker.test", u"", "t"}; };
    links.channel = access;
    std::promise<int> result;
    links.startThread = [&](TrackRelay& r, TrackRelayOpen connection) {
        return std::thread([&, connection] {
            TrackRelayStatus status;
            result.set_value(r.run(connection, status));
        });
    };
    WebSocketTrackRelay own(std::move(links));
    relay = &own;
    own.open(TrackRelayOpen{kBrokerTrackRelaySession, kTracksUrl, false, Json()}, {});
    EXPECT_EQ(result.get_future().get(), kTrackRelayStopped);
    EXPECT_EQ(channel.upgrades(), 1);
    EXPECT_FALSE(own.waitConnected(0));
    own.stop();
}

TEST(TrackRelay, StatisticsCarryTheRelaysQueueWhenTheClientAskedForThem) {
    const std::string stats = R"({"type":"stream.tracks.stats","sessionId":")" + kBrokerTrackRelaySession +
                              R"(","topologyEpoch":1,"measuredMs":1000,"tracks":[]})";
    struct Case {
        const char* name;
        const char* observability;
        bool annotated;
    };
    const Case cases[] = {
        {"asked for", "stream-observability-v1", true},
        {"not asked for", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayHarness h;
        h.open(parseControlJson(R"({"type":"session.start","mode":"stream","mediaProtocol":"tracks-v1","sessionId":")" +
                                kBrokerTrackRelaySession + R"(","observabilityProtocol":")" + c.observability + "\"}"));
        ASSERT_TRUE(h.relay->waitConnected(5000));
        EXPECT_TRUE(h.relay->enqueue(false, std::vector<std::uint8_t>(1000, 7)));
        EXPECT_TRUE(h.relay->enqueue(true, std::vector<std::uint8_t>(stats.begin(), stats.end())));
        ASSERT_TRUE(h.channel.waitSent([](const auto& sent) { return sent.size() >= 2; }));
        const std::string sent = h.channel.sent()[1];
        if (!c.annotated) {
            EXPECT_EQ(sent, stats);
            continue;
        }
        const Json message = parseControlJson(sent);
        const Json& observability = jsonMember(&message, "observability");
        ASSERT_TRUE(observability.isObject()) << sent;
        EXPECT_EQ(jsonString(&jsonMember(&message, "sessionId")), kBrokerTrackRelaySession);
        const Json& metrics = jsonMember(&observability, "metrics");
        EXPECT_TRUE(jsonMember(&metrics, "hostQueuePackets").isNumber()) << sent;
        EXPECT_TRUE(jsonMember(&metrics, "hostWriteUs").isNumber()) << "the binary frame's write was timed: " << sent;
    }
}

// A track layout answered while the relay reconnects, or queued behind a write the lost
// connection never finished, reaches the client first on the next connection; frames and
// statistics of the lost connection do not.
TEST(TrackRelay, AnswersOwedWhenAConnectionGoesLeaveFirstOnTheNext) {
    RelayHarness h;
    h.open();
    ASSERT_TRUE(h.relay->waitConnected(5000));
    const std::string session = "\"sessionId\":\"" + kBrokerTrackRelaySession + "\"";
    const std::string queued = "{\"type\":\"stream.tracks.info\"," + session + ",\"resizeId\":\"r-1\"}";
    const std::string stats = "{\"type\":\"stream.tracks.stats\"," + session + "}";
    const std::string failed = "{\"type\":\"stream.tracks.resize.failed\"," + session + ",\"resizeId\":\"r-2\"}";
    const std::string restored = "{\"type\":\"stream.tracks.resize.restored\"," + session + ",\"resizeId\":\"r-2\"}";
    auto bytes = [](const std::string& text) { return std::vector<std::uint8_t>(text.begin(), text.end()); };
    h.channel.holdSends(true);
    ASSERT_TRUE(h.relay->enqueue(false, std::vector<std::uint8_t>(100, 1)));  // held in the writer
    ASSERT_TRUE(h.channel.waitSendHeld());
    ASSERT_TRUE(h.relay->enqueue(true, bytes(queued)));
    ASSERT_TRUE(h.relay->enqueue(true, bytes(stats)));
    h.channel.pushClose(1012);
    ASSERT_EQ(h.waitResult(), kTrackRelayRefused);
    h.channel.holdSends(false);
    {
        // What the relay's reconnecting thread does before it waits.
        std::lock_guard<std::mutex> lock(h.relay->queueLock);
        h.relay->reconnecting = true;
        h.relay->clearQueueLocked();
    }
    EXPECT_TRUE(h.relay->enqueue(true, bytes(failed)));
    EXPECT_TRUE(h.relay->enqueue(true, bytes(restored)));
    EXPECT_TRUE(h.relay->enqueue(false, std::vector<std::uint8_t>(100, 2)));
    EXPECT_EQ(h.relay->queuedMessages(), 0u);

    std::thread again([&] {
        TrackRelayStatus status;
        h.relay->run(TrackRelayOpen{kBrokerTrackRelaySession, kTracksUrl, false, Json()}, status);
    });
    struct Join {
        RelayHarness& h;
        std::thread& thread;
        ~Join() {
            h.relay->stop();
            thread.join();
        }
    } join{h, again};
    ASSERT_TRUE(h.relay->waitConnected(5000));
    ASSERT_TRUE(h.channel.waitSent([&](const auto& sent) {
        return std::count(sent.begin(), sent.end(), restored) == 1;
    }));
    const std::vector<std::string> sent = h.channel.sent();
    const auto at = [&](const std::string& text) { return std::find(sent.begin(), sent.end(), text) - sent.begin(); };
    EXPECT_LT(at(queued), at(failed));
    EXPECT_LT(at(failed), at(restored));
    EXPECT_EQ(std::count(sent.begin(), sent.end(), stats), 0);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), std::string(100, '\2')), 0);
}

}  // namespace
}  // namespace host
