#include "broker/udp/udp_media_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "broker/udp/udp_testing.h"

namespace host {
namespace {

using testing::UdpTestClient;

const std::string kUdpMediaPathSession = "0f0e0d0c-0b0a-4909-8807-060504030201";
const std::array<std::uint8_t, 32> kClientPublic = {0xC1, 0xC2, 0xC3};
constexpr std::uint64_t kStart = 100000000;  // 100 s of steady time

// A media frame (kind, flags, epoch, timestamp) of `size` bytes in all.
std::vector<std::uint8_t> mediaFrame(std::uint8_t kind, std::uint8_t flags, std::size_t size, std::uint16_t epoch = 1) {
    std::vector<std::uint8_t> m(size, 0x5A);
    m[0] = kind;
    m[1] = flags;
    m[2] = static_cast<std::uint8_t>(epoch);
    m[3] = static_cast<std::uint8_t>(epoch >> 8);
    for (int i = 4; i < 12; ++i) m[i] = static_cast<std::uint8_t>(i);
    return m;
}
std::vector<std::uint8_t> udpMediaPathText(const std::string& s) { return {s.begin(), s.end()}; }

// A road with recording callables, the fixed agreement and the client on the other end.
struct Road {
    std::vector<std::string> calls;
    std::int32_t bitrate = 8000000;
    UdpCryptoAccess crypto = testing::fixedAgreementCrypto();
    std::uint64_t tokens = 0;
    std::unique_ptr<UdpMediaPath> path;
    std::uint64_t now = kStart;
    UdpTestClient client{kUdpMediaPathSession, kClientPublic};
    std::vector<std::vector<std::uint8_t>> heard;  // plaintexts the client opened
    std::map<std::uint32_t, std::vector<std::uint8_t>> videoFrames;  // frame id -> bytes reassembled
    std::uint32_t lastVideoId = 0;
    std::uint32_t received = 0;

