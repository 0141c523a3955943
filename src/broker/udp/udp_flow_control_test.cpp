#include "broker/udp/udp_flow_control.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace host {
namespace {

constexpr std::uint64_t kT0 = 50000000;  // 50 s of steady time

std::uint64_t get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}
std::uint32_t get32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

void put(std::vector<std::uint8_t>& m, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) m.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The client's feedback datagram.
std::vector<std::uint8_t> feedback(std::uint32_t completeId, std::uint32_t received, std::uint32_t lost,
                                   std::uint64_t echoed, std::uint32_t held, std::uint64_t token) {
    std::vector<std::uint8_t> m = {2, 0};
    put(m, completeId, 4);
    put(m, received, 4);
    put(m, lost, 4);
    put(m, echoed, 8);
    put(m, held, 4);
    put(m, token, 8);
    return m;
}

std::vector<std::uint8_t> retransmitRequest(const std::vector<std::array<std::uint32_t, 3>>& entries) {
    std::vector<std::uint8_t> m = {3, static_cast<std::uint8_t>(entries.size())};
    for (const auto& e : entries) {
        put(m, e[0], 4);
        put(m, e[1], 2);
        put(m, e[2], 2);
    }
    return m;
}

std::vector<std::uint8_t> udpFlowControlFrame(std::size_t size, std::uint8_t fill = 7) { return std::vector<std::uint8_t>(size, fill); }

// A flow on a counting token source, with feedback already seen.
struct Flow {
    std::uint64_t tokens = 0;
    UdpFlowControl flow{8000000, kT0, [this] { return ++tokens; }};  // 1 byte per microsecond
    std::array<std::uint8_t, 1200> out{};

    Flow() { EXPECT_TRUE(flow.onMessage(feedback(0, 0, 0, 0, 0, flow.token), kT0).valid); }
    // The next message at `now`: (type, length), or (0, 0).
    std::pair<std::uint8_t, std::size_t> next(std::uint64_t now) {
        const std::size_t n = flow.nextDatagram(now, out.data());
        return {n ? out[0] : 0, n};
    }
};

TEST(UdpFragments, CountAndLayout) {
    struct Case {
        std::uint64_t length;
        std::uint64_t count;
    };
    for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{1157, 1}, Case{1158, 2}, Case{2369536, 2048}, Case{2369537, 0}}) {
        EXPECT_EQ(udpFragmentCount(c.length), c.count) << c.length;
    }
    std::vector<std::uint8_t> bytes(1158);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    std::array<std::uint8_t, 1200> out{};
    EXPECT_EQ(buildUdpFragment(out.data(), kUdpFragmentRecovery, 0x01020304, bytes, 1), 11u);
    EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 11),
              (std::vector<std::uint8_t>{1, 2, 1, 2, 3, 4, 0, 1, 0, 2, static_cast<std::uint8_t>(1157 & 0xFF)}));
    EXPECT_EQ(buildUdpFragment(out.data(), kUdpFragmentVideo, 1, {}, 0), 10u) << "an empty frame: count 0";
    EXPECT_EQ(get16(out.data() + 8), 0);
}

TEST(UdpFlowControl, SenderReportsScheduleAndTokens) {
    std::uint64_t tokens = 0;
    UdpFlowControl flow(8000000, 0, [&] { return ++tokens; });
    std::array<std::uint8_t, 26> report{};
    EXPECT_EQ(flow.buildUdpSenderReport(0, report.data()), 200000u);
    EXPECT_EQ(get64(report.data() + 6), 1u) << "time 0 is sent as 1";
    EXPECT_EQ(get64(report.data() + 14), 1u);
    flow.buildUdpSenderReport(799000, report.data());
    EXPECT_EQ(get64(report.data() + 14), 1u) << "799 ms after the draw";
    flow.buildUdpSenderReport(800000, report.data());
    EXPECT_EQ(get64(report.data() + 14), 2u);
    EXPECT_EQ(flow.previousToken, 1u);
    flow.srtt = std::uint64_t{1} << 32;
    flow.buildUdpSenderReport(900000, report.data());
    EXPECT_EQ(get32(report.data() + 22), 4294967295u);

    flow.probeCount = 3;
    flow.probeAt = 1000000;
    for (const std::uint64_t at : {1000000u, 1020000u, 1040000u}) {
        EXPECT_EQ(flow.probeAt, at);
        flow.buildUdpSenderReport(at, report.data());
    }
    EXPECT_EQ(flow.probeAt, 0u);
    EXPECT_EQ(flow.probeCount, 0u);
}

