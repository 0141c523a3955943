#include "host/bridge/session/worker_messages.h"

#include <gtest/gtest.h>

#include <cstring>

#include "host/bridge/bridge_testing.h"
#include "host/bridge/session/session_thread.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::FakeWorkerPlan;
using testing::ScriptedWorkerEnd;

const std::string kMarker = "{\"type\":\"stream.stats\",\"sessionId\":\"s1\",\"marker\":true}";

using testing::valueOf;

// Every worker text the service sees is consumed, forwarded (maybe rewritten) or ends the
// session; a text not meant for the client never reaches it.
TEST(WorkerMessageJudge, ConsumedForwardedRewrittenOrFatal) {
    struct Case {
        const char* name;
        std::string message;
        std::optional<std::string> forwarded;  // what the client receives, when anything
        std::int64_t cause = 0;                // non-zero: the session ends with it
        std::uint64_t dropped = 0;
    };
    const Case cases[] = {
        {"statistics pass unchanged", "{\"type\":\"stream.stats\",\"sessionId\":\"s1\",\"fps\":60}",
         "{\"type\":\"stream.stats\",\"sessionId\":\"s1\",\"fps\":60}"},
        {"tracks statistics lose encoder details",
         "{\"type\":\"stream.tracks.stats\",\"tracks\":[{\"id\":\"0\",\"encoderInfo\":{\"name\":\"x\"}},3],"
         "\"sessionId\":\"s1\"}",
         "{\"sessionId\":\"s1\",\"tracks\":[{\"id\":\"0\"},3],\"type\":\"stream.tracks.stats\"}"},
        {"first stream.info gets the start stages", "{\"type\":\"stream.info\",\"sessionId\":\"s1\",\"epoch\":1}",
         "{\"type\":\"stream.info\",\"sessionId\":\"s1\",\"epoch\":1,\"startStages\":{"},
        {"resize failure passes", "{\"type\":\"stream.resize.failed\",\"sessionId\":\"s1\"}",
         "{\"type\":\"stream.resize.failed\",\"sessionId\":\"s1\"}"},
        {"other session's unavailable passes without stop",
         "{\"type\":\"stream.unavailable\",\"sessionId\":\"s0\",\"reason\":\"capture_failed\"}",
         "{\"type\":\"stream.unavailable\",\"sessionId\":\"s0\",\"reason\":\"capture_failed\"}"},
        {"host message from a worker is dropped", "{\"type\":\"host.session.stopped\",\"sessionId\":\"s1\"}",
         std::nullopt, 0, 1},
        {"heartbeat from a worker is dropped", "{\"type\":\"host.heartbeat\"}", std::nullopt, 0, 1},
        {"a launch answer out of turn is dropped", "{\"type\":\"worker.initial.result\",\"ok\":true}", std::nullopt,
         0, 1},
        {"encoder usage is consumed", "{\"type\":\"worker.encoder.usage\",\"encoder\":\"x264\"}", std::nullopt},
        {"clipboard packet is consumed",
         "{\"type\":\"clip.packet\",\"sessionId\":\"s1\",\"generation\":4,\"payload\":{\"a\":1}}", std::nullopt},
        {"clipboard diagnostics are consumed", "{\"type\":\"clip.diag\",\"sessionId\":\"s1\"}", std::nullopt},
        {"stream failure is consumed",
         "{\"type\":\"worker.stream.failure\",\"sessionId\":\"s1\",\"stage\":3,\"error\":9}", std::nullopt},
        {"stream failure with a fifth member ends the session",
         "{\"type\":\"worker.stream.failure\",\"sessionId\":\"s1\",\"stage\":3,\"error\":9,\"x\":0}", std::nullopt,
         kCauseWorkerMessageRejected},
        {"stream failure of stage 0 ends the session",
         "{\"type\":\"worker.stream.failure\",\"sessionId\":\"s1\",\"stage\":0,\"error\":9}", std::nullopt,
         kCauseWorkerMessageRejected},
        {"profile active without a profile launch ends the session",
         "{\"type\":\"worker.profile.active\",\"sessionId\":\"s1\"}", std::nullopt, kCauseWorkerMessageRejected},
        {"stop report with a number ends the session",
         "{\"type\":\"worker.session.stopped\",\"sessionId\":\"s1\",\"profileRequired\":false,"
         "\"profileRestored\":0}",
         std::nullopt, kCauseWorkerMessageRejected},
        {"stop report with another profile expectation ends the session",
         "{\"type\":\"worker.session.stopped\",\"sessionId\":\"s1\",\"profileRequired\":true,"
         "\"profileRestored\":true}",
         std::nullopt, kCauseWorkerMessageRejected},
        {"awaited stop report ends the session as stopped",
         "{\"type\":\"worker.session.stopped\",\"sessionId\":\"s1\",\"profileRequired\":false,"
         "\"profileRestored\":false}",
         std::nullopt, kCauseWorkerStopped},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        FakeWorkerPlan plan;
        const std::string message = c.message;
        plan.script = [message](ScriptedWorkerEnd& w) {
            if (!w.readUntil("session.start")) return;
            w.sendText(message);
            w.sendText(kMarker);
            w.readText(5000);
        };
        h.workers.setPlan(plan);
        auto bridge = h.make();
        bridge->start(testing::sessionStart("s1"), h.client.sink());
        if (c.cause != 0) {
            ASSERT_TRUE(h.events.waitFor(260));
            EXPECT_EQ(valueOf(h.events.find(260)[0], "cause"), c.cause);
        } else {
            ASSERT_TRUE(h.client.waitForText("\"marker\":true"));
        }
        bridge->stop();
        const auto texts = h.client.texts();
        std::vector<std::string> worker;
        for (const std::string& t : texts)
            if (t.find("\"marker\"") == std::string::npos && t.find("worker_failed") == std::string::npos)
                worker.push_back(t);
        if (c.forwarded) {
            ASSERT_EQ(worker.size(), 1u);
            EXPECT_EQ(worker[0].substr(0, c.forwarded->size()), *c.forwarded);
        } else {
            EXPECT_TRUE(worker.empty()) << (worker.empty() ? "" : worker[0]);
        }
        EXPECT_EQ(bridge->counters().droppedWorkerMessages.load(), c.dropped);
        bridge.reset();
        h.workers.joinAll();
    }
}