    Road() {
        UdpPathCallbacks c;
        c.onChange = [this] { calls.push_back("change"); };
        c.onFeedback = [this](std::uint64_t, std::uint32_t received, std::uint32_t lost) {
            calls.push_back("feedback " + std::to_string(received) + " " + std::to_string(lost));
            return 0;
        };
        c.onBacklog = [this] { calls.push_back("backlog"); };
        c.onActiveChanged = [this](bool active) {
            calls.push_back(active ? "active" : "inactive");
            return bitrate;
        };
        c.onRecovery = [this](std::uint64_t pts) { calls.push_back("recovery " + std::to_string(pts)); };
        c.onPathEvent = [this](std::uint32_t stage, std::uint32_t error, std::uint32_t cause) {
            calls.push_back("event " + std::to_string(stage) + " " + std::to_string(error) + " " +
                            std::to_string(cause));
        };
        path = std::make_unique<UdpMediaPath>(UdpGrantId{1, 2, 3, 4, 5, 6, 7, 8}, c, crypto, [this] { return ++tokens; });
    }
    std::vector<std::string> take() { return std::exchange(calls, {}); }
    // Runs the leg's pump `dt` microseconds later; the client reads everything sent.
    void pump(std::uint64_t dt = 1000) {
        now += dt;
        path->pump(now, [this](std::span<const std::uint8_t> datagram) {
            ++received;
            auto plaintext = client.open(datagram);
            ASSERT_TRUE(plaintext);
            if ((*plaintext)[0] == 1 && (*plaintext)[1] != 1) {
                const std::uint32_t id = (std::uint32_t{(*plaintext)[2]} << 24) | ((*plaintext)[3] << 16) |
                                         ((*plaintext)[4] << 8) | (*plaintext)[5];
                auto& bytes = videoFrames[id];
                bytes.insert(bytes.end(), plaintext->begin() + 10, plaintext->end());
                lastVideoId = id;
            }
            heard.push_back(std::move(*plaintext));
        });
    }
    void key() {
        path->relayReady = true;
        ASSERT_TRUE(path->acceptKey(parseControlJson(client.keyMessage()), kUdpMediaPathSession, bitrate));
        pump();
        ASSERT_TRUE(path->keysInstalled.load());
    }
    void feedback() { path->onDatagram(client.feedback(lastVideoId, received, 0), now); }
    bool offer(std::vector<std::uint8_t> m, bool recovery = false) { return path->offer(false, m, recovery); }
    // Keys, feedback, the first key frame on the host channel, the second on UDP.
    void activate() {
        key();
        feedback();
        pump();
        EXPECT_FALSE(offer(mediaFrame(1, 1, 100))) << "the first key frame goes by the host channel";
        pump();
        ASSERT_EQ(path->state(), kUdpPathReady);
        ASSERT_TRUE(offer(mediaFrame(1, 1, 100)));
        pump();
        take();
    }
};

TEST(UdpMediaPath, OnlyTheFirstValidKeyMessageIsAnswered) {
    Road road;
    const Json valid = parseControlJson(road.client.keyMessage());
    auto withKey = [&](const std::string& key) {
        return parseControlJson(R"({"type":"udp.key","protocol":"udp-media-v1","publicKey":")" + key + "\"}");
    };
    EXPECT_FALSE(road.path->acceptKey(valid, kUdpMediaPathSession, 8000000)) << "before the relay passes traffic";
    road.path->relayReady = true;
    EXPECT_FALSE(road.path->acceptKey(valid, kUdpMediaPathSession, 0)) << "without an adaptive bitrate";
    EXPECT_FALSE(road.path->acceptKey(withKey(std::string(43, 'A')), kUdpMediaPathSession, 8000000));
    EXPECT_FALSE(road.path->acceptKey(withKey(std::string(42, 'A') + "B="), kUdpMediaPathSession, 8000000)) << "leftover bits";
    EXPECT_FALSE(road.path->acceptKey(parseControlJson(R"({"protocol":"udp-media-v2","publicKey":")" +
                                                       encodeBase64(kClientPublic) + "\"}"),
                                      kUdpMediaPathSession, 8000000));
    EXPECT_FALSE(road.path->keyAccepted.load()) << "refusals before the agreement do not spend the road's key";
    const auto reply = road.path->acceptKey(valid, kUdpMediaPathSession, 8000000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"type":"udp.key","protocol":"udp-media-v1","publicKey":")" +
                          encodeBase64(testing::kFixedHostPublic) + R"(","sessionId":")" + kUdpMediaPathSession + "\"}");
    EXPECT_FALSE(road.path->acceptKey(valid, kUdpMediaPathSession, 8000000)) << "a second key message";
    EXPECT_FALSE(road.path->keysInstalled.load()) << "installed by the leg's thread";
    road.pump();
    EXPECT_TRUE(road.path->keysInstalled.load());
    ASSERT_EQ(road.heard.size(), 1u) << "a heartbeat right after installation";
    EXPECT_EQ(road.heard[0][0], 5);
}

TEST(UdpMediaPath, ReadyOnFeedbackActiveOnTheNextKeyFrameReassembledByTheClient) {
    Road road;
    road.key();
    road.feedback();
    road.pump();
    EXPECT_EQ(road.take(), std::vector<std::string>{"change"}) << "a key frame is asked for once to become ready";
    road.pump();
    EXPECT_TRUE(road.take().empty());
    EXPECT_FALSE(road.offer(mediaFrame(1, 1, 100)));
    road.pump();
    EXPECT_EQ(road.path->state(), kUdpPathReady);
    EXPECT_EQ(road.take(), std::vector<std::string>{"change"});
    EXPECT_FALSE(road.offer(mediaFrame(1, 0, 100))) << "ready is not active";

    auto key = mediaFrame(1, 1, 3000, 7);
    for (std::size_t i = 12; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7);
    const auto keyCopy = key;
    ASSERT_TRUE(road.offer(key));
    EXPECT_EQ(road.path->mediaEpoch(), 7);
    EXPECT_TRUE(road.offer(mediaFrame(2, 0, 500, 9))) << "audio follows";
    EXPECT_EQ(road.path->mediaEpoch(), 7) << "audio leaves the epoch";
    road.pump();
    EXPECT_EQ(road.take(), (std::vector<std::string>{"active", "event 1 1 0"}));
    EXPECT_TRUE(road.path->active());
    ASSERT_EQ(road.videoFrames.count(1), 1u);
    EXPECT_EQ(road.videoFrames[1], keyCopy);

    // A new stream description ends the active road without counting a fall-back.
    auto info = udpMediaPathText(R"({"type":"stream.info","width":1280})");
    EXPECT_FALSE(road.path->offer(true, info, false));
    EXPECT_EQ(road.path->state(), kUdpPathIdle);
    road.pump();
    EXPECT_EQ(road.take(), (std::vector<std::string>{"inactive", "event 2 2 0", "change"}))
        << "then a key frame is asked for to become ready again";
    EXPECT_EQ(road.path->fallbacks.load(), 0u);
    EXPECT_EQ(road.path->retryAt(), 0u);
    road.feedback();
    EXPECT_FALSE(road.offer(mediaFrame(1, 1, 100))) << "the first key frame after it: host channel";
    road.pump();
    EXPECT_EQ(road.path->state(), kUdpPathReady);
    EXPECT_TRUE(road.offer(mediaFrame(1, 1, 100)));
}

