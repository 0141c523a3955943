#include "broker/relays/broker_track_relay.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include "broker/channel/agent_testing.h"
#include "broker/channel/relayed_control.h"
#include "foundation/text/text.h"
#include "media/capture/track_packet.h"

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

    std::function<void()> keyFrameWanted;
    std::function<void(std::uint64_t, const QueueBacklog&)> mediaWritten;
    std::atomic<int> unsentBytesLimit{-1};  // as the relay's last connection asked

    explicit RelayHarness(const std::function<void(HostChannelAccess&)>& shape = {}) {
        TrackRelayLinks links;
        links.credentials = [] {
            return TrackRelayCredentials{u"https://broker.test", u"", "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789_-AbCdE"};
        };
        links.channel = channel.access();
        auto openSession = links.channel.openSession;
        links.channel.openSession = [this, openSession](std::u16string_view agent, const ChannelTimeouts& timeouts,
                                                        std::uint32_t& error) {
            unsentBytesLimit = timeouts.unsentBytesLimit;
            return openSession(agent, timeouts, error);
        };
        if (shape) shape(links.channel);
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
        callbacks.keyFrameWanted = keyFrameWanted;
        callbacks.mediaWritten = mediaWritten;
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

// A "ZRT1" packet laid out as the client reads it (tools/test_broker_tracks.py: "<4sBBBBIIQI"):
// magic, kind, flags, track, a zero byte, topology epoch, track epoch, timestamp, payload length.
std::vector<std::uint8_t> zrt1(std::uint8_t kind, std::uint8_t flags, std::uint8_t track, std::size_t payload,
                               std::uint64_t timestamp = 0, const char* head = nullptr) {
    std::vector<std::uint8_t> p(28 + payload, 0x5A);
    std::memcpy(p.data(), "ZRT1", 4);
    p[4] = kind;
    p[5] = flags;
    p[6] = track;
    p[7] = 0;
    const auto le = [&](std::size_t at, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) p[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    };
    le(8, 1, 4);
    le(12, kind == 1 ? 1 : 0, 4);
    le(16, timestamp, 8);
    le(24, payload, 4);
    if (head != nullptr) std::memcpy(p.data() + 28, head, std::strlen(head));
    return p;
}
std::vector<std::uint8_t> trackKey(std::uint8_t track, std::size_t size = 100) { return zrt1(1, 1, track, size); }
std::vector<std::uint8_t> trackDelta(std::uint8_t track, std::size_t size = 100) { return zrt1(1, 0, track, size); }

OutgoingMessage queued(std::vector<std::uint8_t> bytes, bool text = false) {
    OutgoingMessage m;
    m.text = text;
    m.payload = std::move(bytes);
    return m;
}

TEST(TrackRelayQueue, ReadsTrackPacketsByTheirHeader) {
    struct Case {
        const char* name;
        OutgoingMessage message;
        QueueClass expected;
        std::uint8_t stream;
    };
    TrackPacket packed{1, 1, 1, 7, 3, 9000, nullptr, 0};
    const std::vector<std::uint8_t> payload(40, 1);
    packed.payload = payload.data();
    packed.payloadLength = payload.size();
    std::vector<std::uint8_t> fromPacker;
    ASSERT_TRUE(packTrackPacket(packed, fromPacker, false));
    const Case cases[] = {
        {"a key frame of track 0", queued(trackKey(0)), kQueueVideoKey, 0},
        {"a delta of track 1", queued(trackDelta(1)), kQueueVideoDelta, 1},
        {"the product's own key frame of track 1", queued(fromPacker), kQueueVideoKey, 1},
        {"a lossless tile batch of track 1", queued(zrt1(1, 0, 1, 100, 0, "TSL1")), kQueueLosslessTile, 1},
        {"audio", queued(zrt1(2, 0, 255, 160)), kQueueAudio, 0},
        {"a cursor record", queued(zrt1(3, 0, 255, 16)), kQueueControl, 0},
        {"a header without a payload", queued(zrt1(1, 1, 0, 0)), kQueueControl, 0},
        {"not a track packet", queued(std::vector<std::uint8_t>(100, 1)), kQueueControl, 0},
        {"a text", queued(std::vector<std::uint8_t>(100, '{'), true), kQueueControl, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OutgoingMessage m = c.message;
        classifyTrackRelayMessage(m);
        EXPECT_EQ(m.queueClass, c.expected);
        EXPECT_EQ(m.stream, c.stream);
    }
}

// Video dropped from a full queue leaves each track waiting for its own key frame: one track's
// key frame ends only its own skip, and the relay's writer takes packets in their order.
TEST(TrackRelayQueue, EachTrackSkipsUntilItsOwnKeyFrame) {
    AgentSendQueue q(SendQueueRules{classifyTrackRelayMessage, false});
    constexpr std::size_t kLimit = 4;
    ASSERT_TRUE(q.push(queued(trackKey(0)), kLimit).accepted);
    ASSERT_TRUE(q.push(queued(trackKey(1)), kLimit).accepted);
    ASSERT_TRUE(q.push(queued(trackDelta(0)), kLimit).accepted);
    ASSERT_TRUE(q.push(queued(zrt1(2, 0, 255, 160)), kLimit).accepted);
    struct Step {
        const char* what;
        std::vector<std::uint8_t> packet;
        bool accepted;
        bool skipping0;
        bool skipping1;
    };
    Step steps[] = {
        {"a delta of track 1 finds the queue full", trackDelta(1), false, true, true},
        {"track 0's delta waits for its key frame", trackDelta(0), false, true, true},
        {"track 0's key frame", trackKey(0), true, false, true},
        {"track 0 goes on", trackDelta(0), true, false, true},
        {"track 1 still waits", trackDelta(1), false, false, true},
        {"track 1's key frame", trackKey(1), true, false, false},
    };
    for (Step& s : steps) {
        SCOPED_TRACE(s.what);
        const QueuePushResult r = q.push(queued(std::move(s.packet)), kLimit);
        EXPECT_EQ(r.accepted, s.accepted);
        EXPECT_EQ(q.skipUntilKey(0), s.skipping0);
        EXPECT_EQ(q.skipUntilKey(1), s.skipping1);
        if (!s.accepted) {
            EXPECT_TRUE(r.skippingVideo);
        }
    }
    std::vector<std::pair<std::uint8_t, std::uint8_t>> order;  // (kind, track) as the writer takes them
    while (std::optional<OutgoingMessage> m = q.takeNext()) order.emplace_back(m->payload[4], m->payload[6]);
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> expected = {{2, 255}, {1, 0}, {1, 0}, {1, 1}};
    EXPECT_EQ(order, expected) << "audio keeps its place";
}

// Past the link's budget a key frame replaces the queued video of its own track only.
TEST(TrackRelayQueue, PastTheBudgetAKeyFrameReplacesOnlyItsTracksVideo) {
    AgentSendQueue q(SendQueueRules{classifyTrackRelayMessage, false});
    q.setMediaBudget(1000);
    ASSERT_TRUE(q.push(queued(trackDelta(0, 300)), kTrackRelayQueueMax).accepted);
    ASSERT_TRUE(q.push(queued(trackDelta(1, 300)), kTrackRelayQueueMax).accepted);
    const QueuePushResult key = q.push(queued(trackKey(0, 600)), kTrackRelayQueueMax);
    EXPECT_TRUE(key.accepted);
    EXPECT_EQ(key.videoDropped, 1u);
    EXPECT_TRUE(q.holdsVideo(1));
    EXPECT_FALSE(q.skipUntilKey()) << "a replaced delta needs no key frame of its own";
    const QueuePushResult late = q.push(queued(trackDelta(1, 300)), kTrackRelayQueueMax);
    EXPECT_FALSE(late.accepted);
    EXPECT_TRUE(q.skipUntilKey(1));
    EXPECT_FALSE(q.skipUntilKey(0));
}

// Only a frame the relay can never carry ends it; it then ends for good.
TEST(TrackRelay, AMessageItCanNeverCarryEndsTheRelayForGood) {
    struct Case {
        const char* name;
        bool text;
        std::size_t size;
        bool taken;
    };
    const Case cases[] = {
        {"an empty frame", false, 0, false},
        {"text of 8192 bytes", true, 8192, true},
        {"text of 8193 bytes", true, 8193, false},
        {"binary of 4 MiB", false, 4194304, true},
        {"binary above 4 MiB", false, 4194305, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayHarness h;
        h.open();
        ASSERT_TRUE(h.relay->waitConnected(5000));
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

// A link that takes nothing for a while fills the queue: video gives way (and the worker is
// asked for key frames, once), the session's texts still go in, and the relay stays up; when the
// link moves again what was kept leaves in order.
TEST(TrackRelay, AFullQueueDropsMediaAndTheRelayGoesOn) {
    RelayHarness h;
    std::atomic<int> keyFrames{0};
    h.keyFrameWanted = [&] { keyFrames.fetch_add(1); };
    h.open();
    ASSERT_TRUE(h.relay->waitConnected(5000));
    h.channel.holdSends(true);
    ASSERT_TRUE(h.relay->enqueue(false, trackKey(0)));  // held inside the writer's send
    ASSERT_TRUE(h.channel.waitSendHeld());
    for (std::size_t i = 0; i < kTrackRelayQueueMax; ++i) ASSERT_TRUE(h.relay->enqueue(false, trackDelta(0)));
    EXPECT_EQ(h.relay->droppedVideo(), 0u);
    EXPECT_TRUE(h.relay->enqueue(false, trackDelta(0))) << "a full queue ends nothing";
    EXPECT_EQ(h.relay->droppedVideo(), kTrackRelayQueueMax + 1);
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(h.relay->enqueue(false, trackDelta(0)));
    EXPECT_EQ(keyFrames.load(), 1) << "one request for the skip";
    const std::string answer = "{\"type\":\"stream.tracks.stats\",\"sessionId\":\"" + kBrokerTrackRelaySession + "\"}";
    EXPECT_TRUE(h.relay->enqueue(true, std::vector<std::uint8_t>(answer.begin(), answer.end())));
    std::vector<std::uint8_t> key = trackKey(0, 200);
    EXPECT_TRUE(h.relay->enqueue(false, key));
    EXPECT_TRUE(h.relay->waitConnected(0)) << "still connected";
    h.channel.holdSends(false);
    ASSERT_TRUE(h.channel.waitSent([](const auto& sent) { return sent.size() >= 3; }));
    const std::vector<std::string> sent = h.channel.sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1], answer);
    EXPECT_EQ(sent[2], std::string(key.begin(), key.end()));
    EXPECT_EQ(h.relay->queuedMessages(), 0u);
}

// A link slower than the video (each write takes as long as the link needs for its bytes): the
// relay's writes show the link's pace, the media the queue holds keeps within what the link
// carries in a short time, every written packet reaches the stream's rate with the backlog it
// left, and the kernel is asked to keep few bytes unsent below the WebSocket.
TEST(TrackRelay, OnASlowLinkTheQueuedMediaKeepsToTheLinksPace) {
    constexpr double kLinkBytesPerSecond = 100000;
    RelayHarness h([&](HostChannelAccess& access) {
        auto send = access.send;
        access.send = [send](const ChannelHandle& socket, std::uint32_t type, const std::uint8_t* data,
                             std::uint32_t length) {
            const auto carried = static_cast<std::int64_t>(length / kLinkBytesPerSecond * 1e6);
            std::this_thread::sleep_for(std::chrono::microseconds(carried));
            return send(socket, type, data, length);
        };
    });
    std::atomic<int> written{0};
    std::atomic<std::uint64_t> deepest{0};
    h.mediaWritten = [&](std::uint64_t, const QueueBacklog& backlog) {
        written.fetch_add(1);
        if (backlog.bytes > deepest.load()) deepest = backlog.bytes;
    };
    h.open();
    ASSERT_TRUE(h.relay->waitConnected(5000));
    EXPECT_EQ(h.unsentBytesLimit.load(), kHostChannelUnsentBytes);
    // 30 frames a second of 10000 bytes, three times what the link carries, until the queue
    // keeps to the link's pace (bounded).
    constexpr std::size_t kPacket = 10028;
    const auto kept = [&] {
        const std::uint64_t budget = h.relay->mediaBudget();
        return budget < kMediaQueueMaxBytes && h.relay->queuedMessages() * kPacket <= budget + kPacket;
    };
    for (int frame = 0; frame < 600 && !kept(); ++frame) {
        ASSERT_TRUE(h.relay->enqueue(false, frame % 30 == 0 ? trackKey(0, 10000) : trackDelta(0, 10000)));
        std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
    ASSERT_TRUE(kept()) << "queued " << h.relay->queuedMessages() << " packets, budget " << h.relay->mediaBudget();
    EXPECT_LT(h.relay->mediaBudget(), 100000u) << "well under a second of the link";
    EXPECT_GT(h.relay->droppedVideo(), 0u);
    EXPECT_GT(written.load(), 0);
    EXPECT_TRUE(h.relay->waitConnected(0));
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
