#include "broker/channel/agent_send_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

OutgoingMessage textMessage(std::size_t size, char fill = 'x') {
    OutgoingMessage m;
    m.text = true;
    m.payload.assign(size, static_cast<std::uint8_t>(fill));
    return m;
}

OutgoingMessage agentSendQueueFrame(std::uint8_t kind, std::uint8_t flags, std::size_t size = 100, std::uint16_t epoch = 0) {
    OutgoingMessage m;
    m.text = false;
    m.payload.assign(size, 0);
    m.payload[0] = kind;
    m.payload[1] = flags;
    m.payload[2] = static_cast<std::uint8_t>(epoch & 0xFF);
    m.payload[3] = static_cast<std::uint8_t>(epoch >> 8);
    return m;
}

OutgoingMessage delta(std::size_t size = 100) { return agentSendQueueFrame(1, 0, size); }
OutgoingMessage key(std::size_t size = 100) { return agentSendQueueFrame(1, 1, size); }
OutgoingMessage audio(std::size_t size = 100) { return agentSendQueueFrame(2, 0, size); }
OutgoingMessage tile(std::size_t size = 100) {
    OutgoingMessage m = agentSendQueueFrame(1, 1, size);
    m.payload[12] = 'T';
    m.payload[13] = 'S';
    m.payload[14] = 'L';
    m.payload[15] = '1';
    return m;
}

OutgoingMessage cursorState(std::uint16_t epoch, bool withPosition, std::uint8_t marker) {
    OutgoingMessage m = agentSendQueueFrame(3, 0, kCursorStateFrameSize, epoch);
    m.payload[12] = 2;
    m.payload[13] = withPosition ? 3 : 1;
    m.payload[16] = marker;  // shape id byte, tells frames apart
    if (withPosition) {
        for (int i = 0; i < 8; ++i) m.payload[20 + i] = static_cast<std::uint8_t>(marker + i);
    }
    return m;
}

TEST(QueueClassify, ByFlagsAndFrameHeader) {
    struct Case {
        const char* name;
        OutgoingMessage message;
        QueueClass expected;
    };
    OutgoingMessage marker;
    marker.capabilitiesMarker = true;
    OutgoingMessage markedBinary = key();
    markedBinary.text = false;
    markedBinary.capabilitiesMarker = true;
    OutgoingMessage tileWithoutKeyFlag = tile();
    tileWithoutKeyFlag.payload[1] = 0;
    const Case cases[] = {
        {"text", textMessage(20), kQueueControl},
        {"marker", marker, kQueueControl},
        {"marked binary", markedBinary, kQueueControl},
        {"12 bytes of video", agentSendQueueFrame(1, 1, 12), kQueueControl},
        {"13 bytes of video", agentSendQueueFrame(1, 1, 13), kQueueVideoKey},
        {"delta", delta(), kQueueVideoDelta},
        {"key", key(), kQueueVideoKey},
        {"tile ignores flags", tileWithoutKeyFlag, kQueueLosslessTile},
        {"audio", audio(), kQueueAudio},
        {"cursor state", cursorState(0, false, 1), kQueueControl},
        {"unknown kind", agentSendQueueFrame(9, 0), kQueueControl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyOutgoing(c.message), c.expected);
    }
}

void expectCountersMatch(const AgentSendQueue& q) {
    std::size_t mc = 0, cc = 0;
    std::uint64_t mb = 0, cb = 0;
    for (const auto& m : q.messages()) {
        if (m.queueClass == kQueueControl) {
            ++cc;
            cb += m.payload.size();
        } else {
            ++mc;
            mb += m.payload.size();
        }
    }
    EXPECT_EQ(q.mediaCount(), mc);
    EXPECT_EQ(q.mediaBytes(), mb);
    EXPECT_EQ(q.controlCount(), cc);
    EXPECT_EQ(q.controlBytes(), cb);
}

TEST(SendQueueControl, StallsAtTheMessageLimitEvenForATinyMessage) {
    AgentSendQueue q;
    for (std::size_t i = 0; i < kControlQueueMaxMessages; ++i) {
        ASSERT_TRUE(q.push(textMessage(1), kMediaQueueLimitFixed).accepted);
    }
    QueuePushResult r = q.push(textMessage(1), kMediaQueueLimitFixed);
    EXPECT_FALSE(r.accepted);
    EXPECT_TRUE(r.stalled);
    EXPECT_EQ(q.controlCount(), kControlQueueMaxMessages);
    expectCountersMatch(q);
}

