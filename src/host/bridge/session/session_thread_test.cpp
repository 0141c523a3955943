#include "host/bridge/session/session_thread.h"

#include <gtest/gtest.h>

#include <cstring>

#include <chrono>
#include <thread>

#include "foundation/diagnostics/diagnostics_report.h"
#include "foundation/text/json.h"
#include "host/bridge/bridge_testing.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::FakeWorkerPlan;
using testing::ScriptedWorkerEnd;

std::string paddedStats(std::size_t totalBytes) {
    const std::string head = "{\"type\":\"stream.stats\",\"sessionId\":\"s1\",\"pad\":\"";
    const std::string tail = "\"}";
    return head + std::string(totalBytes - head.size() - tail.size(), 'x') + tail;
}

using testing::valueOf;

std::size_t countContaining(const std::vector<std::string>& texts, const std::string& part) {
    std::size_t n = 0;
    for (const std::string& t : texts) n += t.find(part) != std::string::npos;
    return n;
}

const std::string kServiceWorkerFailed =
    "{\"type\":\"stream.unavailable\",\"sessionId\":\"s1\",\"reason\":\"worker_failed\"}";

TEST(SessionThreadCauses, EachEndingGivesItsCause) {
    struct Case {
        const char* name;
        std::string extraStart;  // members added to session.start
        std::function<void(BridgeHarness&)> setUp;
        std::function<void(ScriptedWorkerEnd&)> script;
        FakeWorkerPlan plan;
        std::int64_t cause;
        bool serviceReportsFailure;
        int launches;
    };
    auto afterStart = [](std::function<void(ScriptedWorkerEnd&)> then) {
        return [then](ScriptedWorkerEnd& w) {
            if (w.readUntil("session.start")) then(w);
        };
    };
    FakeWorkerPlan crashed;
    crashed.processEndedAtProbe = true;
    crashed.exitCode = 0xC0000005u;
    crashed.reportExit = true;
    crashed.exitedBeforeJobClose = true;
    crashed.runTimeMs = 4200;

    const Case cases[] = {
        {"text over the bound", "", nullptr,
         afterStart([](ScriptedWorkerEnd& w) {
             w.sendText(paddedStats(65537));
             w.readText(5000);
         }),
         {}, kCauseTextFrameTooLarge, true, 1},
        {"no video in time", "",
         [](BridgeHarness&) {},
         afterStart([](ScriptedWorkerEnd& w) {
             for (int i = 0; i < 40 && !w.stop; ++i) {
                 if (!w.sendText("{\"type\":\"stream.stats\",\"sessionId\":\"s1\"}")) break;
                 std::this_thread::sleep_for(std::chrono::milliseconds(50));
             }
         }),
         {}, kCauseMediaStalled, true, 1},
        {"bad track packet", ",\"mediaProtocol\":\"tracks-v1\",\"tunnelUrl\":\"wss://relay.test/t\"", nullptr,
         afterStart([](ScriptedWorkerEnd& w) {
             w.sendBinary(std::vector<std::uint8_t>(64, 7));
             w.readText(5000);
         }),
         {}, kCauseTrackPacketInvalid, true, 1},
        {"ended during start", ",\"mediaProtocol\":\"tracks-v1\"",
         [](BridgeHarness& h) { h.trackRelay->failDuringOpen = true; }, nullptr, {}, kCauseStop,
         /* the relay failure reported it, once */ true, 0},
        {"worker crash", "", nullptr, [](ScriptedWorkerEnd& w) { w.readUntil("session.start"); }, crashed,
         kCausePipeReadFailed, true, 1},
        // A worker whose loop ended on a failure reports its stop unasked: the client still
        // has to hear that its session ended.
        {"stop report nobody asked for", "", nullptr,
         afterStart([](ScriptedWorkerEnd& w) {
             w.sendText("{\"type\":\"worker.session.stopped\",\"sessionId\":\"s1\",\"profileRequired\":false,"
                        "\"profileRestored\":false}");
             w.readText(5000);
         }),
         {}, kCauseWorkerStopped, true, 1},
        {"rejected stop report", "", nullptr,
         afterStart([](ScriptedWorkerEnd& w) {
             w.sendText("{\"type\":\"worker.session.stopped\",\"sessionId\":\"s1\",\"profileRequired\":false,"
                        "\"profileRestored\":false,\"extra\":1}");
             w.readText(5000);
         }),
         {}, kCauseWorkerMessageRejected, true, 1},
        {"text that does not parse", "", nullptr,
         afterStart([](ScriptedWorkerEnd& w) {
             w.sendText("{\"type\":");
             w.readText(5000);
         }),
         {}, kCauseException, true, 1},
        {"launch fails", "", [](BridgeHarness& h) {
             FakeWorkerPlan plan;
             plan.failLaunch = true;
             h.workers.setPlan(plan);
         },
         nullptr, {}, kCauseException, true, 1},
        {"track relay refuses", ",\"mediaProtocol\":\"tracks-v1\"",
         [](BridgeHarness& h) { h.trackRelay->refuseFrames = true; },
         afterStart([](ScriptedWorkerEnd& w) {
             w.sendText("{\"type\":\"stream.tracks.stats\",\"sessionId\":\"s1\"}");
             w.readText(5000);
         }),
         {}, kCauseTrackRelayRefused, true, 1},
        {"track relay never connects", ",\"mediaProtocol\":\"tracks-v1\"",
         [](BridgeHarness& h) { h.trackRelay->connects = false; }, nullptr, {}, kCauseEnded, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        FakeWorkerPlan plan = c.plan;
        plan.script = c.script;
        h.workers.setPlan(plan);
        if (c.setUp) c.setUp(h);
        BridgePlatform platform = h.platform();
        platform.timings.mediaStallMs = 300;
        auto bridge = std::make_unique<ServiceBridge>(platform, h.neighbours());
        bridge->start(testing::sessionStart("s1", c.extraStart), h.client.sink());
        ASSERT_TRUE(h.events.waitFor(260));
        const auto outcome = h.events.find(260);
        ASSERT_EQ(outcome.size(), 1u);
        EXPECT_EQ(valueOf(outcome[0], "cause"), c.cause);
        EXPECT_EQ(h.workers.launches(), c.launches);
        EXPECT_FALSE(bridge->sessionActive());
        const auto texts = h.client.texts();
        EXPECT_EQ(countContaining(texts, kServiceWorkerFailed), c.serviceReportsFailure ? 1u : 0u);
        if (c.cause == kCauseException) {
            std::size_t failures = 0;
            for (const auto& e : h.events.find(200))
                failures += valueOf(e, "ok") == 0 && valueOf(e, "stage") != 50 && valueOf(e, "error") == 0;
            EXPECT_EQ(failures, 1u) << "the stage record of the failure";
        }
        bridge->stop();
        bridge.reset();
        h.workers.joinAll();
    }
}

// A cursor track packet is media only where the session.start asked for cursor tracks.
TEST(SessionThreadCauses, CursorTrackPacketsPassOnlyInCursorTracksSessions) {
    std::vector<std::uint8_t> cursor(48, 0);
    std::memcpy(cursor.data(), "ZRT1", 4);
    cursor[4] = 3;
    cursor[6] = 255;
    cursor[8] = 1;                                       // track 1
    cursor[24] = static_cast<std::uint8_t>(48 - 28);     // payload length
    const std::string tracks = ",\"mediaProtocol\":\"tracks-v1\",\"tunnelUrl\":\"wss://relay.test/t\"";
    const std::string cursorTracks =
        tracks + ",\"mode\":\"stream\",\"cursorProtocol\":\"cursor-v1\",\"cursorTracksProtocol\":\"cursor-tracks-v1\"";
    for (const bool asked : {true, false}) {
        SCOPED_TRACE(asked ? "cursor tracks" : "tracks only");
        BridgeHarness h;
        FakeWorkerPlan plan;
        plan.script = [&cursor](ScriptedWorkerEnd& w) {
            if (!w.readUntil("session.start")) return;
            w.sendBinary(cursor);
            w.sendText("{\"type\":\"stream.tracks.stats\",\"sessionId\":\"s1\"}");
            if (!w.readUntil("session.stop")) return;
            w.sendText("{\"type\":\"worker.session.stopped\",\"sessionId\":\"s1\",\"profileRequired\":false,"
                       "\"profileRestored\":false}");
            w.readText(5000);
        };
        h.workers.setPlan(plan);
        auto bridge = h.make();
        bridge->start(testing::sessionStart("s1", asked ? cursorTracks : tracks), h.client.sink());
        if (asked) {
            for (int i = 0; i < 500 && h.trackRelay->frames.load() < 2; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(h.trackRelay->frames.load(), 2);
            bridge->stopSession("s1");
        }
        ASSERT_TRUE(h.events.waitFor(260));
        EXPECT_EQ(valueOf(h.events.find(260)[0], "cause"), asked ? kCauseWorkerStopped : kCauseTrackPacketInvalid);
        bridge->stop();
        bridge.reset();
        h.workers.joinAll();
    }
}

TEST(SessionThreadCauses, CrashedWorkerIsRecordedWithItsExitCode) {
    BridgeHarness h;
    FakeWorkerPlan plan;
    plan.processEndedAtProbe = true;
    plan.exitCode = 0xC0000005u;
    plan.reportExit = true;
    plan.exitedBeforeJobClose = true;
    plan.runTimeMs = 4200;
    plan.script = [](ScriptedWorkerEnd& w) { w.readUntil("session.start"); };
    h.workers.setPlan(plan);
    auto bridge = h.make();
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.events.waitFor(275));
    const auto exit = h.events.find(275);
    ASSERT_EQ(exit.size(), 1u);
    EXPECT_EQ(valueOf(exit[0], "win32"), 0xC0000005ll);
    EXPECT_EQ(valueOf(exit[0], "runSeconds"), 4);
    const auto outcome = h.events.find(260);
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(valueOf(outcome[0], "stage"), kWorkerExited);
    EXPECT_EQ(valueOf(outcome[0], "error"), 0xC0000005ll);
    EXPECT_EQ(valueOf(outcome[0], "running"), 0);
    EXPECT_EQ(valueOf(outcome[0], "ok"), 0);
    bridge.reset();
}

TEST(SessionThreadCauses, TextOfExactlyTheBoundIsParsedAndForwarded) {
    BridgeHarness h;
    FakeWorkerPlan plan;
    const std::string text = paddedStats(65536);
    plan.script = [&text](ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start")) return;
        w.sendText(text);
        w.readUntil("session.stop");
        w.sendText(
            "{\"type\":\"worker.session.stopped\",\"sessionId\":\"s1\",\"profileRequired\":false,"
            "\"profileRestored\":false}");
        w.readText(5000);
    };
    h.workers.setPlan(plan);
    auto bridge = h.make();
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("\"pad\":\"xxx"));
    const SessionStopOutcome stopped = bridge->stopSession("s1");
    EXPECT_TRUE(stopped.workerQuiescent);
    const auto outcome = h.events.find(260);
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(valueOf(outcome[0], "cause"), kCauseWorkerStopped);
    EXPECT_EQ(valueOf(outcome[0], "ok"), 1);
    EXPECT_EQ(countContaining(h.client.texts(), "stream.unavailable"), 0u);
    bridge.reset();
}

