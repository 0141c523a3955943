#include "broker/udp/udp_grant.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "foundation/text/text.h"

namespace host {
namespace {

const char kTicket[] = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";  // bytes 100..131
const char kId[] = "AQIDBAUGBwg=";                                      // 01..08

std::string grantText(const std::string& relays = R"([{"host":"relay-1.example.net","port":3478}])",
                      const std::string& id = kId, const std::string& ticket = kTicket,
                      const std::string& expiresAt = "1700000000000", const std::string& extra = "") {
    return R"({"type":"udp.grant","protocol":"udp-media-v1","relays":)" + relays + R"(,"expiresAt":)" + expiresAt +
           R"(,"id":")" + id + R"(","ticket":")" + ticket + "\"" + extra + "}";
}

UdpGrant parse(const std::string& text) { return parseUdpGrant(parseControlJson(text), text.size()); }

TEST(UdpGrant, EveryRuleOfTheMessage) {
    const std::string nineRelays = [] {
        std::string list = "[";
        for (int i = 0; i < 9; ++i) list += std::string(i ? "," : "") + R"({"host":"r.example","port":1})";
        return list + "]";
    }();
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"valid", grantText(), true},
        {"other members are ignored", grantText(R"([{"host":"10.0.0.1","port":65535}])", kId, kTicket, "1",
                                                ",\"sessionId\":\"x\""),
         true},
        {"nine relays", grantText(nineRelays), false},
        {"no relay", grantText("[]"), false},
        {"host of 253 characters", grantText(R"([{"host":")" + std::string(253, 'a') + R"(","port":1}])"), true},
        {"host of 254 characters", grantText(R"([{"host":")" + std::string(254, 'a') + R"(","port":1}])"), false},
        {"host with an underscore", grantText(R"([{"host":"relay_1","port":1}])"), false},
        {"one bad relay of two", grantText(R"([{"host":"a","port":1},{"host":"b","port":0}])"), false},
        {"port 65536", grantText(R"([{"host":"a","port":65536}])"), false},
        {"port as text", grantText(R"([{"host":"a","port":"1"}])"), false},
        {"fractional expiry", grantText(R"([{"host":"a","port":1}])", kId, kTicket, "1.5"), false},
        {"expiry 0", grantText(R"([{"host":"a","port":1}])", kId, kTicket, "0"), false},
        {"expiry 2^53", grantText(R"([{"host":"a","port":1}])", kId, kTicket, "9007199254740992"), false},
        {"id with leftover bits", grantText(R"([{"host":"a","port":1}])", "AQIDBAUGBwh="), false},
        {"id without its padding", grantText(R"([{"host":"a","port":1}])", "AQIDBAUGBwgA"), false},
        {"ticket of 43 characters", grantText(R"([{"host":"a","port":1}])", kId, std::string(kTicket).substr(1)), false},
        {"ticket of 45 characters", grantText(R"([{"host":"a","port":1}])", kId, std::string("A") + kTicket), false},
        {"another protocol", R"({"type":"udp.grant","protocol":"udp-media-v2","relays":[{"host":"a","port":1}],)"
                             R"("expiresAt":1,"id":"AQIDBAUGBwg=","ticket":")" +
                                 std::string(kTicket) + "\"}",
         false},
        {"text over 2048 bytes", grantText(R"([{"host":"a","port":1}])", kId, kTicket, "1",
                                           ",\"pad\":\"" + std::string(1900, 'x') + "\""),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UdpGrant grant = parse(c.text);
        EXPECT_EQ(grant.valid, c.valid);
        if (!grant.valid) {
            EXPECT_EQ(grant.ticket, (std::array<std::uint8_t, 32>{})) << "nothing of the ticket stays";
        }
    }
    const UdpGrant grant = parse(grantText(R"([{"host":"a.example","port":3478},{"host":"10.1.2.3","port":9}])"));
    ASSERT_TRUE(grant.valid);
    ASSERT_EQ(grant.relays.size(), 2u);
    EXPECT_EQ(grant.relays[1].host, "10.1.2.3");
    EXPECT_EQ(grant.relays[0].port, 3478);
    EXPECT_EQ(lowerHex(grant.id), "0102030405060708");
    EXPECT_EQ(grant.ticket[0], 100);
    EXPECT_EQ(grant.ticket[31], 131);
}

