// The UDP leg end to end on loopback against the Python relay and client of tools/: bind, keys,
// the road active on a key frame, fragments reassembled byte-exact by the client, a silent client
// sends media back to the host channel with a key frame request, the road returns after its
// back-off, and under 5 % loss with reordering every frame the client completes is exact.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <random>
#include <set>

#include "broker/linux/udp_relay_peer_testing.h"
#include "broker/udp_probe_leg.h"
#include "foundation/clocks.h"
#include "foundation/text.h"

namespace host {
namespace {

const char kTicket[] = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
const char kId[] = "AQIDBAUGBwg=";
const std::string kSession = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
constexpr std::int32_t kBitrate = 20000000;

// What the leg told the agent, in order.
struct Calls {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;

    void add(std::string call) {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back(std::move(call));
        changed.notify_all();
    }
    std::size_t count(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
    }
    bool waitCount(const std::string& call, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call)) >= n;
        });
    }
};

// Steady time that the test can move forward (the back-off is 30 s).
std::atomic<std::uint64_t> clockOffsetUs{0};

UdpProbeLegOptions recordingOptions(Calls& calls, const UdpLegPlatform& platform) {
    UdpProbeLegOptions options;
    options.onProbeResult = [&calls](std::uint32_t kind, std::uint32_t relay) {
        calls.add("probe " + std::to_string(kind) + " " + std::to_string(relay));
    };
    const UdpSocketAccess sockets = platform.sockets;
    options.resolve = [sockets](const UdpRelayAddress& relay) { return resolveUdpRelay(sockets, relay); };
    options.path.onChange = [&calls] { calls.add("change"); };
    options.path.onFeedback = [](std::uint64_t, std::uint32_t, std::uint32_t) { return 0; };
    options.path.onActiveChanged = [&calls](bool active) {
        calls.add(active ? "active" : "inactive");
        return 0;
    };
    options.path.onPathEvent = [&calls](std::uint32_t stage, std::uint32_t error, std::uint32_t cause) {
        calls.add("event " + std::to_string(stage) + " " + std::to_string(error) + " " + std::to_string(cause));
    };
    return options;
}

UdpLegPlatform movableClockPlatform() {
    UdpLegPlatform platform = defaultUdpLegPlatform();
    platform.nowUs = [] { return static_cast<std::uint64_t>(steadyNanoseconds() / 1000) + clockOffsetUs.load(); };
    return platform;
}

std::shared_ptr<UdpProbeLeg> startLeg(std::uint16_t port, Calls& calls) {
    const std::string text = R"({"type":"udp.grant","protocol":"udp-media-v1","relays":[{"host":"127.0.0.1","port":)" +
                             std::to_string(port) + R"(}],"expiresAt":1,"id":")" + kId + R"(","ticket":")" + kTicket +
                             "\"}";
    UdpGrant grant = parseUdpGrant(parseControlJson(text), text.size());
    EXPECT_TRUE(grant.valid);
    const UdpLegPlatform platform = movableClockPlatform();
    return startUdpProbeLeg(std::move(grant), recordingOptions(calls, platform), platform);
}