TEST(UdpMediaPath, StallFallsBackAndRetriesAfterADoublingBackOff) {
    Road road;
    road.activate();
    road.feedback();
    EXPECT_EQ(road.take(), std::vector<std::string>{"feedback 1 0"}) << "the active road's feedback reaches the rate";
    road.pump(999000);
    EXPECT_TRUE(road.take().empty()) << "a second has not passed";
    road.pump(1001000);
    EXPECT_EQ(road.take(), (std::vector<std::string>{"change", "inactive", "event 2 3 1"}));
    EXPECT_FALSE(road.offer(mediaFrame(1, 0, 100))) << "media is back on the host channel";
    EXPECT_EQ(road.path->fallbacks.load(), 1u);
    EXPECT_EQ(road.path->retryAt(), road.now + 30000000);
    const std::uint64_t retryAt = road.path->retryAt();

    while (road.now + 500000 < retryAt) {
        road.feedback();
        road.pump(500000);
        ASSERT_EQ(road.path->state(), kUdpPathIdle);
    }
    road.feedback();
    road.pump(retryAt - road.now);
    EXPECT_EQ(road.path->state(), kUdpPathReady);
    EXPECT_EQ(road.take(), std::vector<std::string>{"change"});
    ASSERT_TRUE(road.offer(mediaFrame(1, 1, 100)));
    road.pump();
    EXPECT_EQ(road.take(), (std::vector<std::string>{"active", "event 1 1 0"}));
    road.pump(2000000);
    EXPECT_EQ(road.path->retryAt(), road.now + 60000000) << "the second fall-back waits twice as long";
    EXPECT_EQ(road.path->backoff(), 120000000u);
}

// Healthy UDP as long as the back-off brings it back to its start; a shorter stretch keeps it.
TEST(UdpMediaPath, AHealthyStretchAsLongAsTheBackOffBringsItBackToItsStart) {
    struct Case {
        const char* name;
        std::uint64_t healthyUs;
        std::uint64_t nextRetryUs;
    };
    for (const Case c : {Case{"shorter than the back-off", 59000000, 60000000},
                         Case{"as long as the back-off", 60000000, 30000000}}) {
        SCOPED_TRACE(c.name);
        Road road;
        road.activate();
        road.pump(2000000);
        ASSERT_EQ(road.path->fallbacks.load(), 1u) << "a stall";
        ASSERT_EQ(road.path->backoff(), 60000000u);
        const std::uint64_t retryAt = road.path->retryAt();
        while (road.now < retryAt) {
            road.feedback();
            road.pump(std::min<std::uint64_t>(500000, retryAt - road.now));
        }
        road.feedback();
        road.pump();
        ASSERT_EQ(road.path->state(), kUdpPathReady);
        ASSERT_TRUE(road.offer(mediaFrame(1, 1, 100)));
        road.pump();
        ASSERT_TRUE(road.path->active());
        const std::uint64_t activeFrom = road.now;
        while (road.now - activeFrom < c.healthyUs) {
            ASSERT_TRUE(road.offer(mediaFrame(1, 0, 100)));
            road.pump(100000);
            road.feedback();
            ASSERT_TRUE(road.path->active()) << "healthy at " << (road.now - activeFrom);
        }
        road.pump(2000000);
        ASSERT_EQ(road.path->fallbacks.load(), 2u) << "the next stall";
        EXPECT_EQ(road.path->retryAt(), road.now + c.nextRetryUs);
    }
}