TEST(SendQueueControl, ByteLimitIsInclusive) {
    struct Case {
        std::size_t last;
        bool accepted;
    };
    const std::size_t first = kControlQueueMaxBytes - 1000;
    for (const Case c : {Case{1000, true}, Case{1001, false}}) {
        SCOPED_TRACE(c.last);
        AgentSendQueue q;
        ASSERT_TRUE(q.push(textMessage(first), kMediaQueueLimitFixed).accepted);
        QueuePushResult r = q.push(textMessage(c.last), kMediaQueueLimitFixed);
        EXPECT_EQ(r.accepted, c.accepted);
        EXPECT_EQ(r.stalled, !c.accepted);
        EXPECT_EQ(q.controlBytes(), first + (c.accepted ? c.last : 0));
    }
}

TEST(SendQueueControl, NeverDroppedForMedia) {
    AgentSendQueue q;
    ASSERT_TRUE(q.push(textMessage(10), kMediaQueueLimitFixed).accepted);
    for (int i = 0; i < 100; ++i) q.push(delta(), kMediaQueueLimitFixed);
    for (int i = 0; i < 100; ++i) q.push(audio(), kMediaQueueLimitFixed);
    q.push(key(), kMediaQueueLimitFixed);
    EXPECT_EQ(q.controlCount(), 1u);
    EXPECT_TRUE(q.messages().front().text);
    EXPECT_LE(q.mediaCount(), kMediaQueueLimitFixed);
    expectCountersMatch(q);
}

TEST(SendQueueMedia, FullQueueDropsVideoKeepsTilesAndAudio) {
    struct Case {
        const char* name;
        OutgoingMessage incoming;
        bool accepted;
        std::uint64_t videoDropped;
    };
    const Case cases[] = {
        {"key frame", key(), true, 20},
        {"tile", tile(), true, 20},
        {"audio", audio(), true, 20},
        {"delta", delta(), false, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSendQueue q;
        for (int i = 0; i < 20; ++i) ASSERT_TRUE(q.push(delta(), kMediaQueueLimitFixed).accepted);
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(q.push(tile(), kMediaQueueLimitFixed).accepted);
        for (int i = 0; i < 6; ++i) ASSERT_TRUE(q.push(audio(), kMediaQueueLimitFixed).accepted);
        ASSERT_EQ(q.mediaCount(), 32u);
        QueuePushResult r = q.push(c.incoming, kMediaQueueLimitFixed);
        EXPECT_EQ(r.accepted, c.accepted);
        EXPECT_EQ(r.videoDropped, c.videoDropped);
        EXPECT_EQ(r.otherDropped, 0u);
        EXPECT_EQ(q.mediaCount(), 12u + (c.accepted ? 1 : 0));
        const bool isKey = classifyOutgoing(c.incoming) == kQueueVideoKey;
        EXPECT_EQ(q.skipUntilKey(), !isKey);
        EXPECT_EQ(r.skippingVideo, !isKey);
        expectCountersMatch(q);
    }
}

TEST(SendQueueMedia, DeltasDroppedUntilAKeyFrameIsAdmitted) {
    AgentSendQueue q;
    for (int i = 0; i < 32; ++i) q.push(delta(), kMediaQueueLimitFixed);
    q.push(delta(), kMediaQueueLimitFixed);
    ASSERT_TRUE(q.skipUntilKey());
    for (int i = 0; i < 5; ++i) {
        QueuePushResult r = q.push(delta(), kMediaQueueLimitFixed);
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.videoDropped, 1u);
        EXPECT_TRUE(r.skippingVideo);
    }
    EXPECT_TRUE(q.push(audio(), kMediaQueueLimitFixed).accepted);
    EXPECT_TRUE(q.push(key(), kMediaQueueLimitFixed).accepted);
    EXPECT_FALSE(q.skipUntilKey());
    EXPECT_TRUE(q.push(delta(), kMediaQueueLimitFixed).accepted);
    expectCountersMatch(q);
}

