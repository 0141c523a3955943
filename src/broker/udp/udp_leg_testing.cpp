#include "broker/udp/udp_leg_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "foundation/time/clocks.h"
#include "foundation/text/text.h"

namespace host::testing {

std::atomic<std::uint64_t> legClockOffsetUs{0};

void LegCalls::add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::move(call));
    changed.notify_all();
}

std::size_t LegCalls::count(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

bool LegCalls::waitCount(const std::string& call, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call)) >= n;
    });
}

std::shared_ptr<UdpProbeLeg> startTestLeg(std::uint16_t port, LegCalls& calls, const UdpCryptoAccess* crypto,
                                          const std::function<void(UdpLegPlatform&, UdpProbeLegOptions&)>& adjust) {
    const std::string text = R"({"type":"udp.grant","protocol":"udp-media-v1","relays":[{"host":"127.0.0.1","port":)" +
                             std::to_string(port) + R"(}],"expiresAt":1,"id":")" + kLegId + R"(","ticket":")" +
                             kLegTicket + "\"}";
    UdpGrant grant = parseUdpGrant(parseControlJson(text), text.size());
    EXPECT_TRUE(grant.valid);
    UdpLegPlatform platform = defaultUdpLegPlatform();
    if (crypto != nullptr) platform.crypto = crypto;
    platform.nowUs = [] { return static_cast<std::uint64_t>(steadyNanoseconds() / 1000) + legClockOffsetUs.load(); };
    UdpProbeLegOptions options;
    options.onProbeResult = [&calls](std::uint32_t kind, std::uint32_t relay) {
        calls.add("probe " + std::to_string(kind) + " " + std::to_string(relay));
    };
    const UdpSocketAccess sockets = platform.sockets;
    options.resolve = [sockets](const UdpRelayAddress& relay) { return resolveUdpRelay(sockets, relay); };
    options.path.onChange = [&calls] { calls.add("change"); };
    options.path.onRecovery = [&calls](std::uint64_t pts) { calls.add("recovery " + std::to_string(pts)); };
    options.path.onFeedback = [](std::uint64_t, std::uint32_t, std::uint32_t) { return 0; };
    options.path.onActiveChanged = [&calls](bool active) {
        calls.add(active ? "active" : "inactive");
        return 0;
    };
    options.path.onPathEvent = [&calls](std::uint32_t stage, std::uint32_t error, std::uint32_t cause) {
        calls.add("event " + std::to_string(stage) + " " + std::to_string(error) + " " + std::to_string(cause));
    };
    if (adjust) adjust(platform, options);
    return startUdpProbeLeg(std::move(grant), std::move(options), std::move(platform));
}

bool waitPathState(UdpMediaPath& path, std::uint8_t state) {
    for (int i = 0; i < 2000; ++i) {
        if (path.state() == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

std::vector<std::uint8_t> LegFrames::make(bool key, std::size_t size) {
    std::vector<std::uint8_t> m(size);
    for (auto& b : m) b = static_cast<std::uint8_t>(random());
    m[0] = 1;
    m[1] = key ? 1 : 0;
    m[2] = m[3] = 0;
    sent[sha256Hex(std::span<const std::uint8_t>(m))] = size;
    return m;
}

bool LegFrames::offer(UdpProbeLeg& leg, bool key, std::size_t size) {
    auto m = make(key, size);
    const bool taken = leg.path().offer(false, m, false);
    if (taken) leg.wake();
    return taken;
}

void expectExactFrames(UdpPeerLink& peer, LegFrames& frames, std::size_t atLeast) {
    std::size_t complete = 0;
    for (;;) {
        const auto frame = peer.waitForEvent("frame", std::chrono::seconds(3));
        if (!frame) break;
        const std::string digest = jsonString(&jsonMember(&*frame, "sha256"));
        ASSERT_EQ(frames.sent.count(digest), 1u) << "a reassembled frame that was never sent";
        EXPECT_EQ(frames.sent[digest], static_cast<std::size_t>(jsonNumber(&jsonMember(&*frame, "size"), 0)));
        ++complete;
    }
    EXPECT_GE(complete, atLeast);
}

void checkKeyedRoad(UdpPeerLink& peer, UdpProbeLeg& leg, LegCalls& calls, LegFrames& frames) {
    ASSERT_TRUE(peer.waitForEvent("bound", std::chrono::seconds(10)));
    ASSERT_TRUE(calls.waitCount("probe 1 0", 1));
    // Keys are taken only once the relay has passed a pong.
    for (int i = 0; i < 2000 && !leg.path().relayReady.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(leg.path().relayReady.load());
    peer.command(R"({"cmd":"key"})");
    const auto key = peer.waitForEvent("key", std::chrono::seconds(10));
    ASSERT_TRUE(key);
    const auto reply =
        leg.path().acceptKey(parseControlJson(jsonString(&jsonMember(&*key, "message"))), kLegSession, 20000000);
    ASSERT_TRUE(reply);
    leg.wake();
    peer.command(R"({"cmd":"hostKey","text":)" + jsonQuote(*reply) + "}");
    ASSERT_TRUE(peer.waitForEvent("keyed", std::chrono::seconds(10)));

    // The client's feedback makes the road ask for a key frame; the first goes by the host channel.
    ASSERT_TRUE(calls.waitCount("change", 1));
    EXPECT_FALSE(frames.offer(leg, true, 5000));
    ASSERT_TRUE(waitPathState(leg.path(), kUdpPathReady));
    ASSERT_TRUE(frames.offer(leg, true, 40000));
    ASSERT_TRUE(calls.waitCount("active", 1));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(frames.offer(leg, false, 100 + static_cast<std::size_t>(i) * 1500));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    expectExactFrames(peer, frames, 21);
}

void checkSilentClientFallsBack(UdpPeerLink& peer, UdpProbeLeg& leg, LegCalls& calls, LegFrames& frames) {
    const std::size_t changes = calls.count("change");
    peer.command(R"({"cmd":"mute"})");
    ASSERT_TRUE(calls.waitCount("event 2 3 1", 1, std::chrono::seconds(5)));
    EXPECT_EQ(calls.count("inactive"), 1u);
    EXPECT_GT(calls.count("change"), changes) << "a key frame for the host channel";
    EXPECT_FALSE(frames.offer(leg, false, 1000));
}

}  // namespace host::testing