// The worker announces the end itself: its "stream.unavailable" reaches the client, the service
// asks it to stop, and its stop report ends the session without a second report.
TEST(SessionThreadCauses, WorkerUnavailableLeadsToStopWithoutSecondReport) {
    BridgeHarness h;
    FakeWorkerPlan plan;
    plan.script = [](ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start")) return;
        w.sendText("{\"type\":\"stream.unavailable\",\"sessionId\":\"s1\",\"reason\":\"capture_failed\"}");
        if (!w.readUntil("session.stop")) return;
        w.sendText(
            "{\"type\":\"worker.session.stopped\",\"sessionId\":\"s1\",\"profileRequired\":false,"
            "\"profileRestored\":false}");
        w.readText(5000);
    };
    h.workers.setPlan(plan);
    auto bridge = h.make();
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.events.waitFor(260));
    EXPECT_EQ(valueOf(h.events.find(260)[0], "cause"), kCauseWorkerStopped);
    EXPECT_EQ(h.events.find(200, 90).size(), 1u);
    EXPECT_EQ(valueOf(h.events.find(200, 90)[0], "error"), 2);
    const auto texts = h.client.texts();
    EXPECT_EQ(countContaining(texts, "stream.unavailable"), 1u);
    EXPECT_EQ(countContaining(texts, "capture_failed"), 1u);
    bridge.reset();
}