TEST(UdpMediaPath, ClientSilentOnBothRoadsIsNotedOnce) {
    Road road;
    road.activate();
    road.path->lastStreamFeedbackAt = road.now;  // the host channel heard the client just now
    road.pump(1500000);
    EXPECT_EQ(road.take(), (std::vector<std::string>{"event 3 3 1"}));
    EXPECT_EQ(road.path->state(), kUdpPathActive);
    road.pump(100000);
    EXPECT_TRUE(road.take().empty()) << "noted once";
}

TEST(UdpMediaPath, OffersFollowTheFrameAndQueueBounds) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> frame;
        bool taken;
        std::uint8_t stateAfter;
    };
    const Case cases[] = {
        {"largest video", mediaFrame(1, 0, 2369536), true, kUdpPathActive},
        {"largest audio", mediaFrame(2, 0, 18512), true, kUdpPathActive},
        {"audio of 17 fragments stays on the host channel", mediaFrame(2, 0, 18513), false, kUdpPathActive},
        {"audio with flags", mediaFrame(2, 1, 100), false, kUdpPathActive},
        {"unknown video flags", mediaFrame(1, 4, 100), false, kUdpPathActive},
        {"a header alone", mediaFrame(1, 0, 12), false, kUdpPathActive},
        {"a cursor record", mediaFrame(3, 0, 28), false, kUdpPathActive},
        {"video one byte too large", mediaFrame(1, 0, 2369537), false, kUdpPathIdle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        road.activate();
        auto frame = c.frame;
        EXPECT_EQ(road.path->offer(false, frame, false), c.taken);
        EXPECT_EQ(road.path->state(), c.stateAfter);
    }
    Road large;
    large.activate();
    EXPECT_FALSE(large.offer(mediaFrame(1, 0, 2369537)));
    large.pump();
    EXPECT_EQ(large.take(), (std::vector<std::string>{"change", "inactive", "event 2 4 0"}))
        << "a delta frame asks for a key frame";

    Road full;
    full.activate();
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(full.offer(mediaFrame(1, 0, 2097125)));  // 16777000 bytes
    EXPECT_FALSE(full.offer(mediaFrame(1, 0, 300)));
    EXPECT_EQ(full.path->state(), kUdpPathIdle);
    EXPECT_EQ(full.take(), std::vector<std::string>{"change"}) << "at once, from the offering thread";
    full.pump();
    EXPECT_EQ(full.take(), (std::vector<std::string>{"inactive", "event 2 5 0"}));
}