// The stream side can judge a worker's own answer (a failed resize) as "stop the worker": the
// answer stays off the channel, the stop still reaches the worker.
TEST(WorkerMessageJudge, DroppedMessageKeepsTheStopTheStreamSideAskedFor) {
    BridgeHarness h;
    BridgeNeighbours n = h.neighbours();
    n.stream.handleWorkerResizeMessage = [](const Json& m, std::int64_t&) {
        return jsonString(&jsonMember(&m, "type")) == "worker.resize.result" ? 2 : 0;
    };
    std::atomic<bool> stopped{false};
    FakeWorkerPlan plan;
    plan.script = [&stopped](ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start")) return;
        w.sendText("{\"type\":\"worker.resize.result\",\"sessionId\":\"s1\",\"ok\":false}");
        if (!w.readUntil("\"session.stop\"", 5000)) return;
        stopped = true;
        w.sendText("{\"type\":\"worker.session.stopped\",\"sessionId\":\"s1\",\"profileRequired\":false,"
                   "\"profileRestored\":false}");
        w.readText(5000);
    };
    h.workers.setPlan(plan);
    auto bridge = h.make(n);
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.events.waitFor(260));
    EXPECT_TRUE(stopped.load());
    EXPECT_EQ(valueOf(h.events.find(260)[0], "cause"), kCauseWorkerStopped);
    EXPECT_EQ(bridge->counters().droppedWorkerMessages.load(), 1u);
    for (const std::string& text : h.client.texts()) EXPECT_EQ(text.find("worker.resize.result"), std::string::npos);
    bridge->stop();
}

TEST(WorkerMessageJudge, ConsumedMessagesReachTheirOwners) {
    BridgeHarness h;
    FakeWorkerPlan plan;
    plan.script = [](ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start")) return;
        w.sendText("{\"type\":\"clip.packet\",\"sessionId\":\"s1\",\"generation\":4,\"payload\":{\"b\":[1,2]}}");
        w.sendText("{\"type\":\"clip.packet\",\"sessionId\":\"s1\",\"generation\":0,\"payload\":{}}");
        w.sendText("{\"type\":\"clip.packet\",\"sessionId\":\"s9\",\"generation\":4,\"payload\":{}}");
        w.sendText("{\"type\":\"clip.diag\"}");
        w.sendText("{\"type\":\"worker.stream.failure\",\"sessionId\":\"s1\",\"stage\":3,\"error\":9}");
        w.sendText(kMarker);
        w.readText(5000);
    };
    h.workers.setPlan(plan);
    auto bridge = h.make();
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("\"marker\":true"));
    {
        std::lock_guard lock(h.clipboard->mutex);
        ASSERT_EQ(h.clipboard->queued.size(), 1u);
        EXPECT_EQ(h.clipboard->queued[0].first, 4u);
        EXPECT_EQ(h.clipboard->queued[0].second, "{\"b\":[1,2]}");
    }
    EXPECT_EQ(h.clipboard->diagnostics.load(), 1);
    const auto failure = h.events.find(200, 203);
    ASSERT_EQ(failure.size(), 1u);
    EXPECT_EQ(valueOf(failure[0], "error"), 9);
    EXPECT_EQ(valueOf(failure[0], "ok"), 0);
    bridge.reset();
}