TEST(UdpFlowControl, BucketsRefillToTheirCaps) {
    UdpFlowControl flow(800000, 0, nullptr);  // r = 0.1 byte per microsecond
    flow.sendCredit = 0;
    flow.retransmitCredit = 0;
    flow.refillUdpBuckets(1000);
    EXPECT_DOUBLE_EQ(flow.sendCredit, 300);
    EXPECT_DOUBLE_EQ(flow.retransmitCredit, 25);
    flow.refillUdpBuckets(10000000);
    EXPECT_DOUBLE_EQ(flow.sendCredit, 2400) << "1800 is below the floor";
    EXPECT_DOUBLE_EQ(flow.retransmitCredit, 2500);
}

TEST(UdpFlowControl, HeartbeatsInterleaveWithPacedFragments) {
    Flow f;
    ASSERT_TRUE(f.flow.admitFrame(udpFlowControlFrame(1158), true, false).accepted);
    EXPECT_EQ(f.next(kT0), std::make_pair(kUdpHeartbeat, kUdpHeartbeatBytes)) << "due at creation";
    EXPECT_EQ(f.next(kT0), std::make_pair(kUdpMediaFragment, std::size_t{1167}));
    EXPECT_EQ(f.next(kT0), std::make_pair(kUdpMediaFragment, std::size_t{11})) << "the second carries 1 byte";
    EXPECT_EQ(get32(f.out.data() + 2), 1u);
    EXPECT_EQ(f.flow.lastCompleteId, 1u);
    EXPECT_EQ(f.flow.lastKeySentAt, kT0);
    EXPECT_EQ(f.next(kT0 + 4999).second, 0u);
    EXPECT_EQ(f.next(kT0 + 5000).first, kUdpHeartbeat) << "the first extra report";
    EXPECT_EQ(f.next(kT0 + 24999).second, 0u);
    EXPECT_EQ(f.next(kT0 + 25000).first, kUdpHeartbeat) << "the second";
    EXPECT_EQ(f.next(kT0 + 199999).second, 0u);
    EXPECT_EQ(f.next(kT0 + 225000).first, kUdpHeartbeat) << "then every 200 ms";

    // More video pending cancels the extra reports.
    ASSERT_TRUE(f.flow.admitFrame(udpFlowControlFrame(100), false, false).accepted);
    ASSERT_TRUE(f.flow.admitFrame(udpFlowControlFrame(100), false, false).accepted);
    EXPECT_EQ(f.next(kT0 + 300000).first, kUdpMediaFragment);
    EXPECT_NE(f.flow.probeAt, 0u);
    EXPECT_EQ(f.next(kT0 + 305000).first, kUdpMediaFragment) << "the report gives way to pending video";
    EXPECT_EQ(f.flow.datagramCount, 8u);
}

TEST(UdpFlowControl, PacingWaitsForCredit) {
    Flow f;
    f.flow.rate = 0.001;  // 8 kbit/s: the credit floor of 2400 bytes is two fragments
    f.flow.sendCredit = 2400;
    ASSERT_TRUE(f.flow.admitFrame(udpFlowControlFrame(5000), true, false).accepted);
    f.next(kT0);  // the heartbeat spends nothing
    EXPECT_EQ(f.next(kT0).second, 1167u);
    EXPECT_EQ(f.next(kT0).second, 1167u);
    EXPECT_EQ(f.next(kT0).second, 0u) << "the credit is spent";
    EXPECT_EQ(f.next(kT0 + 1000000).first, kUdpHeartbeat);
    EXPECT_EQ(f.next(kT0 + 1000000).second, 1167u) << "a second refills 3000 bytes, capped at 2400";
    EXPECT_EQ(f.next(kT0 + 1000000).second, 1167u);
    EXPECT_EQ(f.next(kT0 + 1000000).second, 0u);
}