TEST(SendQueueMedia, KeyFrameRemovesAudioFromTheFrontUntilItFits) {
    AgentSendQueue q;
    for (int i = 0; i < 32; ++i) {
        OutgoingMessage a = audio();
        a.payload[4] = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(q.push(std::move(a), kMediaQueueLimitFixed).accepted);
    }
    QueuePushResult r = q.push(key(), kMediaQueueLimitFixed);
    EXPECT_TRUE(r.accepted);
    EXPECT_EQ(r.audioDropped, 1u);
    EXPECT_EQ(r.otherDropped, 1u);
    EXPECT_EQ(r.videoDropped, 0u);
    EXPECT_FALSE(r.skippingVideo);
    EXPECT_EQ(q.messages().front().payload[4], 1) << "the oldest audio frame went";
    EXPECT_EQ(q.mediaCount(), 32u);
    expectCountersMatch(q);
}

TEST(SendQueueMedia, ByteLimitWithTheLimitsOfBothModes) {
    struct Case {
        std::size_t limit;
        std::size_t lastSize;
        bool accepted;
    };
    const std::size_t big = 1 << 20;  // 8 frames fill 8 MiB exactly
    const Case cases[] = {
        {kMediaQueueLimitFixed, 0, false},
        {kMediaQueueLimitAdaptive, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        AgentSendQueue q;
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(q.push(audio(big), c.limit).accepted);
        EXPECT_EQ(q.mediaBytes(), kMediaQueueMaxBytes);
        QueuePushResult r = q.push(audio(13), c.limit);
        EXPECT_FALSE(r.accepted);
        EXPECT_EQ(r.audioDropped, 1u);
        EXPECT_EQ(r.otherDropped, 1u);
    }
    // Exactly at the byte limit is admitted.
    AgentSendQueue q;
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(q.push(audio(big), kMediaQueueLimitFixed).accepted);
    EXPECT_TRUE(q.push(audio(big), kMediaQueueLimitFixed).accepted);
}

TEST(SendQueueMedia, AdaptiveLimitIs128) {
    AgentSendQueue q;
    for (int i = 0; i < 128; ++i) ASSERT_TRUE(q.push(audio(), kMediaQueueLimitAdaptive).accepted);
    EXPECT_FALSE(q.push(audio(), kMediaQueueLimitAdaptive).accepted);
    EXPECT_EQ(q.mediaCount(), 128u);
}

TEST(SendQueueCursor, NewerStateReplacesOlderAndInheritsItsPosition) {
    struct Case {
        const char* name;
        bool olderPosition;
        bool newerPosition;
        std::uint8_t expectedPositionMarker;  // 0: no position
    };
    const Case cases[] = {
        {"only older has a position", true, false, 10},
        {"both have one: newer kept", true, true, 20},
        {"neither", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSendQueue q;
        q.push(textMessage(5), kMediaQueueLimitFixed);
        q.push(cursorState(7, c.olderPosition, 10), kMediaQueueLimitFixed);
        q.push(cursorState(8, true, 30), kMediaQueueLimitFixed);  // other epoch stays
        q.push(cursorState(7, c.newerPosition, 20), kMediaQueueLimitFixed);
        ASSERT_EQ(q.size(), 3u);
        const OutgoingMessage& kept = q.messages().back();
        EXPECT_EQ(kept.payload[16], 20) << "the newer frame stays";
        EXPECT_EQ(q.messages()[1].payload[16], 30);
        if (c.expectedPositionMarker) {
            EXPECT_TRUE(kept.payload[13] & 2);
            EXPECT_EQ(kept.payload[20], c.expectedPositionMarker);
            EXPECT_EQ(kept.payload[27], c.expectedPositionMarker + 7);
        } else {
            EXPECT_FALSE(kept.payload[13] & 2);
        }
        expectCountersMatch(q);
    }
}

TEST(SendQueueTake, AudioOvertakesVideoButNeverControl) {
    struct Case {
        const char* name;
        std::vector<OutgoingMessage> queued;
        std::uint8_t firstClass;
    };
    const Case cases[] = {
        {"video video audio control", {delta(), delta(), audio(), textMessage(3)}, kQueueAudio},
        {"video control audio", {delta(), textMessage(3), audio()}, kQueueVideoDelta},
        {"control audio", {textMessage(3), audio()}, kQueueControl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentSendQueue q;
        for (const auto& m : c.queued) q.push(m, kMediaQueueLimitFixed);
        auto taken = q.takeNext();
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->queueClass, c.firstClass);
        EXPECT_EQ(q.size(), c.queued.size() - 1);
        expectCountersMatch(q);
    }
    AgentSendQueue empty;
    EXPECT_FALSE(empty.takeNext());
}

TEST(SendQueue, DropMediaFramesAndClearResetEverything) {
    AgentSendQueue q;
    for (int i = 0; i < 40; ++i) q.push(delta(), kMediaQueueLimitFixed);
    q.push(textMessage(9), kMediaQueueLimitFixed);
    q.push(audio(), kMediaQueueLimitFixed);
    ASSERT_TRUE(q.skipUntilKey());
    q.dropMediaFrames();
    EXPECT_FALSE(q.skipUntilKey());
    EXPECT_EQ(q.mediaCount(), 0u);
    EXPECT_EQ(q.controlCount(), 1u);
    expectCountersMatch(q);
    q.clear();
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.controlBytes(), 0u);
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// Past the pace's budget a delta or tile is dropped (a delta starts the skip), a key frame takes
// the place of the queued video, audio and control texts still go in, and an empty media part
// takes a frame of any size.
TEST(SendQueueBudget, PastTheBudgetDeltasGiveWayAndAKeyFrameReplacesTheQueuedVideo) {
    AgentSendQueue q;
    q.setMediaBudget(20000);
    EXPECT_TRUE(q.push(key(50000), kMediaQueueLimitAdaptive).accepted) << "an empty media part takes any one frame";
    q.dropMediaFrames();
    EXPECT_TRUE(q.push(key(12000), kMediaQueueLimitAdaptive).accepted);
    EXPECT_TRUE(q.push(delta(6000), kMediaQueueLimitAdaptive).accepted) << "within the budget";

    struct Step {
        const char* what;
        OutgoingMessage message;
        bool accepted;
        bool skipping;
        std::uint64_t videoDropped;
        std::uint64_t otherDropped;
    };
    Step steps[] = {
        {"a delta past the budget", delta(6000), false, true, 1, 0},
        {"the next delta, skipping", delta(100), false, true, 1, 0},
        {"a tile past the budget", tile(6000), false, true, 0, 1},
        {"audio", audio(3000), true, true, 0, 0},
        {"a control text", textMessage(4000), true, true, 0, 0},
        {"a key frame past the budget", key(15000), true, false, 2, 0},
        {"a delta after it, within the budget", delta(1000), true, false, 0, 0},
    };
    for (Step& s : steps) {
        SCOPED_TRACE(s.what);
        const QueuePushResult r = q.push(std::move(s.message), kMediaQueueLimitAdaptive);
        EXPECT_EQ(r.accepted, s.accepted);
        EXPECT_EQ(q.skipUntilKey(), s.skipping);
        EXPECT_EQ(r.videoDropped, s.videoDropped);
        EXPECT_EQ(r.otherDropped, s.otherDropped);
    }
    EXPECT_EQ(q.mediaBytes(), 3000u + 15000u + 1000u);
    EXPECT_EQ(q.controlCount(), 1u);
}

TEST(SendQueueBudget, ThePaceBoundsTheMediaOnlyWhileTheLinkHoldsTheSenderBack) {
    constexpr std::int64_t kMsNs = 1000000;
    struct Case {
        const char* what;
        std::int64_t heldPerWriteNs;  // each of 100 writes of 2500 bytes, 20 ms apart
        std::uint64_t budget;
    };
    const Case cases[] = {
        {"writes that leave at once", kMsNs / 10, kMediaQueueMaxBytes},
        {"a link of 125000 bytes a second", 20 * kMsNs, 50000},
        {"a link of 12500 bytes a second", 200 * kMsNs, kMediaBudgetMinBytes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChannelPace pace;
        std::int64_t now = 1000 * kMsNs;
        for (int i = 0; i < 100; ++i) {
            now += 20 * kMsNs;
            pace.noteWrite(now, 2500, c.heldPerWriteNs);
        }
        const std::uint64_t budget = pace.mediaBudget(now);
        EXPECT_NEAR(static_cast<double>(budget), static_cast<double>(c.budget), c.budget * 0.01);
        EXPECT_EQ(pace.mediaBudget(now + 3000 * kMsNs), kMediaQueueMaxBytes) << "a pace older than its window";
    }
}

}  // namespace
}  // namespace host