bool waitState(UdpMediaPath& path, std::uint8_t state) {
    for (int i = 0; i < 1000; ++i) {
        if (path.state() == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Media frames with random payloads, remembered by digest.
struct Frames {
    std::mt19937 random{7};
    std::map<std::string, std::size_t> sent;  // sha256 -> size

    std::vector<std::uint8_t> make(bool key, std::size_t size) {
        std::vector<std::uint8_t> m(size);
        for (auto& b : m) b = static_cast<std::uint8_t>(random());
        m[0] = 1;
        m[1] = key ? 1 : 0;
        m[2] = m[3] = 0;
        sent[sha256Hex(std::span<const std::uint8_t>(m))] = size;
        return m;
    }
    bool offer(UdpProbeLeg& leg, bool key, std::size_t size) {
        auto m = make(key, size);
        const bool taken = leg.path().offer(false, m, false);
        if (taken) leg.wake();
        return taken;
    }
};

TEST(UdpLegE2e, KeysMediaFallbackRecoveryAndLoss) {
    testing::UdpRelayPeer peer(kTicket, kId, kSession);
    ASSERT_NE(peer.port(), 0);
    Calls calls;
    clockOffsetUs = 0;
    auto leg = startLeg(peer.port(), calls);
    ASSERT_TRUE(leg);
    ASSERT_TRUE(peer.waitForEvent("bound"));
    ASSERT_TRUE(calls.waitCount("probe 1 0", 1));

    // Keys: taken only once the relay has passed a pong.
    for (int i = 0; i < 1000 && !leg->path().relayReady.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(leg->path().relayReady.load());
    peer.command(R"({"cmd":"key"})");
    const auto key = peer.waitForEvent("key");
    ASSERT_TRUE(key);
    const auto reply = leg->path().acceptKey(parseControlJson(jsonString(&jsonMember(&*key, "message"))), kSession, kBitrate);
    ASSERT_TRUE(reply);
    leg->wake();
    peer.command(R"({"cmd":"hostKey","text":)" + jsonQuote(*reply) + "}");
    ASSERT_TRUE(peer.waitForEvent("keyed"));

    // The client's feedback makes the road ask for a key frame; the first goes by the host channel.
    ASSERT_TRUE(calls.waitCount("change", 1));
    Frames frames;
    EXPECT_FALSE(frames.offer(*leg, true, 5000));
    ASSERT_TRUE(waitState(leg->path(), kUdpPathReady));
    ASSERT_TRUE(frames.offer(*leg, true, 40000));
    ASSERT_TRUE(calls.waitCount("active", 1));
    for (int i = 0; i < 20; ++i) {
        ASSERT_TRUE(frames.offer(*leg, false, 100 + static_cast<std::size_t>(i) * 1500));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto expectExact = [&](std::size_t atLeast) {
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
    };
    expectExact(21);

    // A client that stops answering: after 1 s the media goes back to the host channel with a key frame request.
    const std::size_t changes = calls.count("change");
    peer.command(R"({"cmd":"mute"})");
    ASSERT_TRUE(calls.waitCount("event 2 3 1", 1, std::chrono::seconds(5)));
    EXPECT_EQ(calls.count("inactive"), 1u);
    EXPECT_GT(calls.count("change"), changes);
    EXPECT_FALSE(frames.offer(*leg, false, 1000));

    // It answers again; 30 s later the road is ready, and active on the next key frame.
    peer.command(R"({"cmd":"mute","on":false})");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(leg->path().state(), kUdpPathIdle) << "within the back-off";
    clockOffsetUs += 30000000;
    ASSERT_TRUE(waitState(leg->path(), kUdpPathReady));
    ASSERT_TRUE(frames.offer(*leg, true, 8000));
    ASSERT_TRUE(calls.waitCount("active", 2));

    // 5 % loss and reordering on the way to the client.
    peer.command(R"({"cmd":"impair","drop":0.05,"reorder":0.05})");
    for (int i = 0; i < 60; ++i) {
        frames.offer(*leg, i % 20 == 0, 2000 + static_cast<std::size_t>(i % 7) * 1157);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    expectExact(40);
    peer.command(R"({"cmd":"status"})");
    const auto status = peer.waitForEvent("status");
    ASSERT_TRUE(status);
    EXPECT_GT(jsonNumber(&jsonMember(&*status, "lost"), 0), 0) << "the loss was real";
    EXPECT_EQ(jsonNumber(&jsonMember(&*status, "badBinds"), -1), 0);

    leg->close();
    EXPECT_TRUE(leg->waitFinished(5000));
}

TEST(UdpLegE2e, ARelayThatNeverAnswersEndsTheProbeAfterFiveSeconds) {
    // A bound port that never reads: binds arrive and go unanswered.
    const int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);
    Calls calls;
    const auto started = std::chrono::steady_clock::now();
    auto leg = startLeg(ntohs(address.sin_port), calls);
    ASSERT_TRUE(leg);
    EXPECT_TRUE(leg->waitFinished(10000));
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4900));
    EXPECT_EQ(calls.count("probe 4 0"), 1u);
    ::close(silent);
}

}  // namespace
}  // namespace host