TEST(UdpFlowControl, RetransmitRequestsAreClampedCreditedAndCounted) {
    Flow f;
    ASSERT_TRUE(f.flow.admitFrame(udpFlowControlFrame(3 * 1157), true, false).accepted);  // frame 1: 3 fragments
    f.next(kT0);
    for (int i = 0; i < 3; ++i) f.next(kT0);
    ASSERT_TRUE(f.flow.admitFrame(udpFlowControlFrame(4 * 1157), false, true).accepted);  // frame 2, recovery
    for (int i = 0; i < 2; ++i) f.next(kT0);  // its first two fragments
    ASSERT_EQ(f.flow.pending.size(), 1u);
    ASSERT_EQ(f.flow.pending.front().sentFragments, 2);

    struct Case {
        const char* name;
        std::vector<std::array<std::uint32_t, 3>> entries;
        std::vector<std::uint64_t> queued;  // (id | index << 32)
    };
    const Case cases[] = {
        {"a zero count spoils the whole request", {{1, 0, 1}, {1, 1, 0}}, {}},
        {"unknown frame skipped", {{9, 0, 1}, {1, 2, 1}}, {1 | (2ull << 32)}},
        {"clamped to the fragments sent", {{2, 1, 5}}, {2 | (1ull << 32)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        f.flow.retransmit.clear();
        f.flow.onMessage(retransmitRequest(c.entries), kT0 + 1000);
        EXPECT_EQ(std::vector<std::uint64_t>(f.flow.retransmit.begin(), f.flow.retransmit.end()), c.queued);
    }
    f.flow.retransmit.clear();
    f.flow.onMessage(retransmitRequest({{1, 0, 3}}), kT0 + 1000);
    ASSERT_EQ(f.flow.retransmit.size(), 3u);
    EXPECT_EQ(f.next(kT0 + 2000).first, kUdpMediaFragment);
    EXPECT_EQ(get32(f.out.data() + 2), 1u);
    EXPECT_EQ(f.flow.retransmitCount, 1u);

    // Too little retransmission credit: the rest of the request is refused and counted.
    f.flow.retransmit.clear();
    f.flow.retransmitCredit = 1200 + 1199;  // two fragments' worth is 2400
    f.flow.lastRefillAt = kT0 + 3000;
    f.flow.onMessage(retransmitRequest({{1, 0, 3}, {2, 0, 2}}), kT0 + 3000);
    EXPECT_EQ(f.flow.retransmit.size(), 1u);
    EXPECT_EQ(f.flow.refusedFragments, 2u) << "fragments 1 and 2 of frame 1; frame 2 is never reached";

    // A fragment whose frame left the history is dropped from the queue.
    f.flow.retransmit.clear();
    f.flow.retransmit.push_back(1);
    f.next(kT0 + 700000);  // report due
    EXPECT_EQ(f.next(kT0 + 700000).first, kUdpMediaFragment);
    EXPECT_EQ(get32(f.out.data() + 2), 2u) << "frame 1 is older than 600 ms; frame 2 goes on";
    EXPECT_EQ(f.out[1], kUdpFragmentRecovery);
}

TEST(UdpFlowControl, BacklogDropsDeltaVideoUntilAKeyFrame) {
    Flow f;  // 1 byte per microsecond: 312500 bytes of delta video may wait
    EXPECT_TRUE(f.flow.admitFrame(udpFlowControlFrame(312500), false, false).accepted);
    auto r = f.flow.admitFrame(udpFlowControlFrame(1), false, false);
    EXPECT_TRUE(r.accepted) << "at the bound";
    r = f.flow.admitFrame(udpFlowControlFrame(1), false, false);
    EXPECT_FALSE(r.accepted);
    EXPECT_TRUE(r.needKey);
    EXPECT_TRUE(f.flow.admitFrame(udpFlowControlFrame(1), false, false).needKey) << "dropping until a key frame";
    EXPECT_TRUE(f.flow.admitFrame(udpFlowControlFrame(10), true, false).accepted);
    EXPECT_EQ(f.flow.pending.size(), 1u) << "the key frame flushed what waited";
    EXPECT_EQ(f.flow.queuedBytes, 10u);
    EXPECT_EQ(f.flow.protectedBytes, 10u);
    EXPECT_TRUE(f.flow.admitFrame(udpFlowControlFrame(1), false, false).accepted);
    EXPECT_TRUE(f.flow.admitFrame(udpFlowControlFrame(2369537), true, false).refused);

    Flow audio;
    EXPECT_TRUE(audio.flow.admitAudio(udpFlowControlFrame(18512)).accepted);
    EXPECT_TRUE(audio.flow.admitAudio(udpFlowControlFrame(18513)).refused);
    UdpFlowControl unseen(8000000, kT0, nullptr);
    EXPECT_FALSE(unseen.admitFrame(udpFlowControlFrame(10), true, false).accepted) << "nothing before feedback";
}

TEST(UdpFlowControl, FeedbackTokensCountersAndRoundTrips) {
    Flow f;
    const std::uint64_t token = f.flow.token;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> message;
        std::uint64_t now;
        bool valid;
        std::uint64_t rtt;
    };
    const Case cases[] = {
        {"foreign token", feedback(0, 10, 0, 0, 0, token + 100), kT0 + 10, false, 0},
        {"zero token", feedback(0, 10, 0, 0, 0, 0), kT0 + 10, false, 0},
        {"round trip", feedback(0, 10, 1, kT0 + 1000, 500, token), kT0 + 41500, true, 40000},
        {"counters went back", feedback(0, 9, 1, 0, 0, token), kT0 + 50000, false, 0},
        {"held longer than the echo", feedback(0, 12, 1, kT0 + 60000, 70000, token), kT0 + 100000, true, 0},
        {"a round trip rounds up to 1", feedback(0, 12, 1, kT0 + 60000, 40000, token), kT0 + 100000, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const UdpFeedbackResult r = f.flow.onMessage(c.message, c.now);
        EXPECT_EQ(r.valid, c.valid);
        EXPECT_EQ(r.rtt, c.rtt);
        EXPECT_EQ(f.flow.lastFeedbackAt, c.now);
    }
    EXPECT_EQ(f.flow.srtt, (7 * 40000 + 1) / 8);
    EXPECT_FALSE(f.flow.tokenMismatch);

    // Key and recovery requests wait while a key frame is on its way.
    EXPECT_TRUE(f.flow.onMessage(std::vector<std::uint8_t>{4, 0, 0, 7}, kT0 + 200000).keyRequest);
    EXPECT_EQ(f.flow.onMessage(std::vector<std::uint8_t>{4, 0, 0, 7}, kT0 + 200000).epoch, 7);
    ASSERT_TRUE(f.flow.admitFrame(udpFlowControlFrame(10), true, false).accepted);
    EXPECT_FALSE(f.flow.onMessage(std::vector<std::uint8_t>{4, 0, 0, 7}, kT0 + 200000).keyRequest);
    std::vector<std::uint8_t> recovery = {6, 0, 0, 7, 0, 0, 0, 0};
    put(recovery, 123456, 8);
    f.flow.pending.clear();
    f.flow.protectedBytes = 0;
    const UdpFeedbackResult r = f.flow.onMessage(recovery, kT0 + 300000);
    EXPECT_TRUE(r.recovery);
    EXPECT_EQ(r.pts, 123456u);
}

}  // namespace
}  // namespace host