TEST(UdpGrant, ProbeTagsAreTheTicketsHmacOverLabelAndId) {
    UdpGrant grant = parse(grantText());
    // HMAC-SHA256 computed by Python's hmac module.
    const auto bind = udpProbeTag(sharedUdpCryptoAccess(), grant, kUdpBindLabel);
    const auto ack = udpProbeTag(sharedUdpCryptoAccess(), grant, kUdpAckLabel);
    ASSERT_TRUE(bind && ack);
    EXPECT_EQ(lowerHex(*bind), "4ee417504f4d85e457340d4feb8e6872fb350efa6f95ffb971dffc642170b78c");
    EXPECT_EQ(lowerHex(*ack), "c8a377a4fd775c992bb25860c73997f74aa97b02a43a8d72537d60260b9759ea");
    EXPECT_EQ(kUdpBindLabel.size(), 19u);
    EXPECT_EQ(kUdpAckLabel.size(), 18u);
    const auto datagram = udpProbeDatagram(1, grant.id, *bind);
    EXPECT_EQ(lowerHex(std::span(datagram.data(), 9)), "010102030405060708");
    grant.wipeTicket();
    EXPECT_EQ(grant.ticket, (std::array<std::uint8_t, 32>{}));
}

// Wherever a grant goes, the place it leaves keeps nothing of the ticket: the source of a move
// and the storage of a grant that ended.
TEST(UdpGrant, NoPlaceTheGrantLeavesKeepsTheTicket) {
    using Storage = std::array<std::byte, sizeof(UdpGrant)>;
    struct Case {
        const char* name;
        // Ends or empties the grant in `storage`; `kept` receives what moved out, if anything.
        std::function<void(UdpGrant& held, std::optional<UdpGrant>& kept)> leave;
        bool destroyed;
    };
    const Case cases[] = {
        {"moved into a new grant", [](UdpGrant& held, std::optional<UdpGrant>& kept) { kept.emplace(std::move(held)); },
         false},
        {"moved over another grant",
         [](UdpGrant& held, std::optional<UdpGrant>& kept) {
             kept.emplace();
             *kept = std::move(held);
         },
         false},
        {"ended", [](UdpGrant& held, std::optional<UdpGrant>&) { held.~UdpGrant(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        alignas(UdpGrant) Storage storage{};
        UdpGrant* held = new (storage.data()) UdpGrant(parse(grantText()));
        ASSERT_TRUE(held->valid);
        const std::size_t at = static_cast<std::size_t>(reinterpret_cast<std::byte*>(held->ticket.data()) - storage.data());
        std::optional<UdpGrant> kept;
        c.leave(*held, kept);
        if (kept) {
            EXPECT_EQ(kept->ticket[0], 100);
            EXPECT_EQ(kept->ticket[31], 131);
        }
        EXPECT_EQ(std::vector<std::byte>(storage.begin() + at, storage.begin() + at + 32), std::vector<std::byte>(32))
            << "the ticket's bytes stayed behind";
        if (!c.destroyed) {
            EXPECT_FALSE(held->valid);
            held->~UdpGrant();
        }
    }
}

// A probe over relays whose resolution and sends are recorded.
struct Probe {
    UdpProbeState state;
    std::vector<bool> resolvable;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> binds;  // (time, relay)
    std::vector<std::vector<std::uint8_t>> pongs;
    std::uint64_t now = 0;

    explicit Probe(std::vector<bool> relays, std::uint64_t start = 10000) : resolvable(std::move(relays)) {
        state.id = {1, 2, 3, 4, 5, 6, 7, 8};
        state.bindDatagram[0] = 1;
        state.expectedAck = udpProbeDatagram(2, state.id, std::array<std::uint8_t, 32>{9, 9, 9});
        state.relayCount = resolvable.size();
        state.relayState.assign(resolvable.size(), 0);
        state.startMs = start;
        state.resolveRelay = [this](std::uint64_t relay) { return bool(resolvable[relay]); };
        state.sendToRelay = [this](std::uint64_t relay, std::span<const std::uint8_t> datagram) {
            if (datagram.size() == kUdpProbeDatagramBytes) binds.emplace_back(now - state.startMs, relay);
            if (datagram.size() == kUdpPingBytes) pongs.emplace_back(datagram.begin(), datagram.end());
            return true;
        };
    }
    // Runs the probe as its thread does: at every deadline until it is done.
    void runUntilDone() {
        now = state.startMs;
        for (int i = 0; i < 100; ++i) {
            const auto deadline = state.tick(now);
            if (!deadline) return;
            now = *deadline;
        }
    }
};

TEST(UdpProbe, EachRelayGetsThreeTicksInTurnForFiveSeconds) {
    Probe probe({true, true, true});
    probe.runUntilDone();
    ASSERT_EQ(probe.binds.size(), 25u);
    for (std::size_t i = 0; i < probe.binds.size(); ++i) {
        EXPECT_EQ(probe.binds[i].first, 200 * i);
        EXPECT_EQ(probe.binds[i].second, (i / 3) % 3);
    }
    EXPECT_TRUE(probe.state.done);
    EXPECT_EQ(probe.state.result.kind, kUdpProbeUnanswered);
    EXPECT_EQ(probe.state.result.relayIndex, 2u) << "4800 ms went to relay 8 % 3";
    EXPECT_EQ(probe.now, probe.state.startMs + 5000);
}

TEST(UdpProbe, UnresolvableRelays) {
    Probe none({false, false});
    none.runUntilDone();
    EXPECT_TRUE(none.binds.empty());
    EXPECT_EQ(none.state.result.kind, kUdpProbeUnresolvable);
    EXPECT_EQ(none.state.result.relayIndex, 1u);
    EXPECT_EQ(none.now, none.state.startMs + 600) << "found at relay 1's first tick";

    Probe second({false, true});
    second.runUntilDone();
    EXPECT_EQ(second.binds.front().first, 600u) << "relay 0's ticks send nothing";
    EXPECT_EQ(second.state.result.kind, kUdpProbeUnanswered);

    Probe unsent({true});
    unsent.state.sendToRelay = [](std::uint64_t, std::span<const std::uint8_t>) { return false; };
    unsent.runUntilDone();
    EXPECT_EQ(unsent.state.result.kind, kUdpProbeFailed) << "no bind datagram ever left";
}

TEST(UdpProbe, ALateWakeUpServesOnlyTheCurrentSlot) {
    Probe probe({true, true});
    probe.now = probe.state.startMs + 1000;
    const auto deadline = probe.state.tick(probe.now);
    ASSERT_EQ(probe.binds.size(), 1u);
    EXPECT_EQ(probe.binds[0].second, 1u) << "slot 5 belongs to relay 1";
    EXPECT_EQ(deadline, probe.state.startMs + 1200);
}

TEST(UdpProbe, OnlyTheExactAcknowledgementActivatesARelay) {
    Probe probe({true, true});
    probe.state.tick(probe.state.startMs);
    auto forged = probe.state.expectedAck;
    forged[40] ^= 1;
    probe.state.onDatagram(0, forged, probe.state.startMs + 10);
    EXPECT_FALSE(probe.state.done);
    probe.state.onDatagram(0, std::span(probe.state.expectedAck.data(), 40), probe.state.startMs + 10);
    EXPECT_FALSE(probe.state.done);
    probe.state.onDatagram(1, probe.state.expectedAck, probe.state.startMs + 20);
    EXPECT_TRUE(probe.state.active);
    EXPECT_EQ(probe.state.activeRelay, 1u);
    EXPECT_EQ(probe.state.result.kind, kUdpProbeAcknowledged);
    EXPECT_EQ(probe.state.result.relayIndex, 1u);
    EXPECT_FALSE(probe.state.tick(probe.state.startMs + 6000)) << "a final result stays";
    EXPECT_EQ(probe.state.result.kind, kUdpProbeAcknowledged);
}

TEST(UdpProbe, PingsAreAnsweredAtMostAHundredTimesASecond) {
    Probe probe({true, true});
    probe.state.onDatagram(1, probe.state.expectedAck, probe.state.startMs);
    std::vector<std::uint8_t> ping(kUdpPingBytes, 0xEE);
    ping[0] = 0x03;
    ping[9] = 0x01;
    ping[10] = ping[11] = ping[12] = 0;
    probe.state.onDatagram(0, ping, 20000);  // not the active relay
    EXPECT_TRUE(probe.pongs.empty());
    for (int i = 0; i < 101; ++i) probe.state.onDatagram(1, ping, 20000 + static_cast<std::uint64_t>(i));
    ASSERT_EQ(probe.pongs.size(), 100u);
    EXPECT_TRUE(probe.state.pongSent);
    std::vector<std::uint8_t> pong = ping;
    for (int i = 0; i < 8; ++i) pong[1 + i] = static_cast<std::uint8_t>(i + 1);
    pong[9] = 0x02;
    EXPECT_EQ(probe.pongs[0], pong);
    probe.state.onDatagram(1, ping, 20999);
    EXPECT_EQ(probe.pongs.size(), 100u) << "the oldest is 999 ms old";
    probe.state.onDatagram(1, ping, 21000);
    EXPECT_EQ(probe.pongs.size(), 101u);
    ping[10] = 1;
    probe.state.onDatagram(1, ping, 30000);
    EXPECT_EQ(probe.pongs.size(), 101u) << "not a keep-alive ping";
}

}  // namespace
}  // namespace host