// Every audio frame the road took is counted once: sent when its last fragment went out, dropped
// when the road's audio queue was full or the road gave up its queue.
TEST(UdpMediaPath, AudioFramesAreCountedSentOrDropped) {
    struct Case {
        const char* name;
        int frames;
        bool failFirst;
        std::uint64_t sent;
        std::uint64_t dropped;
    };
    const Case cases[] = {
        {"a few", 3, false, 3, 0},
        {"more than the road's audio queue holds", 70, false, 64, 6},
        {"queued when the road fails", 5, true, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Road road;
        road.activate();
        for (int i = 0; i < c.frames; ++i) ASSERT_TRUE(road.offer(mediaFrame(2, 0, 100)));
        if (c.failFirst) road.path->fail(7, road.now, true, 0);
        road.pump();
        const auto audioHeard = std::count_if(road.heard.begin(), road.heard.end(),
                                              [](const std::vector<std::uint8_t>& p) { return p[0] == 1 && p[1] == 1; });
        EXPECT_EQ(static_cast<std::uint64_t>(audioHeard), c.sent) << "what the client opened";
        EXPECT_EQ(road.path->audioSent.exchange(0), c.sent);
        EXPECT_EQ(road.path->audioDropped.exchange(0), c.dropped);
        road.pump();
        EXPECT_EQ(road.path->audioSent.load() + road.path->audioDropped.load(), 0u) << "counted once";
    }
}

TEST(UdpMediaPath, StatsTextsGainTheRoadsCountersOnceKeyed) {
    Road road;
    auto stats = udpMediaPathText(R"({"type":"stream.stats","fps":30})");
    EXPECT_FALSE(road.path->offer(true, stats, false));
    EXPECT_EQ(stats, udpMediaPathText(R"({"type":"stream.stats","fps":30})")) << "not before keys";
    road.activate();
    stats = udpMediaPathText(R"({"type":"stream.stats","fps":30})");
    road.path->offer(true, stats, false);
    const std::string expected = R"({"type":"stream.stats","fps":30,"udpPath":1,"udpDatagrams":)" +
                                 std::to_string(road.path->datagrams.load()) +
                                 R"(,"udpRetransmits":0,"udpFallbacks":0,"udpRecoveries":0,"udpBacklogKeys":0,)"
                                 R"("udpClientKeys":0,"udpRefused":0})";
    EXPECT_EQ(std::string(stats.begin(), stats.end()), expected);
    // A rewritten text (members in key order, as the observability annotation may leave it)
    // gains them too; a text of another type does not.
    auto reordered = udpMediaPathText(R"({"fps":30,"type":"stream.stats"})");
    road.path->offer(true, reordered, false);
    EXPECT_EQ(std::string(reordered.begin(), reordered.end()).rfind(R"({"fps":30,"type":"stream.stats","udpPath":1,)", 0), 0u);
    auto other = udpMediaPathText(R"({"note":"stream.stats","type":"stream.tracks.stats"})");
    road.path->offer(true, other, false);
    EXPECT_EQ(other, udpMediaPathText(R"({"note":"stream.stats","type":"stream.tracks.stats"})"));
}

TEST(UdpMediaPath, ClientKeyFrameAndRecoveryRequests) {
    Road road;
    road.activate();
    road.feedback();
    road.pump(300000);
    road.take();
    auto request = [&](std::vector<std::uint8_t> m) { road.path->onDatagram(road.client.seal(m), road.now); };
    request({4, 0, 0, 2});  // epoch 2 is not the stream's (1)
    EXPECT_TRUE(road.take().empty());
    request({4, 0, 0, 1});
    EXPECT_EQ(road.take(), std::vector<std::string>{"change"});
    road.now += 200000;
    request({4, 0, 0, 1});
    EXPECT_TRUE(road.take().empty()) << "200 ms after the last";
    road.now += 50000;
    request({4, 0, 0, 1});
    EXPECT_EQ(road.take(), std::vector<std::string>{"change"});
    EXPECT_EQ(road.path->clientKeys.load(), 2u);

    road.now += 300000;
    request({6, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x39});
    EXPECT_EQ(road.take(), std::vector<std::string>{"recovery 12345"});
    road.now += 100000;
    request({6, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x30, 0x39});
    EXPECT_TRUE(road.take().empty()) << "a recovery is already under way";
    road.pump();
    EXPECT_EQ(road.path->recoveries.load(), 1u);
}

TEST(UdpMediaPath, CloseTellsAnActiveAgentOnceAndThenNothing) {
    Road road;
    road.activate();
    road.path->close();
    EXPECT_EQ(road.take(), (std::vector<std::string>{"inactive", "change"}));
    road.path->onDatagram(road.client.seal({4, 0, 0, 1}), road.now);
    road.feedback();
    road.pump(2000000);
    road.path->shutdown();
    for (const std::string& call : road.take()) EXPECT_EQ(call.rfind("event", 0), 0u) << call;
    EXPECT_FALSE(road.offer(mediaFrame(1, 1, 100)));
}

TEST(UdpMediaPath, SealingFailureDisablesTheRoadForGood) {
    Road road;
    road.activate();
    road.crypto.gcmEncrypt = [](CryptoHandle, std::span<const std::uint8_t, kGcmNonceBytes>, std::span<const std::uint8_t>,
                                std::span<const std::uint8_t>, std::span<std::uint8_t>,
                                std::span<std::uint8_t, kGcmTagBytes>, std::uint32_t& written) {
        written = 0;
        return static_cast<std::int32_t>(0xC0000001u);
    };
    road.pump(250000);
    EXPECT_EQ(road.take(), (std::vector<std::string>{"change", "inactive", "event 2 7 0"}));
    EXPECT_TRUE(road.path->disabled());
    road.feedback();
    road.pump(400000000);
    EXPECT_EQ(road.path->state(), kUdpPathIdle) << "never ready again";
}

}  // namespace
}  // namespace host