TEST(WorkerMessageTables, ReasonCodesArePositionsInTheirLists) {
    struct Case {
        const char* text;
        std::uint32_t stream, profile;
    } cases[] = {
        {"worker_failed", 1, 0},
        {"native_stream_profile_pending", 8, 17},
        {"host_maintenance", 5, 0},
        {"native_stream_profile_identity_changed", 0, 1},
        {"Worker_failed", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(streamUnavailableReasonCode(c.text), c.stream);
        EXPECT_EQ(nativeProfileReasonCode(c.text), c.profile);
    }
}

std::vector<std::uint8_t> cursorPacket(std::size_t payload) {
    std::vector<std::uint8_t> p(28 + payload, 0);
    std::memcpy(p.data(), "ZRT1", 4);
    p[4] = 3;
    p[6] = 255;
    p[8] = 1;
    const auto length = static_cast<std::uint32_t>(payload);
    for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<std::uint8_t>(length >> (8 * i));
    return p;
}

TEST(WorkerMessageTables, CursorTrackPacketHeader) {
    struct Case {
        const char* name;
        std::function<void(std::vector<std::uint8_t>&)> change;
        std::size_t payload;
        bool valid;
    } cases[] = {
        {"valid", nullptr, 16, true},
        {"43 bytes", nullptr, 15, false},
        {"kind 1", [](auto& p) { p[4] = 1; }, 16, false},
        {"key frame flag", [](auto& p) { p[5] = 1; }, 16, false},
        {"first id 0", [](auto& p) { p[8] = 0; }, 16, false},
        {"second id set", [](auto& p) { p[12] = 1; }, 16, false},
        {"length disagrees", [](auto& p) { p[24] = 17; }, 16, false},
        {"time stamp above 2^53-1", [](auto& p) { p[22] = 0x20; }, 16, false},
        {"time stamp 2^53-1", [](auto& p) { p[16] = p[17] = p[18] = p[19] = p[20] = p[21] = 0xFF; p[22] = 0x1F; },
         16, true},
        {"bad magic", [](auto& p) { p[0] = 'X'; }, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto packet = cursorPacket(c.payload);
        if (c.change) c.change(packet);
        EXPECT_EQ(isCursorTrackPacket(packet.data(), packet.size()), c.valid);
    }
    EXPECT_FALSE(isCursorTrackPacket(nullptr, 44));
}

TEST(WorkerMessageTables, StartStagesGoBeforeTheLastBrace) {
    SessionStartTimeline timeline;
    timeline.set(0, 0);
    timeline.set(1, 5'000'000);
    struct Case {
        std::string in, out;
    } cases[] = {
        {"{\"a\":1}  \r\n", "{\"a\":1,\"startStages\":{\"admitMs\":5}}  \r\n"},
        {"{ }", "{ \"startStages\":{\"admitMs\":5}}"},
        {"[1]", "[1]"},
        {"{", "{"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(appendStartStages(c.in, timeline), c.out);
    }
}

TEST(WorkerMessageTables, UnsupportedDisplayModeNeedsEveryCondition) {
    EXPECT_TRUE(isUnsupportedDisplayMode(true, true, true, 4, 50));
    EXPECT_FALSE(isUnsupportedDisplayMode(false, true, true, 4, 50));
    EXPECT_FALSE(isUnsupportedDisplayMode(true, true, true, 4, 51));
    EXPECT_FALSE(isUnsupportedDisplayMode(true, false, true, 4, 50));
}

}  // namespace
}  // namespace host

namespace host {
namespace {

TEST(WorkerMessages, CaretAndInputTimingReachTheClientTheirNeighboursDoNot) {
    for (const char* type : {"caret", "input.frame", "worker.input.latency"}) EXPECT_TRUE(isClientBoundWorkerType(type)) << type;
    for (const char* type : {"caret.watch", "input.ack", "worker.input", "input"}) EXPECT_FALSE(isClientBoundWorkerType(type)) << type;
}

}  // namespace
}  // namespace host