// A launch that fails on a Windows error leaves that error in the stage record of the failure,
// at the stage the launch reached: a worker pipe whose name is too long to be made (206) is told
// apart from any other failed launch, and the client hears "worker_failed", not a display code.
TEST(SessionThreadCauses, ALaunchFailureKeepsItsWindowsErrorInTheStageRecord) {
    struct Case {
        const char* name;
        std::uint32_t windowsError;  // 0: a failure with no Windows error
        std::int64_t recorded;
    };
    const Case cases[] = {
        {"pipe name too long", 206, 206},
        {"pipe name in use", 5, 5},
        {"no Windows error", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        FakeWorkerPlan plan;
        plan.failLaunch = true;
        plan.launchWindowsError = c.windowsError;
        h.workers.setPlan(plan);
        auto bridge = h.make();
        bridge->start(testing::sessionStart("s1"), h.client.sink());
        ASSERT_TRUE(h.events.waitFor(260));
        const auto failures = h.events.find(200, 1);
        ASSERT_EQ(failures.size(), 2u) << "the start and the failure";
        EXPECT_EQ(valueOf(failures[0], "ok"), 1);
        EXPECT_EQ(valueOf(failures[1], "ok"), 0);
        EXPECT_EQ(valueOf(failures[1], "error"), c.recorded);
        EXPECT_EQ(valueOf(h.events.find(260)[0], "cause"), kCauseException);
        const auto texts = h.client.texts();
        EXPECT_EQ(countContaining(texts, kServiceWorkerFailed), 1u);
        EXPECT_EQ(countContaining(texts, "viewport_probe_failed"), 0u);
        // The support diagnostics pick the failure record, with its error, out of the session's
        // records as the event log keeps them ("ok" a boolean).
        std::string records = "[";
        int index = 0;
        for (const auto& e : h.events.all()) {
            std::string values;
            for (const auto& [key, value] : e) {
                values += (values.empty() ? "{\"" : ",\"") + key + "\":" +
                          (key == "ok" ? std::string(value != 0 ? "true" : "false") : std::to_string(value));
            }
            records += std::string(index == 0 ? "" : ",") + "{\"time\":\"2024-01-02T00:00:0" + std::to_string(index) +
                       ".000Z\",\"event\":\"hostAction\",\"values\":" + values + "}}";
            ++index;
        }
        records += "]";
        const DiagnosticEventSelection selection = selectDiagnosticEvents(parseControlJson(records), 4000, nullptr);
        const std::string failureLine = "\"error\":" + std::to_string(c.recorded) + ",\"ok\":false,\"stage\":1}";
        EXPECT_EQ(countContaining(selection.lines, failureLine), 1u) << records;
        bridge.reset();
        h.workers.joinAll();
    }
}

// The worker's state as the wait and the exit code query answer, with the Windows error of a
// failed wait (state 3) or of a failed exit code query (state 4).
TEST(WorkerExitProbe, SettlesOnceWithTheWorkersState) {
    struct ProbeWorker : SessionWorker {
        std::uint32_t wait = 258;
        std::uint32_t waitError = 0;
        std::optional<std::uint32_t> code;
        std::uint32_t codeError = 0;
        bool throws = false;
        PipeHandle pipe() const override { return nullptr; }
        std::uint32_t waitProcess(std::uint32_t& error) override {
            if (throws) throw std::runtime_error("wait");
            error = waitError;
            return wait;
        }
        bool exitCode(std::uint32_t& value, std::uint32_t& error) override {
            if (!code) {
                error = codeError;
                return false;
            }
            value = *code;
            return true;
        }
        void reap() override {}
    };
    struct Case {
        const char* name;
        bool haveWorker;
        std::uint32_t wait, waitError;
        std::optional<std::uint32_t> code;
        std::uint32_t codeError;
        bool throws, stopRequested;
        std::int32_t state, cause;
        std::optional<std::uint32_t> exitCode, error;
        std::vector<std::pair<std::string, std::int64_t>> values;
    } cases[] = {
        {"no worker", false, 258, 0, {}, 0, false, false, kWorkerNotProbed, kCauseEnded, {}, {},
         {{"action", 260}, {"stage", 0}, {"cause", 13}, {"ok", 0}}},
        {"still running", true, 258, 0, {}, 0, false, false, kWorkerRunning, kCauseEnded, {}, {},
         {{"action", 260}, {"stage", 1}, {"cause", 13}, {"ok", 0}, {"running", 1}}},
        {"exited", true, 0, 0, 3u, 0, false, true, kWorkerExited, kCauseStop, 3u, {},
         {{"action", 260}, {"stage", 2}, {"cause", 1}, {"ok", 1}, {"running", 0}, {"error", 3}}},
        {"wait failed", true, 0xFFFFFFFF, 6, {}, 0, false, false, kWorkerWaitFailed, kCauseEnded, {}, 6u,
         {{"action", 260}, {"stage", 3}, {"cause", 13}, {"ok", 0}, {"win32", 6}}},
        {"wait abandoned", true, 0x80, 0, {}, 0, false, false, kWorkerWaitFailed, kCauseEnded, {}, {},
         {{"action", 260}, {"stage", 3}, {"cause", 13}, {"ok", 0}}},
        {"exit code unreadable", true, 0, 0, {}, 5, false, false, kWorkerExitCodeUnknown, kCauseEnded, {}, 5u,
         {{"action", 260}, {"stage", 4}, {"cause", 13}, {"ok", 0}, {"running", 0}, {"win32", 5}}},
        {"probe throws", true, 258, 0, {}, 0, true, false, kWorkerProbeFailed, kCauseEnded, {}, {},
         {{"action", 260}, {"stage", 5}, {"cause", 13}, {"ok", 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeWorker worker;
        worker.wait = c.wait;
        worker.waitError = c.waitError;
        worker.code = c.code;
        worker.codeError = c.codeError;
        worker.throws = c.throws;
        SessionOutcome outcome;
        settleWorkerExit(outcome, c.haveWorker ? &worker : nullptr, c.stopRequested, false);
        EXPECT_EQ(outcome.processState, static_cast<std::uint32_t>(c.state));
        EXPECT_EQ(outcome.cause, static_cast<std::uint32_t>(c.cause));
        EXPECT_EQ(outcome.hasExitCode ? std::optional(outcome.exitCode) : std::nullopt, c.exitCode);
        EXPECT_EQ(outcome.hasWindowsError ? std::optional(outcome.windowsError) : std::nullopt, c.error);
        std::vector<std::pair<std::string, std::int64_t>> values;
        for (const HostActionValue& v : sessionOutcomeValues(outcome)) values.emplace_back(v.key, v.value);
        EXPECT_EQ(values, c.values);
        // A second settle changes nothing.
        worker.wait = c.wait == 258 ? 0 : 258;
        settleWorkerExit(outcome, &worker, !c.stopRequested, true);
        EXPECT_EQ(outcome.processState, static_cast<std::uint32_t>(c.state));
        EXPECT_EQ(outcome.stopRequested, c.stopRequested);
    }
}

}  // namespace
}  // namespace host
