/*
 * Drives a ServiceBridge through whole sessions with scripted workers, recorded clients and faked
 * neighbours, and checks what reaches each side. Most cases run one path: a harness supplies the
 * platform and neighbours, a plan scripts the worker's end of the pipe, start opens a session, and
 * the test waits for a worker message at the client before it acts. The script runs beside the
 * test, so values it collects are read back under a mutex or after joinAll. Neighbour and platform
 * hooks have to be in place before the bridge is built. Event numbers and exact JSON texts serve
 * as the contract being checked.
 */
#include "host/bridge/service_bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "clipboard/redirect/clipboard_relay.h"
#include "foundation/platform/thread_start_testing.h"
#include "foundation/time/clocks.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/session/session_wake.h"
#include "display/topology/resize_requests.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::eventually;
using testing::FakeWorkerPlan;
using testing::ScriptedWorkerEnd;

using testing::valueOf;

// The stop report for session "s1" with both profile flags false. It suits only scripts whose
// session has that id; cooperativeWorker builds the same text from the id it was started with.
const char* kStopped =
    "{\"type\":\"worker.session.stopped\",\"sessionId\":\"s1\",\"profileRequired\":false,\"profileRestored\":false}";

// A worker that takes the session and, asked to stop, reports it.
// The first video frame of a single stream: kind 1, more than 11 bytes.
std::vector<std::uint8_t> videoFrame() {
    std::vector<std::uint8_t> frame(16, 0);
    // Byte 0 carries the frame's kind. The other fifteen stay zero, and the total of 16 bytes
    // clears the size limit named above.
    frame[0] = 1;
    return frame;
}

// Plays the worker's side in a fixed order: wait for the start, announce, run `during`, wait for
// the stop, report it. `during` may be null and runs on the script's side, so whatever it captures
// by reference must outlive the script. Pass announce as false when `during` sends its own
// stream.stats and the test must not see an earlier one.
FakeWorkerPlan cooperativeWorker(std::function<void(ScriptedWorkerEnd&)> during = nullptr, bool announce = true) {
    FakeWorkerPlan plan;
    plan.script = [during, announce](ScriptedWorkerEnd& w) {
        const auto start = w.readUntil("session.start");
        if (!start) return;
        const Json message = parseControlJson(*start);
        // The id is read from the start message and not fixed, so one plan can serve several
        // sessions in turn, as it does where "s2" follows "s1".
        const std::string id = jsonString(&jsonMember(&message, "sessionId"));
        // The first frame tells the test that the worker runs and its pipe is published.
        if (announce) w.sendText("{\"type\":\"stream.stats\",\"sessionId\":" + jsonQuote(id) + "}");
        if (during) during(w);
        // The report goes out only as the answer to a stop request. If none arrives the script
        // just ends, and the bridge has to settle the session without a report.
        if (!w.readUntil("session.stop")) return;
        w.sendText("{\"type\":\"worker.session.stopped\",\"sessionId\":" + jsonQuote(id) +
                   ",\"profileRequired\":false,\"profileRestored\":false}");
        // One more bounded read keeps the script from returning straight after its report.
        w.readText(5000);
    };
    return plan;
}

// Runs every reason for which start turns a session away before a worker is launched, and ties
// each to one exact client reply and at most one kind of refusal event. A new refusal belongs here
// as one more row.
TEST(ServiceBridgeRefusals, EachRefusalGivesItsReplyAndEvent) {
    struct Case {
        const char* name;
        std::string extraStart;
        // Called twice for a case, first with a scratch bridge and then with the one under test,
        // so a set-up must bear being repeated or tell the two passes apart.
        std::function<void(BridgeHarness&, BridgeNeighbours&, ServiceBridge&)> setUp;  // before start
        std::string reply;
        std::optional<std::int64_t> maintenanceStage;  // hostAction 220 stage
        std::optional<std::int64_t> unavailableError;  // hostAction 200 stage 50 error
    };
    // Left open after "reason": each row appends its quoted reason and the closing brace. The rdp
    // row spells its reply out because its type is session.unavailable.
    const std::string prefix = "{\"type\":\"stream.unavailable\",\"sessionId\":\"s1\",\"reason\":";
    const Case cases[] = {
        {"rdp mode", ",\"mode\":\"rdp\"", nullptr,
         "{\"type\":\"session.unavailable\",\"sessionId\":\"s1\",\"reason\":\"rdp_not_supported\"}", {}, {}},
        {"console hand-off holds the console", "",
         [](BridgeHarness& h, BridgeNeighbours& n, ServiceBridge& b) {
             // Static because the neighbours and the harness go on pointing at it after this
             // lambda has returned.
             static testing::FakeQemuConsole qemu;
             // A fresh harness has no console set, so the first call installs the fake in the
             // neighbours and stops. The second call finds the pointer set and takes the lease on
             // the bridge that will be started.
             if (h.qemu == nullptr) {  // the neighbours' pass
                 h.qemu = &qemu;
                 qemu.install(n);
                 return;
             }
             testing::SinkRecorder replies;
             ASSERT_TRUE(testing::leaseQemuConsole(b, replies));
         },
         prefix + "\"host_maintenance\"}", {}, {}},
        {"maintenance running", "",
         [](BridgeHarness&, BridgeNeighbours&, ServiceBridge& b) { b.setMaintenanceRunning(true); },
         prefix + "\"host_maintenance\"}", 4, {}},
        {"catalog gate closed", "",
         [](BridgeHarness&, BridgeNeighbours& n, ServiceBridge&) {
             // An empty pointer is the gate's way of saying no; an entered gate hands out a ticket
             // that is held for as long as it is needed.
             n.display.catalogGateEnter = [] { return std::shared_ptr<void>(); };
         },
         prefix + "\"host_maintenance\"}", 5, {}},
        {"QEMU console not released", "",
         [](BridgeHarness& h, BridgeNeighbours&, ServiceBridge& b) {
             // Both parts are needed: the harness reports the process as still running, and the
             // bridge is told of a session end that left such a process behind.
             h.processEnded = false;
             b.recordSessionEnd(false, true, true, 77);  // the last worker outlived its session
         },
         prefix + "\"host_maintenance\"}", 3, {}},
        {"locked session", "", [](BridgeHarness& h, BridgeNeighbours&, ServiceBridge&) { h.unlocked = false; },
         prefix + "\"no_interactive_session\"}", {}, 4},
        {"native display not ready", "",
         [](BridgeHarness&, BridgeNeighbours& n, ServiceBridge&) {
             n.display.nativeDisplayModeEnabled = [] { return true; };
             n.display.readNativeDisplayState = [] { return parseControlJson("{\"deviceInstanceId\":\"x\"}"); };
             // The state can be read here and is merely not ready, which separates this row from
             // the one where reading it throws.
             n.display.nativeDisplayStateReady = [](const Json&) { return false; };
         },
         prefix + "\"virtual_display_required\"}", {}, 3},
        {"native display ready but its activation for this session still pending", "",
         [](BridgeHarness& h, BridgeNeighbours& n, ServiceBridge& b) {
             n.display.nativeDisplayModeEnabled = [] { return true; };
             n.display.readNativeDisplayState = [] { return parseControlJson("{\"deviceInstanceId\":\"x\"}"); };
             n.display.nativeDisplayStateReady = [](const Json&) { return true; };
             n.display.nativeDisplayStateSignature = [](const Json&) { return std::string("sig"); };
             // The key is the active session's number, a colon and the state's signature, for
             // example "7:sig" while session 7 is active. The state itself reports ready, so the
             // pending activation alone causes the refusal.
             b.nativeActivation().record(std::to_string(h.activeSession.load()) + ":sig", true);
         },
         prefix + "\"virtual_display_required\"}", {}, 3},
        {"native display state unreadable", "",
         [](BridgeHarness&, BridgeNeighbours& n, ServiceBridge&) {
             n.display.nativeDisplayModeEnabled = [] { return true; };
             // The readiness hook would say yes, so the refusal can come only from the failed
             // read. It also shows that the exception turns into a reply and does not leave start.
             n.display.readNativeDisplayState = []() -> Json { throw std::runtime_error("native_display_snapshot_invalid"); };
             n.display.nativeDisplayStateReady = [](const Json&) { return true; };
         },
         prefix + "\"virtual_display_required\"}", {}, 3},
        {"console profile without a native display service", ",\"consoleProfile\":{\"id\":1}", nullptr,
         prefix + "\"virtual_display_required\"}", {}, 3},
        {"initial viewport without a native display service", ",\"initialViewport\":{\"width\":800}", nullptr,
         prefix + "\"virtual_display_required\"}", {}, 3},
        {"track relay cannot open", ",\"mediaProtocol\":\"tracks-v1\"",
         [](BridgeHarness& h, BridgeNeighbours&, ServiceBridge&) { h.trackRelay->failOpen = true; },
         prefix + "\"worker_failed\"}", {}, 1},
    };
    // Each row gets its own harness, so events, replies and launch counts start from nothing and
    // no row can lean on an earlier one.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        // The neighbours are fixed at construction; set-ups that change them build the bridge again.
        // Set-ups change the neighbours, which a bridge takes at construction, or the bridge
        // itself: the first pass collects the neighbours, the second sets up the bridge used.
        BridgeNeighbours n = h.neighbours();
        if (c.setUp) {
            // Takes the effects of set-ups that act on a bridge and is then dropped; what remains
            // of this pass is the changed `n`, from which the real bridge is built.
            ServiceBridge scratch(h.platform(), n);
            c.setUp(h, n, scratch);
        }
        auto bridge = h.make(n);
        if (c.setUp) c.setUp(h, n, *bridge);
        bridge->start(testing::sessionStart("s1", c.extraStart), h.client.sink());
        // Compared without waiting, so a refusal has to be delivered by the time start returns.
        // Comparing the whole list also rules out a second message beside the reply.
        EXPECT_EQ(h.client.texts(), std::vector<std::string>{c.reply});
        EXPECT_EQ(h.workers.launches(), 0);
        const auto maintenance = h.events.find(220);
        std::vector<testing::RecordedEvent> refusals;
        for (const auto& e : maintenance)
            if (valueOf(e, "stage") != 1) refusals.push_back(e);
        if (c.maintenanceStage) {
            ASSERT_EQ(refusals.size(), 1u);
            EXPECT_EQ(valueOf(refusals[0], "stage"), *c.maintenanceStage);
            EXPECT_EQ(valueOf(refusals[0], "ok"), 0);
        } else {
            EXPECT_TRUE(refusals.empty());
        }
        const auto unavailable = h.events.find(200, 50);
        // An empty optional means that no such event may exist at all, which is a stricter demand
        // than an event with error 0.
        if (c.unavailableError) {
            ASSERT_EQ(unavailable.size(), 1u);
            EXPECT_EQ(valueOf(unavailable[0], "error"), *c.unavailableError);
        } else {
            EXPECT_TRUE(unavailable.empty());
        }
        bridge.reset();
    }
}

// Starting a session normally replaces the running one. A start refused for its mode has to be
// turned away before that replacement, so "s1" keeps its worker and only the second client hears
// anything.
TEST(ServiceBridgeRefusals, RdpStartLeavesTheRunningSessionAlone) {
    BridgeHarness h;
    h.workers.setPlan(cooperativeWorker());
    auto bridge = h.make();
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("stream.stats"));
    testing::SinkRecorder other;
    bridge->start(testing::sessionStart("s2", ",\"mode\":\"rdp\""), other.sink());
    EXPECT_TRUE(bridge->sessionActive());
    EXPECT_EQ(bridge->sessionId(), "s1");
    EXPECT_EQ(other.texts().size(), 1u);
    EXPECT_EQ(bridge->stopSession("s1"), (SessionStopOutcome{true, false, true}));
}

// A refused session had no worker, yet its id is remembered: stop and status both give it a
// settled outcome. An id the bridge was not given gets the default outcome, so a caller can tell
// the two apart.
TEST(ServiceBridgeStop, RefusedSessionAnswersWithTheConsoleState) {
    BridgeHarness h;
    auto bridge = h.make();
    bridge->setMaintenanceRunning(true);
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    EXPECT_EQ(bridge->stopSession("s1"), (SessionStopOutcome{true, false, true}));
    EXPECT_EQ(bridge->stopStatus("s1"), (SessionStopOutcome{true, false, true}));
    EXPECT_EQ(bridge->stopSession("other"), SessionStopOutcome{});
    EXPECT_EQ(bridge->stopStatus("other"), SessionStopOutcome{});
}

// A thread of a session that cannot start (no thread or memory left) refuses that session alone:
// it is answered, its stop is answered as quiescent, it holds neither the catalog's gate nor the
// console, and the next session streams.
TEST(ServiceBridgeStarts, ASessionWhoseThreadCannotStartIsAnsweredAndTheNextOneStreams) {
    // The two roles fail at different depths. Without the session thread no worker is launched, so
    // the count is 0; the control writer's start fails after the launch, so the count is 1 and
    // there is a worker to clean up too.
    struct Case {
        const char* name;
        ThreadRole role;
        int launches;  // workers launched for the refused session
    };
    const Case cases[] = {
        {"session thread", ThreadRole::session, 0},
        {"worker control writer", ThreadRole::workerControls, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        h.workers.setPlan(cooperativeWorker());
        BridgeNeighbours n = h.neighbours();
        // The gate's tickets as it hands them out; each goes when its holder lets go.
        const auto tickets = std::make_shared<std::vector<std::weak_ptr<int>>>();
        n.display.catalogGateEnter = [tickets] {
            // The list keeps only weak references. The bridge therefore owns the ticket alone, and
            // expired() turns true at the moment its last holder lets go.
            auto ticket = std::make_shared<int>(0);
            tickets->push_back(ticket);
            return std::shared_ptr<void>(ticket);
        };
        auto bridge = h.make(n);
        {
            // Refuses one start of the given role while this block lasts. The scope must close
            // before "s2" is started, and the check of left() shows that the refusal was really
            // used and that the case tested what it names.
            testing::RefusedThreadStarts refused(c.role, 1);
            EXPECT_NO_THROW(bridge->start(testing::sessionStart("s1"), h.client.sink()));
            EXPECT_TRUE(h.client.waitForText(
                "{\"type\":\"stream.unavailable\",\"sessionId\":\"s1\",\"reason\":\"worker_failed\"}"));
            EXPECT_EQ(refused.left(), 0u);
        }
        // The reply can reach the client before the session has been taken down, so the state is
        // polled and not read once.
        ASSERT_TRUE(eventually([&] { return !bridge->sessionActive(); }));
        EXPECT_EQ(h.workers.launches(), c.launches);
        EXPECT_EQ(bridge->stopSession("s1"), (SessionStopOutcome{true, false, true}));
        // One ticket in total means the gate was entered once for the refused session and not
        // again on its way out.
        ASSERT_EQ(tickets->size(), 1u);
        EXPECT_TRUE(tickets->front().expired()) << "the gate's ticket went with the session";

        bridge->start(testing::sessionStart("s2"), h.client.sink());
        // The sink has been receiving since "s1", whose worker was launched in the second case.
        // Waiting for the text with the id "s2" keeps an older message from passing for the new
        // stream.
        ASSERT_TRUE(h.client.waitForText("{\"type\":\"stream.stats\",\"sessionId\":\"s2\"}")) << "the next session streams";
        // A gate ticket or console left behind by the failed session would show up as a
        // host_maintenance refusal of the next start.
        for (const std::string& t : h.client.texts())
            EXPECT_EQ(t.find("host_maintenance"), std::string::npos) << t;
        EXPECT_EQ(bridge->stopSession("s2"), (SessionStopOutcome{true, false, true}));
        bridge.reset();
        h.workers.joinAll();
    }
}

// Replacing a session goes through the same orderly stop as a client's request: the first worker
// is asked, reports, and leaves one event 260 before the second takes over. The final count of 2
// then stands for one outcome per session.
TEST(ServiceBridgeStop, SecondStartStopsTheFirstSessionFirst) {
    BridgeHarness h;
    h.workers.setPlan(cooperativeWorker());
    auto bridge = h.make();
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("stream.stats"));
    bridge->start(testing::sessionStart("s2"), h.client.sink());
    // Both sessions write to one sink, so the id is what distinguishes the second worker's
    // announcement from the first one's.
    ASSERT_TRUE(h.client.waitForText("\"sessionId\":\"s2\""));
    EXPECT_EQ(h.workers.launches(), 2);
    EXPECT_EQ(bridge->sessionId(), "s2");
    ASSERT_GE(h.events.find(260).size(), 1u);
    // Cause 6 goes with a worker that answered the stop. The test of a worker that stays silent
    // expects cause 1 on the same event.
    EXPECT_EQ(valueOf(h.events.find(260)[0], "cause"), 6) << "the first worker reported its stop";
    EXPECT_EQ(bridge->stopSession("s2"), (SessionStopOutcome{true, false, true}));
    EXPECT_EQ(h.events.find(260).size(), 2u);
}

// A worker that stays connected but ignores the stop must not hold stopSession up. The wait runs
// out, the worker is cut off, and the outcome still says it is quiescent because the plan has its
// process gone at reap.
TEST(ServiceBridgeStop, WorkerThatNeverReportsIsCutOffAfterTheWait) {
    BridgeHarness h;
    FakeWorkerPlan plan;
    plan.exitedAtReap = true;
    plan.script = [](ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start")) return;
        w.sendText("{\"type\":\"stream.stats\",\"sessionId\":\"s1\"}");
        // No message contains this word, so the script reads past the stop request without
        // answering and keeps its end in use far beyond the bridge's shortened wait.
        w.readUntil("never", 20000);
    };
    h.workers.setPlan(plan);
    BridgePlatform platform = h.platform();
    // Shortened before the bridge is constructed, which is why this test builds the bridge from
    // the platform itself instead of through the harness.
    platform.timings.stopReportWaitMs = 200;
    ServiceBridge bridge(platform, h.neighbours());
    bridge.start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("stream.stats"));
    const SessionStopOutcome outcome = bridge.stopSession("s1");
    EXPECT_TRUE(outcome.workerQuiescent);
    ASSERT_EQ(h.events.find(260).size(), 1u);
    EXPECT_EQ(valueOf(h.events.find(260)[0], "cause"), 1);
    EXPECT_EQ(valueOf(h.events.find(260)[0], "ok"), 1);
    // The client asked for this stop, so it must not be told in addition that its stream became
    // unavailable, even though the worker had to be cut off.
    for (const std::string& t : h.client.texts()) EXPECT_EQ(t.find("stream.unavailable"), std::string::npos) << t;
}

// Recovery requests that pile up before they can be written become one message with the smallest
// pts, since a later start point would leave out part of what an earlier request asked for.
TEST(ServiceBridgeControls, RecoveryKeepsTheEarliestPoint) {
    BridgeHarness h;
    std::vector<std::string> written;
    std::atomic<bool> go{false};
    h.workers.setPlan(cooperativeWorker([&written, &go](ScriptedWorkerEnd& w) {
        // Holds the first video frame back until all three requests are queued, for at most 1000
        // rounds of 10 ms, about ten seconds. If the frame went out sooner, the first request
        // could be written alone with pts 100.
        for (int i = 0; i < 1000 && !go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        w.sendBinary(videoFrame());  // controls wait for the first video frame
        // The announcement is switched off for this plan, so the text the test waits for comes
        // after the video frame and shows that queued controls may now flow.
        w.sendText("{\"type\":\"stream.stats\",\"sessionId\":\"s1\"}");
        if (auto text = w.readUntil("stream.recover")) written.push_back(*text);
    }, false));
    auto bridge = h.make();
    bridge->requestRecovery(100);
    bridge->requestRecovery(50);
    bridge->requestRecovery(70);
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    // start clears pending controls; ask again while the session runs.
    bridge->requestRecovery(100);
    bridge->requestRecovery(50);
    bridge->requestRecovery(70);
    go = true;
    ASSERT_TRUE(h.client.waitForText("stream.stats"));
    bridge->stopSession("s1");
    // `written` has no lock. Joining the scripts first is what makes reading it here sound.
    h.workers.joinAll();
    ASSERT_EQ(written.size(), 1u);
    // The script keeps only the first recovery it reads, so pts 50 shows the merge happened before
    // the write: 100 is queued, 50 lowers it, and 70 leaves it alone.
    EXPECT_EQ(written[0], "{\"type\":\"stream.recover\",\"sessionId\":\"s1\",\"pts\":50}");
}

// Checks the list of client messages that may pass. Input and input.reset go through, while types
// that belong to the service or to the worker are dropped without a word, so a client cannot
// report a session as stopped.
TEST(ServiceBridgeControls, ClientControlsReachTheWorkerOnlyWhenAllowed) {
    BridgeHarness h;
    std::vector<std::string> seen;
    std::mutex seenMutex;
    FakeWorkerPlan plan;
    plan.script = [&](ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start")) return;
        w.sendText("{\"type\":\"stream.stats\",\"sessionId\":\"s1\"}");
        // Records everything that follows the start, the stop request included, so the comparison
        // at the end also catches messages that should not have been passed on.
        while (auto text = w.readText(5000)) {
            {
                std::lock_guard lock(seenMutex);
                seen.push_back(*text);
            }
            if (text->find("session.stop") != std::string::npos) {
                w.sendText(kStopped);
                return;
            }
        }
    };
    h.workers.setPlan(plan);
    auto bridge = h.make();
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("stream.stats"));
    bridge->forwardControl(parseControlJson("{\"type\":\"input\",\"sessionId\":\"s1\",\"k\":1}"));
    bridge->forwardControl(parseControlJson("{\"type\":\"input.reset\",\"sessionId\":\"s1\"}"));
    bridge->forwardControl(parseControlJson("{\"type\":\"host.closing\"}"));
    bridge->forwardControl(parseControlJson("{\"type\":\"worker.session.stopped\",\"sessionId\":\"s1\"}"));
    // Without a stream side every resize is refused, and the client hears why.
    EXPECT_NO_THROW(bridge->forwardControl(parseControlJson("{\"type\":\"stream.resize\",\"sessionId\":\"s1\"}")));
    EXPECT_TRUE(h.client.waitForText(
        "{\"type\":\"stream.resize.failed\",\"sessionId\":\"s1\",\"reason\":\"unsupported_display_mode\",\"unchanged\":true}"));
    bridge->stopSession("s1");
    h.workers.joinAll();
    // Client messages arrive written anew with their members in alphabetical order, so "k" comes
    // before "sessionId" here although it was sent last. The bridge's own session.stop starts with
    // its type.
    std::vector<std::string> expected = {"{\"k\":1,\"sessionId\":\"s1\",\"type\":\"input\"}",
                                         "{\"sessionId\":\"s1\",\"type\":\"input.reset\"}",
                                         "{\"type\":\"session.stop\",\"sessionId\":\"s1\"}"};
    EXPECT_EQ(seen, expected);
}

StreamResizeRequest parseTestResize(const Json& m, bool) {
    // Copies the members without checking them, so the tests that use it reach the bridge's own
    // judgement of a resize. requestId and resizeId are not filled in, which means that ids echoed
    // in a refusal were taken from the message and not from this result.
    StreamResizeRequest r;
    r.sessionId = jsonString(&jsonMember(&m, "sessionId"));
    r.monitor = jsonString(&jsonMember(&m, "monitor"));
    r.epoch = static_cast<std::uint32_t>(jsonNumber(&jsonMember(&m, "epoch"), 0));
    r.width = static_cast<std::uint32_t>(jsonNumber(&jsonMember(&m, "width"), 0));
    r.height = static_cast<std::uint32_t>(jsonNumber(&jsonMember(&m, "height"), 0));
    return r;
}

// Queued controls wait for the worker's first video frame and for a display that is not changing;
// the decoder report reaches the worker whole.
TEST(ServiceBridgeControls, ControlsWaitForTheFirstVideoFrameAndASettledDisplay) {
    // The same controls are queued in both rounds. Without a resize they follow the first video
    // frame in order; with one pending they stay queued, because the script does not answer the
    // resize.
    for (const bool resizing : {false, true}) {
        SCOPED_TRACE(resizing ? "resize pending" : "no resize");
        BridgeHarness h;
        BridgeNeighbours n = h.neighbours();
        n.stream.parseStreamResize = parseTestResize;
        std::mutex mutex;
        std::vector<std::string> early, late;
        std::atomic<bool> listened{false};
        h.workers.setPlan(cooperativeWorker([&](ScriptedWorkerEnd& w) {
            // The announcement has gone out before this window opens, so the test queues its
            // controls while the worker is listening and has sent no video. Anything heard now
            // came too early.
            if (auto text = w.readUntil("stream.bitrate", 500)) {
                std::lock_guard lock(mutex);
                early.push_back(*text);
            }
            w.sendBinary(videoFrame());
            for (const char* type : {"stream.bitrate", "stream.decoder"}) {
                // With a resize pending nothing is expected, so a short wait is enough; without
                // one the long limit leaves room for a slow machine. The loop ends at the first
                // control that does not come.
                auto text = w.readUntil(type, resizing ? 300 : 5000);
                if (!text) break;
                std::lock_guard lock(mutex);
                late.push_back(*text);
            }
            listened = true;
        }));
        auto bridge = h.make(n);
        bridge->start(testing::sessionStart("s1", ",\"resizeProtocol\":\"epoch-v1\",\"monitor\":\"0\""),
                      h.client.sink());
        ASSERT_TRUE(h.client.waitForText("stream.stats"));
        if (resizing) {
            DisplayState state;
            // A display that is present, active and owned, and that can take a viewport. Without
            // such a stored state the resize would be refused at once and would hold nothing back.
            state.installed = state.deviceReady = state.activeDisplay = state.owned = 1;
            state.viewportProvisioning = 1;
            // The ticket names session 7, the one the harness has active, and the state is stamped
            // with the current steady time. The assertion makes sure the state was really taken,
            // since the resize round means nothing without it.
            ASSERT_TRUE(bridge->displayCache().store(bridge->displayCache().ticket(7, {}), state,
                                                     steadyNanoseconds(), true, false));
            bridge->forwardControl(parseControlJson(
                "{\"type\":\"stream.resize\",\"sessionId\":\"s1\",\"requestId\":\"r\",\"resizeId\":\"z\","
                "\"epoch\":1,\"monitor\":\"0\",\"width\":1280,\"height\":720}"));
        }
        // Queued after the resize on purpose, so that in the second round the pending change is
        // already there when the controls come in.
        bridge->setBitrate(2500000);
        bridge->forwardControl(parseControlJson(
            "{\"type\":\"stream.decoder\",\"sessionId\":\"s1\",\"busy\":2,\"backlogMs\":35}"));
        ASSERT_TRUE(h.client.waitForBinary(1));
        // The worker listens for both controls (while a resize is pending, for a while only).
        EXPECT_TRUE(eventually([&] { return listened.load(); }, std::chrono::seconds(30)));
        bridge->stopSession("s1");
        h.workers.joinAll();
        std::lock_guard lock(mutex);
        EXPECT_TRUE(early.empty()) << "nothing before the first video frame";
        if (resizing) {
            // The resize itself may reach the worker; `late` would hold only the two queued
            // controls.
            EXPECT_TRUE(late.empty()) << "nothing while the resize waits for the worker";
        } else {
            const std::vector<std::string> expected = {
                "{\"type\":\"stream.bitrate\",\"sessionId\":\"s1\",\"bitrate\":2500000}",
                "{\"type\":\"stream.decoder\",\"sessionId\":\"s1\",\"busy\":2,\"backlogMs\":35}"};
            EXPECT_EQ(late, expected);
        }
    }
}

// With the console's display observed, a resize goes to the worker only within the size bound and
// when the display can take a viewport, and only when the worker can take it as written again;
// otherwise the client is told and the worker hears nothing.
TEST(ServiceBridgeControls, ResizeAcceptedOnlyWithinTheBoundOnAProvisioningDisplay) {
    std::string lineFeeds;  // 24 KB as the client sends them, 72 KB written again
    for (int i = 0; i < 12000; ++i) lineFeeds += "\\n";
    // The rows sit on either side of each limit. 3840 by 2160 is 8,294,400 pixels and passes; 4096
    // is too wide; 3840 by 2176 keeps the allowed width but comes to 8,355,840 pixels. The last
    // row has a fine size and fails only on its length.
    struct Case {
        const char* name;
        int width;
        int height;
        bool provisioning;
        bool accepted;
        // Added to the request as it stands, so it has to begin with a comma. Each line feed takes
        // two characters here and six when the bridge writes it, which is how 24 KB grows to 72
        // KB.
        std::string extra = "";
    } cases[] = {
        {"largest size", 3840, 2160, true, true},
        {"too wide", 4096, 2160, true, false},
        {"too many pixels", 3840, 2176, true, false},
        {"display cannot take a viewport", 1920, 1080, false, false},
        {"a member that outgrows the worker's frame", 1920, 1080, true, false, ",\"note\":\"" + lineFeeds + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        BridgeNeighbours n = h.neighbours();
        n.stream.parseStreamResize = parseTestResize;
        std::mutex mutex;
        std::vector<std::string> resizes;
        FakeWorkerPlan plan;
        plan.script = [&](ScriptedWorkerEnd& w) {
            if (!w.readUntil("session.start")) return;
            w.sendText("{\"type\":\"stream.stats\",\"sessionId\":\"s1\"}");
            // Each text other than the stop is kept, whatever its type, so an empty list shows
            // that the worker heard nothing at all and not just no resize.
            while (auto text = w.readText()) {
                if (text->find("\"session.stop\"") != std::string::npos) {
                    w.sendText("{\"type\":\"worker.session.stopped\",\"sessionId\":\"s1\",\"profileRequired\":false,"
                               "\"profileRestored\":false}");
                    return;
                }
                std::lock_guard lock(mutex);
                resizes.push_back(*text);
            }
        };
        h.workers.setPlan(plan);
        auto bridge = h.make(n);
        bridge->start(testing::sessionStart("s1", ",\"resizeProtocol\":\"epoch-v1\",\"monitor\":\"0\""),
                      h.client.sink());
        ASSERT_TRUE(h.client.waitForText("stream.stats"));
        DisplayState state;
        state.installed = state.deviceReady = state.activeDisplay = state.owned = 1;
        // The one display property that varies between rows. Everything else stays good, so a
        // refusal in that row can only come from the missing viewport support.
        state.viewportProvisioning = c.provisioning ? 1 : 0;
        ASSERT_TRUE(bridge->displayCache().store(bridge->displayCache().ticket(7, {}), state, steadyNanoseconds(),
                                                 true, false));
        const std::string size = ",\"width\":" + std::to_string(c.width) + ",\"height\":" + std::to_string(c.height);
        bridge->forwardControl(parseControlJson(
            "{\"type\":\"stream.resize\",\"sessionId\":\"s1\",\"requestId\":\"r\",\"resizeId\":\"z\",\"epoch\":1,"
            "\"monitor\":\"0\"" + size + c.extra + "}"));
        if (c.accepted) {
            EXPECT_EQ(h.client.texts().size(), 1u) << "only the worker's first frame reached the client";
        } else {
            EXPECT_TRUE(h.client.waitForText("\"reason\":\"unsupported_display_mode\",\"unchanged\":true"));
        }
        bridge->stopSession("s1");
        h.workers.joinAll();
        std::lock_guard lock(mutex);
        // Read after the join, when no further message can be added. For an accepted row, exactly
        // one also rules out a resize sent twice.
        ASSERT_EQ(resizes.size(), c.accepted ? 1u : 0u);
        if (c.accepted) {
            const Json forwarded = parseControlJson(resizes[0]);
            EXPECT_EQ(jsonString(&jsonMember(&forwarded, "type")), "stream.resize");
            // The client sent no such member. The bridge adds it on the way, so a forwarded resize
            // is more than a copy of the request.
            EXPECT_TRUE(jsonMember(&forwarded, "workerDeadlineMs").isNumber());
        }
    }
}

// The harness's platform with a real session wake event, which queued controls signal.
BridgePlatform platformWithSessionWake(BridgeHarness& h) {
    BridgePlatform platform = h.platform();
    // The three hooks share ownership of one event, which therefore lives as long as any copy of
    // the platform. Queuing a control signals it, the session thread waits on its handle beside
    // the pipe, and taking it clears the signal.
    const std::shared_ptr<SessionWakeEvent> wake = createSessionWakeEvent();
    platform.sessionWakeHandle = [wake] { return wake->handle(); };
    platform.signalSessionWake = [wake] { wake->signal(); };
    platform.takeSessionWake = [wake] { wake->take(); };
    return platform;
}

// The stream side's parser, which throws for a malformed request.
StreamResizeRequest parseRealResize(const Json& m, bool) {
    // An exception from the parser is let through, since the bridge is expected to turn its text
    // into the reason the client sees. The fields are passed by position and must keep the order
    // in which StreamResizeRequest declares them.
    const StreamResize r = parseStreamResize(m);
    return {r.sessionId, r.requestId, r.resizeId, r.monitor, r.epoch, r.width, r.height};
}

// A resize the bridge does not pass on leaves the running stream to go on after the agent dropped
// its queued frames: the client hears why, the channel stays, and the worker is asked for a key
// frame so that the client never decodes over the frames it lost.
TEST(ServiceBridgeControls, ARefusedOrMalformedResizeIsAnsweredAndFollowedByAKeyFrame) {
    // The first two rows fail in the parser and the third in the bridge. The first message has
    // both an odd width and an id of the wrong form and is answered for its dimensions, so those
    // are judged before the identity; the second has good dimensions and shows the identity error
    // alone.
    struct Case {
        const char* name;
        std::string message;
        // For malformed requests this is the parser's own exception text; for a well-formed
        // request to another session it is the bridge's general reason.
        const char* reason;
    } cases[] = {
        {"odd width and a bad session id",
         R"({"type":"stream.resize","sessionId":"s1","requestId":"r","resizeId":"z","epoch":1,"monitor":"0","width":321,"height":200,"fps":60})",
         "Invalid viewport dimensions"},
        {"bad identity",
         R"({"type":"stream.resize","sessionId":"s1","requestId":"r","resizeId":"z","epoch":1,"monitor":"0","width":1280,"height":720,"fps":60})",
         "Invalid stream resize request"},
        {"another session",
         R"({"type":"stream.resize","sessionId":"0f8fad5b-d9cb-469f-a165-70867728950e","requestId":"r","resizeId":"0f8fad5b-d9cb-469f-a165-70867728950f","epoch":1,"monitor":"0","width":1280,"height":720,"fps":60})",
         "unsupported_display_mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        BridgePlatform platform = platformWithSessionWake(h);
        BridgeNeighbours n = h.neighbours();
        n.stream.parseStreamResize = parseRealResize;
        std::mutex mutex;
        std::vector<std::string> controls;
        h.workers.setPlan(cooperativeWorker([&](ScriptedWorkerEnd& w) {
            // Queued controls wait for a first video frame, so without this one the key frame
            // request would stay in the queue. The marked stats text then tells the test that the
            // frame is out, which the plain announcement could not.
            w.sendBinary(videoFrame());
            w.sendText("{\"type\":\"stream.stats\",\"sessionId\":\"s1\",\"video\":true}");
            while (auto text = w.readText(5000)) {
                std::lock_guard lock(mutex);
                controls.push_back(*text);
                // Leaving at the key frame request hands over to the cooperative script, which
                // then waits for the stop and reports it.
                if (text->find("stream.keyframe") != std::string::npos) return;
            }
        }));
        auto bridge = std::make_unique<ServiceBridge>(platform, n);
        bridge->start(testing::sessionStart("s1", ",\"resizeProtocol\":\"epoch-v1\",\"monitor\":\"0\""),
                      h.client.sink());
        ASSERT_TRUE(h.client.waitForText("\"video\":true"));
        // The parser throws inside this call for two of the rows. It must end as a reply to the
        // client and not reach the caller, who would otherwise lose the channel.
        EXPECT_NO_THROW(bridge->forwardControl(parseControlJson(c.message)));
        EXPECT_TRUE(h.client.waitForText(std::string("\"reason\":\"") + c.reason + "\",\"unchanged\":true"));
        // The request for a key frame is written by the session thread after it is woken, so it
        // can arrive some time after the client has its answer.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return !controls.empty() && controls.back() == "{\"type\":\"stream.keyframe\",\"sessionId\":\"s1\"}";
        }, std::chrono::seconds(30)));
        bridge->stopSession("s1");
        h.workers.joinAll();
        std::lock_guard lock(mutex);
        for (const std::string& text : controls) EXPECT_EQ(text.find("stream.resize"), std::string::npos) << text;
    }
}


// A worker that sends nothing still gets the controls queued for it: the session wake event ends
// the session thread's wait on the pipe.
TEST(ServiceBridgeControls, QueuedControlsReachAQuietWorkerThroughTheWakeEvent) {
    BridgeHarness h;
    BridgePlatform platform = platformWithSessionWake(h);
    std::mutex mutex;
    std::vector<std::string> controls;
    h.workers.setPlan(cooperativeWorker([&](ScriptedWorkerEnd& w) {
        w.sendBinary(videoFrame());
        w.sendText("{\"type\":\"stream.stats\",\"sessionId\":\"s1\",\"video\":true}");
        for (const char* type : {"stream.bitrate", "stream.keyframe"}) {
            auto text = w.readUntil(type, 5000);
            if (!text) return;
            std::lock_guard lock(mutex);
            controls.push_back(*text);
        }
    }));
    auto bridge = std::make_unique<ServiceBridge>(platform, h.neighbours());
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("\"video\":true"));
    // Polls under the mutex and lets go between tries, so the script can add what it has read
    // meanwhile.
    const auto heard = [&](std::size_t count) {
        return eventually([&] {
            std::lock_guard lock(mutex);
            return controls.size() >= count;
        }, std::chrono::seconds(30));
    };
    bridge->setBitrate(2500000);
    // Waiting for the first control before queuing the second puts the session thread back into
    // its wait, so the second one depends on a wake signal of its own.
    EXPECT_TRUE(heard(1));
    bridge->requestKeyframe();
    EXPECT_TRUE(heard(2));
    bridge->stopSession("s1");
    h.workers.joinAll();
    std::lock_guard lock(mutex);
    const std::vector<std::string> expected = {
        "{\"type\":\"stream.bitrate\",\"sessionId\":\"s1\",\"bitrate\":2500000}",
        "{\"type\":\"stream.keyframe\",\"sessionId\":\"s1\"}"};
    EXPECT_EQ(controls, expected);
}

// A client that sends input faster than the worker takes it never waits for the worker: the whole
// burst is taken while the worker reads slowly. Then keys, buttons, wheel steps and text reach
// the worker all and in order, and the moves between two of them arrive merged: the absolute run
// ends at its last position, the relative run that follows moves by the sum of its steps.
TEST(ServiceBridgeControls, AnInputBurstNeverWaitsForASlowWorker) {
    // With 100 moves and one closing event per segment the burst holds 200 * 101 = 20,200
    // messages. At one read every 5 ms that would take about 101 seconds unmerged, well past the
    // 30 seconds the sender is given.
    constexpr int kSegments = 200;
    constexpr int kRun = 50;  // absolute moves, then as many relative ones, before each other event
    // What must have arrived by the time a segment's closing event does: the last absolute
    // position, the sum of the relative steps, and the closing text itself.
    struct Segment {
        double lastX = 0;
        int dx = 0, dy = 0;
        std::string closing;
    };
    std::vector<Json> burst;
    std::vector<Segment> segments;
    for (int s = 0; s < kSegments; ++s) {
        Segment segment;
        for (int i = 0; i < kRun; ++i) {
            // Dividing by 1024 gives values a double holds exactly, so the position can be
            // compared for equality after being written and read. Segment 0 ends at 49/1024.
            segment.lastX = (i + s) / 1024.0;
            const Json position(segment.lastX);
            const std::string x = serializeJson(&position);
            burst.push_back(parseControlJson(R"({"type":"input","sessionId":"s1","event":"move","x":)" + x +
                                             R"(,"y":)" + x + "}"));
        }
        for (int i = 0; i < kRun; ++i) {
            // Steps of both signs make a lost or doubled step visible in the sum. Over 50 steps dx
            // comes to 16 * 6 + 1 + 2 = 99 and dy to 25 * 2 - 25 = 25.
            const int dx = 1 + i % 3, dy = i % 2 ? -1 : 2;
            segment.dx += dx;
            segment.dy += dy;
            burst.push_back(parseControlJson(R"({"type":"input","sessionId":"s1","event":"moveRelative","dx":)" +
                                             std::to_string(dx) + R"(,"dy":)" + std::to_string(dy) + "}"));
        }
        const std::string n = std::to_string(s);
        // Segments take these in turn by s % 4. Comparing s % 8 with 4 makes presses and releases
        // alternate: the key goes down in segment 0 and up in segment 4, the button down in 1 and
        // up in 5. The segment number in scan, delta or text marks most of them as unique.
        const std::string closers[] = {
            R"({"type":"input","sessionId":"s1","event":"key","vk":65,"extended":false,"scan":)" + n +
                R"(,"down":)" + (s % 8 < 4 ? "true" : "false") + "}",
            R"({"type":"input","sessionId":"s1","event":"button","button":"left","down":)" +
                std::string(s % 8 < 4 ? "true" : "false") + "}",
            R"({"type":"input","sessionId":"s1","event":"wheel","delta":)" + std::to_string(s + 1) + "}",
            R"({"type":"input","sessionId":"s1","event":"text","text":"t)" + n + R"("})"};
        burst.push_back(parseControlJson(closers[s % 4]));
        // Written from the parsed message, so the expected text has the same member order and
        // spelling as what the bridge writes for it.
        segment.closing = serializeJson(&burst.back());
        segments.push_back(segment);
    }

    BridgeHarness h;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> received;
    bool allRead = false;
    h.workers.setPlan(cooperativeWorker([&, released](ScriptedWorkerEnd& w) {
        std::vector<std::string> texts;
        for (int n = 0;; ++n) {
            // Slow until the burst is over: a control every 5 ms, and a frame of its own now and then.
            if (released.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready && n % 20 == 0)
                w.sendText(R"({"type":"stream.stats","sessionId":"s1","busy":true})");
            const std::optional<std::string> text = w.readText(10000);
            if (!text) break;
            texts.push_back(*text);
            // Segment 199 is the last one and 199 % 4 is 3, so the burst ends with a text event
            // and "t199" marks its end.
            if (text->find(R"("t199")") != std::string::npos) break;
        }
        std::lock_guard lock(mutex);
        received = std::move(texts);
        allRead = true;
        changed.notify_all();
    }));
    auto bridge = h.make();
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("stream.stats"));
    // Sent from another thread so that a bridge that blocks its caller shows up as a time-out here
    // and does not hang the test.
    auto sender = std::async(std::launch::async, [&] {
        for (const Json& message : burst) bridge->forwardControl(message);
    });
    const bool returned = sender.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released whether or not the sender came back in time: a blocked sender can finish only once
    // the worker reads faster, and the wait on the next line would otherwise not end for long.
    release.set_value();
    sender.wait();
    EXPECT_TRUE(returned) << "the client's input waited for the worker to read it";
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60), [&] { return allRead; }));
    }
    // A slow but living worker is no failure, so the session must have come through the burst.
    EXPECT_TRUE(bridge->sessionActive());
    bridge->stopSession("s1");
    h.workers.joinAll();

    // Replays what the worker received, segment by segment. Moves are gathered until a closing
    // event arrives, which is compared with that segment's totals and starts the next one, so any
    // number of merged moves is accepted while their order and effect stay fixed.
    std::size_t segment = 0, moves = 0;
    std::optional<double> lastX;
    int dx = 0, dy = 0;
    for (const std::string& text : received) {
        ASSERT_LT(segment, segments.size()) << text;
        const Json message = parseControlJson(text);
        const std::string event = jsonString(&jsonMember(&message, "event"));
        ASSERT_EQ(jsonString(&jsonMember(&message, "type")), "input") << text;
        if (event == "move") {
            // Within a segment every absolute move was sent before the relative ones. One that
            // arrives after them would have the worker jump back and lose the steps already made.
            EXPECT_TRUE(dx == 0 && dy == 0) << "an absolute move after the relative ones: " << text;
            lastX = jsonNumber(&jsonMember(&message, "x"), -1);
            ++moves;
        } else if (event == "moveRelative") {
            dx += static_cast<int>(jsonNumber(&jsonMember(&message, "dx"), 0));
            dy += static_cast<int>(jsonNumber(&jsonMember(&message, "dy"), 0));
            ++moves;
        } else {
            SCOPED_TRACE("before the other event of segment " + std::to_string(segment));
            // An empty optional equals no position, so a segment whose absolute moves were all
            // lost fails here too.
            EXPECT_EQ(lastX, segments[segment].lastX);
            EXPECT_EQ(dx, segments[segment].dx);
            EXPECT_EQ(dy, segments[segment].dy);
            EXPECT_EQ(text, segments[segment].closing);
            ++segment;
            lastX.reset();
            dx = dy = 0;
        }
    }
    EXPECT_EQ(segment, segments.size()) << "every key, button, wheel step and text arrived";
    // Half the burst is 10,100, against 20,000 moves sent. Perfect merging would leave 400, so the
    // bound proves that merging takes place without depending on how fast the worker happened to
    // read.
    EXPECT_LT(moves, burst.size() / 2) << "the moves that waited were merged";
}

// Once a write of the client's input fails (part of a frame may be out, or the worker took
// nothing for the stall time), nothing behind it is written and the session ends: the client
// hears that the worker failed.
TEST(ServiceBridgeControls, AFailedInputWriteEndsTheSession) {
    BridgeHarness h;
    BridgePlatform platform = h.platform();
    // Off at first, so the start message gets through and the session streams before its writes
    // begin to fail.
    std::atomic<bool> failing{false};
    std::atomic<int> failedWrites{0};
    const PipeIoAccess io = platform.pipeIo;
    // Wraps the platform's own pipe access: reads and failed opens pass untouched, and write
    // operations get an issue step that can be switched to fail. The original is kept in a copy,
    // because this assignment replaces the member it came from.
    platform.pipeIo.open = [&, io](const PipeHandle& pipe, bool write) {
        std::unique_ptr<PipeOperation> operation = io.open(pipe, write);
        if (!operation || !write) return operation;
        auto issue = operation->issue;
        operation->issue = [&, issue](std::uint8_t* buffer, std::uint32_t count, std::uint32_t& moved) {
            if (!failing.load()) return issue(buffer, count, moved);
            failedWrites++;
            return PipeIoStatus::failed;
        };
        return operation;
    };
    h.workers.setPlan(cooperativeWorker());
    auto bridge = std::make_unique<ServiceBridge>(platform, h.neighbours());
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("stream.stats"));
    failing = true;
    // Three keys, none of which may be merged with another. The first one fails its write, and the
    // other two must then not be tried at all.
    for (int scan = 1; scan <= 3; ++scan)
        bridge->forwardControl(parseControlJson(R"({"type":"input","event":"key","vk":65,"down":true,"scan":)" +
                                                std::to_string(scan) + "}"));
    EXPECT_TRUE(h.client.waitForText(R"({"type":"stream.unavailable","sessionId":"s1","reason":"worker_failed"})"));
    bridge->stop();
    h.workers.joinAll();
    // Only writes made while the failure is switched on are counted, and the session's own stop
    // falls into that time as well, so it was not written behind the failed key either.
    EXPECT_EQ(failedWrites.load(), 1) << "only the first key was tried";
}

// The switch requests reach the worker only with exactly their members: "type", a boolean "on"
// and "sessionId".
TEST(ServiceBridgeControls, SwitchRequestsWithOtherMembersAreIgnored) {
    BridgeHarness h;
    BridgePlatform platform = platformWithSessionWake(h);
    std::mutex mutex;
    std::vector<std::string> seen;
    std::atomic<bool> composeSeen{false};
    h.workers.setPlan(cooperativeWorker([&](ScriptedWorkerEnd& w) {
        w.sendBinary(videoFrame());
        w.sendText("{\"type\":\"stream.stats\",\"sessionId\":\"s1\",\"video\":true}");
        // Keeps everything up to cursor.compose. Since that request is sent last, a wrongly
        // forwarded earlier one would already be in the list when the script leaves.
        while (auto text = w.readText(20000)) {
            std::lock_guard lock(mutex);
            seen.push_back(*text);
            if (text->find("cursor.compose") != std::string::npos) {
                composeSeen = true;
                return;
            }
        }
    }));
    auto bridge = std::make_unique<ServiceBridge>(platform, h.neighbours());
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("\"video\":true"));
    // A well-formed request except for one member too many; the next has the right members but a
    // number where a boolean belongs. Both must vanish without harming the valid request after
    // them.
    bridge->forwardControl(parseControlJson(R"({"type":"caret.watch","sessionId":"s1","on":true,"extra":1})"));
    bridge->forwardControl(parseControlJson(R"({"type":"cursor.echo","sessionId":"s1","on":1})"));
    bridge->forwardControl(parseControlJson(R"({"type":"cursor.compose","sessionId":"s1","on":true})"));
    // The result is not used here, so that the session is stopped and the scripts joined even
    // after a time-out. The assertion after the join is what fails the test.
    eventually([&] { return composeSeen.load(); }, std::chrono::seconds(30));
    bridge->stopSession("s1");
    h.workers.joinAll();
    std::lock_guard lock(mutex);
    ASSERT_TRUE(composeSeen.load());
    EXPECT_EQ(seen.back(), R"({"type":"cursor.compose","sessionId":"s1","on":true})");
    for (const std::string& text : seen) {
        EXPECT_EQ(text.find("caret.watch"), std::string::npos) << text;
        EXPECT_EQ(text.find("cursor.echo"), std::string::npos) << text;
    }
}

// No bridge lock is held across pipe I/O: while a queued control is being written to the
// worker, a client control that needs the display state mutex is answered at once.
TEST(ServiceBridgeControls, QueuedControlsAreWrittenWithoutTheDisplayStateLock) {
    BridgeHarness h;
    BridgePlatform platform = platformWithSessionWake(h);
    // The pipe hook is made before the bridge exists, so it reaches the bridge through this
    // pointer, which is set before start causes the first write.
    std::atomic<ServiceBridge*> bridgeSeen{nullptr};
    std::atomic<bool> probeStarted{false};
    // Keeps -1 when the probe did not run, 0 when it was still blocked after two seconds and 1
    // when it was answered, so the final check cannot pass on a write that was not seen.
    std::atomic<int> probeAnswered{-1};
    std::future<void> probe;
    // The probe runs from inside the write of the queued bitrate, on another thread: a refused
    // resize, which the bridge judges under its display state mutex.
    const PipeIoAccess io = platform.pipeIo;
    platform.pipeIo.open = [&, io](const PipeHandle& pipe, bool write) {
        std::unique_ptr<PipeOperation> operation = io.open(pipe, write);
        if (!operation || !write) return operation;
        auto issue = operation->issue;
        operation->issue = [&, issue](std::uint8_t* buffer, std::uint32_t count, std::uint32_t& moved) {
            const std::string_view bytes(reinterpret_cast<const char*>(buffer), count);
            // The exchange lets only the first matching write start a probe. Should the text be
            // written in more than one attempt, a second probe would replace the future of the
            // first.
            if (bytes.find("\"stream.bitrate\"") != std::string_view::npos && !probeStarted.exchange(true)) {
                probe = std::async(std::launch::async, [&] {
                    bridgeSeen.load()->forwardControl(parseControlJson(
                        "{\"type\":\"stream.resize\",\"sessionId\":\"other\",\"requestId\":\"r\",\"epoch\":1,"
                        "\"monitor\":\"0\",\"width\":1280,\"height\":720}"));
                });
                // Waits inside the write, so the write cannot complete until the probe is answered
                // or the time is up. If the writing thread held the display state mutex, the probe
                // would be stuck behind it and this would give 0.
                probeAnswered = probe.wait_for(std::chrono::seconds(2)) == std::future_status::ready ? 1 : 0;
            }
            return issue(buffer, count, moved);
        };
        return operation;
    };
    std::mutex mutex;
    std::vector<std::string> controls;
    h.workers.setPlan(cooperativeWorker([&](ScriptedWorkerEnd& w) {
        w.sendBinary(videoFrame());
        w.sendText("{\"type\":\"stream.stats\",\"sessionId\":\"s1\",\"video\":true}");
        if (auto text = w.readUntil("stream.bitrate", 5000)) {
            std::lock_guard lock(mutex);
            controls.push_back(*text);
        }
    }));
    BridgeNeighbours n = h.neighbours();
    n.stream.parseStreamResize = parseTestResize;
    auto bridge = std::make_unique<ServiceBridge>(platform, n);
    bridgeSeen = bridge.get();
    bridge->start(testing::sessionStart("s1", ",\"resizeProtocol\":\"epoch-v1\",\"monitor\":\"0\""),
                  h.client.sink());
    ASSERT_TRUE(h.client.waitForText("\"video\":true"));
    bridge->setBitrate(2500000);
    ASSERT_TRUE(h.client.waitForText("stream.resize.failed"));
    bridge->stopSession("s1");
    h.workers.joinAll();
    // The future was declared before the bridge and so is destroyed after it. Without this wait
    // the probe could still be running inside a bridge that is already gone.
    if (probe.valid()) probe.wait();
    EXPECT_EQ(probeAnswered.load(), 1) << "the refused resize waited for the write to the worker";
    std::lock_guard lock(mutex);
    EXPECT_EQ(controls, std::vector<std::string>{"{\"type\":\"stream.bitrate\",\"sessionId\":\"s1\",\"bitrate\":2500000}"});
}

// With no display state known the bridge has nothing to judge the size by and refuses. The refusal
// carries the ids and the epoch, so the client can match it to its request.
TEST(ServiceBridgeControls, ResizeRefusedWithIdentityAndNothingToWorker) {
    BridgeHarness h;
    BridgeNeighbours n = h.neighbours();
    n.stream.parseStreamResize = parseTestResize;
    h.workers.setPlan(cooperativeWorker());
    auto bridge = h.make(n);
    bridge->start(testing::sessionStart("s1", ",\"resizeProtocol\":\"epoch-v1\",\"monitor\":\"0\""), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("stream.stats"));
    // No display state was observed for the session: not accepted.
    bridge->forwardControl(parseControlJson(
        "{\"type\":\"stream.resize\",\"sessionId\":\"s1\",\"requestId\":\"r\",\"resizeId\":\"z\",\"epoch\":1,"
        "\"monitor\":\"0\",\"width\":4096,\"height\":2160}"));
    EXPECT_TRUE(h.client.waitForText(
        "{\"type\":\"stream.resize.failed\",\"sessionId\":\"s1\",\"requestId\":\"r\",\"resizeId\":\"z\",\"epoch\":1,"
        "\"reason\":\"unsupported_display_mode\",\"unchanged\":true}"));
    bridge->stopSession("s1");
}

// However the client shaped its request's ids, the refusal stays within what the broker takes:
// an id the writer would spell past a small bound is left out, the others are echoed.
TEST(ServiceBridgeControls, AResizeRefusalEchoesOnlyTheIdsWithinABound) {
    std::string sentFeeds;  // 20000 line feeds, 40 KB as the client sent them
    for (int i = 0; i < 20000; ++i) sentFeeds += "\\n";
    // The limit applies to an id as it is written out, quotes included: 254 letters make 256 bytes
    // and are echoed, 255 make 257 and are left out. It covers any JSON value, so an object in
    // place of an id is measured in the same way.
    struct Case {
        const char* name;
        std::string ids;     // the request's members after "sessionId"
        std::string echoed;  // what the refusal holds between "sessionId" and "epoch"
    };
    const Case cases[] = {
        {"a requestId of 20000 line feeds", ",\"requestId\":\"" + sentFeeds + "\",\"resizeId\":\"z\"", ",\"resizeId\":\"z\""},
        {"a resizeId object holding them", ",\"requestId\":\"r\",\"resizeId\":{\"a\":\"" + sentFeeds + "\"}", ",\"requestId\":\"r\""},
        {"an id written in 256 bytes", ",\"requestId\":\"" + std::string(254, 'r') + "\"",
         ",\"requestId\":\"" + std::string(254, 'r') + "\""},
        {"an id written in 257 bytes", ",\"requestId\":\"" + std::string(255, 'r') + "\"", ""},
    };
    BridgeHarness h;
    BridgeNeighbours n = h.neighbours();
    n.stream.parseStreamResize = parseTestResize;
    h.workers.setPlan(cooperativeWorker());
    auto bridge = h.make(n);
    bridge->start(testing::sessionStart("s1", ",\"resizeProtocol\":\"epoch-v1\",\"monitor\":\"0\""), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("stream.stats"));
    // All rows share one running session, which also shows that a refusal leaves it usable. Their
    // expected texts all differ, so a wait cannot be met by the reply to an earlier row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bridge->forwardControl(parseControlJson("{\"type\":\"stream.resize\",\"sessionId\":\"s1\"" + c.ids +
                                                ",\"epoch\":1,\"monitor\":\"0\",\"width\":4096,\"height\":2160}"));
        const std::string expected = "{\"type\":\"stream.resize.failed\",\"sessionId\":\"s1\"" + c.echoed +
                                     ",\"epoch\":1,\"reason\":\"unsupported_display_mode\",\"unchanged\":true}";
        EXPECT_TRUE(h.client.waitForText(expected));
    }
    for (const std::string& text : h.client.texts()) EXPECT_LE(text.size(), 65536u);
    bridge->stopSession("s1");
}

// A client's clipboard packet reaches the worker unchanged inside the service's frame, whose
// members stand in their fixed order; text that is not one bounded JSON value is refused instead
// of being spliced into the frame.
TEST(ServiceBridgeClipboard, ClientPacketsAreCheckedAndWrappedUnchanged) {
    BridgeHarness h;
    // Filled by the script without a lock and read only after joinAll.
    std::vector<std::string> packets;
    h.workers.setPlan(cooperativeWorker([&packets](ScriptedWorkerEnd& w) {
        for (int i = 0; i < 2; ++i)
            if (auto text = w.readUntil("clip.packet")) packets.push_back(*text);
    }));
    auto bridge = h.make();
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("stream.stats"));
    // The callback through which the clipboard side hands over client text, present once the
    // session runs. It is copied under the fake's mutex and called outside it.
    std::function<void(const std::string&)> fromClient;
    {
        std::lock_guard lock(h.clipboard->mutex);
        fromClient = h.clipboard->fromClient;
    }
    ASSERT_TRUE(fromClient);
    // The double space and the escaped control character show that accepted text is passed on byte
    // for byte and not written anew. The second row would add a type member of its own if it were
    // pasted into the frame, the third is cut short, and the fourth is valid JSON but 70,001
    // characters long.
    struct Case {
        std::string text;
        bool accepted;
    } cases[] = {
        {"{\"kind\":\"text\",  \"data\":\"hi\"}", true},
        {"1,\"type\":\"session.stop\"", false},
        {"{\"a\":", false},
        {std::string(70000, ' ') + "1", false},
        {"[\"\\u0001\"]", true},
    };
    for (const Case& c : cases) fromClient(c.text);
    // Stopping comes after all five texts were handed over, and the join lets the script finish
    // with what was forwarded before the results are read.
    bridge->stopSession("s1");
    h.workers.joinAll();
    EXPECT_EQ(bridge->counters().refusedClipboardPackets.load(), 3u);
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(packets[0],
              "{\"type\":\"clip.packet\",\"sessionId\":\"s1\",\"generation\":4,\"payload\":{\"kind\":\"text\",  "
              "\"data\":\"hi\"}}");
    EXPECT_EQ(packets[1], "{\"type\":\"clip.packet\",\"sessionId\":\"s1\",\"generation\":4,\"payload\":[\"\\u0001\"]}");
}

// A transfer that names a file Windows cannot hold (a lone surrogate half), read by the relay as
// it reads it, reaches the worker, which refuses that one transfer and answers the client: 24 KB of
// line feeds beside the name and the relay's largest text both fit the worker's frame.
TEST(ServiceBridgeClipboard, ATransferNamingAFileThatIsNoUnicodeReachesTheWorkerWhole) {
    std::string lineFeeds;
    for (int i = 0; i < 12000; ++i) lineFeeds += "\\n";
    const std::string odd = "{\"type\":\"clipboard.begin\",\"requestId\":\"push-1\",\"names\":[\"\\ud800" + lineFeeds +
                            ".txt\"]}";
    const std::string head = "{\"type\":\"clipboard.padding\",\"pad\":\"";
    // Filled up to exactly kClipboardRelayMaxText characters: the head, the padding, and two more
    // for the closing quote and brace that the subtraction leaves room for.
    const std::string largest = head + std::string(kClipboardRelayMaxText - head.size() - 2, 'x') + "\"}";
    BridgeHarness h;
    std::vector<std::string> packets;
    h.workers.setPlan(cooperativeWorker([&packets](ScriptedWorkerEnd& w) {
        for (int i = 0; i < 2; ++i)
            if (auto text = w.readUntil("clip.packet")) packets.push_back(*text);
    }));
    auto bridge = h.make();
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("stream.stats"));
    std::function<void(const std::string&)> fromClient;
    {
        std::lock_guard lock(h.clipboard->mutex);
        fromClient = h.clipboard->fromClient;
    }
    ASSERT_TRUE(fromClient);
    for (std::string text : {odd, largest}) {
        // Shows that the relay's own reader accepts the text, so a packet missing at the end would
        // have been lost on the bridge's side.
        ASSERT_NO_THROW(parseClientClipboardText(text));
        fromClient(text);
    }
    bridge->stopSession("s1");
    h.workers.joinAll();
    EXPECT_EQ(bridge->counters().refusedClipboardPackets.load(), 0u);
    ASSERT_EQ(packets.size(), 2u) << "both frames were ones the worker takes";
    const Json first = parseControlJson(packets[0]);
    const Json& names = jsonMember(&jsonMember(&first, "payload"), "names");
    ASSERT_TRUE(names.isArray());
    std::string decodedLines(12000, '\n');
    // The three bytes are the lone half U+D800 encoded as if it were an ordinary character. The
    // 12,000 escapes come back as single line feeds, so the name has lost nothing on the way.
    EXPECT_EQ(std::get<std::string>(std::get<JsonArray>(names)[0]), "\xED\xA0\x80" + decodedLines + ".txt")
        << "the name keeps its half as bytes that are no UTF-8";
    // The largest text the relay lets through must still fit once the frame's own members are
    // wrapped around it.
    EXPECT_LE(packets[1].size(), kWorkerControlMaxBytes);
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// Starts, stops, controls and status queries from several threads while workers stream: every
// path takes the bridge's locks in their one order (run under ThreadSanitizer as well).
TEST(ServiceBridgeConcurrency, StartStopAndForwardFromSeveralThreads) {
    BridgeHarness h;
    FakeWorkerPlan plan;
    plan.script = [](ScriptedWorkerEnd& w) {
        // Matches a start as well as a stop. A session can be replaced before its worker has been
        // started, and a worker that is told to stop first leaves here without streaming.
        const auto start = w.readUntil("\"session.");
        if (!start || start->find("session.start") == std::string::npos) return;
        const Json message = parseControlJson(*start);
        const std::string id = jsonQuote(jsonString(&jsonMember(&message, "sessionId")));
        // Reads run on their own thread: a read cut off by a time-out would lose part of a frame.
        std::atomic<bool> stopAsked{false};
        std::thread reader([&] {
            if (w.readUntil("session.stop", 20000)) stopAsked = true;
        });
        // Streams a text and a binary frame about every 2 ms until the stop is seen. The limit of
        // 4000 rounds ends the script after at least eight seconds should no stop arrive, and a
        // failed send means that the pipe is gone.
        for (int i = 0; i < 4000 && !stopAsked; ++i) {
            if (!w.sendText("{\"type\":\"stream.stats\",\"sessionId\":" + id + "}")) break;
            if (!w.sendBinary(std::vector<std::uint8_t>(16, 1))) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (stopAsked)
            w.sendText("{\"type\":\"worker.session.stopped\",\"sessionId\":" + id +
                       ",\"profileRequired\":false,\"profileRestored\":false}");
        // The reader uses the flag and the worker's end of this call, so it has to be finished
        // before the script returns, also when the sending loop broke off early.
        reader.join();
    };
    h.workers.setPlan(plan);
    auto bridge = h.make();
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    // Only this thread starts sessions. Sessions 0, 3, 6 and 9 are stopped by name; the others end
    // because the next start replaces them, and the last one ends with the final stop.
    threads.emplace_back([&] {
        for (int i = 0; i < 12; ++i) {
            std::string id = "s";
            id += std::to_string(i);
            bridge->start(testing::sessionStart(id), h.client.sink());
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            if (i % 3 == 0) bridge->stopSession(id);
        }
        done = true;
    });
    threads.emplace_back([&] {
        while (!done) {
            // The id can be out of date by the time it is used, or there may be no session. That
            // is intended: the controls must cope with a session that changes under them.
            const std::string id = bridge->sessionId();
            bridge->forwardControl(parseControlJson("{\"type\":\"input\",\"sessionId\":" + jsonQuote(id) + "}"));
            bridge->forwardControl(
                parseControlJson("{\"type\":\"caret.watch\",\"on\":true,\"sessionId\":" + jsonQuote(id) + "}"));
            bridge->stopStatus(id);
        }
    });
    threads.emplace_back([&] {
        std::uint32_t n = 0;
        while (!done) {
            bridge->setBitrate(++n);
            bridge->requestKeyframe();
            bridge->requestRecovery(n);
            bridge->invalidateDisplayState();
            // Stores default states at the same time as the invalidation above runs from here and
            // sessions come and go. The result is ignored, since a ticket may be out of date by
            // then.
            bridge->displayCache().store(bridge->displayCache().ticket(7, {}), DisplayState{}, 1, true, false);
            std::this_thread::yield();
        }
    });
    for (std::thread& t : threads) t.join();
    // Called once all threads have been joined, so no new start can follow and the session count
    // checked below is final.
    bridge->stop();
    EXPECT_FALSE(bridge->sessionActive());
    EXPECT_GE(h.workers.launches(), 1);
    EXPECT_EQ(h.events.find(260).size(), 12u) << "one outcome per session, launched or not";
    bridge.reset();
    h.workers.joinAll();
}

}  // namespace
}  // namespace host

namespace host {
namespace {

TEST(ServiceBridgeSessionChanges, ConsoleMovingAwayStopsTheSessionWithItsReason) {
    // In each change the first number is the kind and the second the session concerned; the
    // harness has session 7 active. A locked or departed console gives no_interactive_session. If
    // the console is still session 7 and unlocked but a change touched it, the running capture is
    // lost and the reason is capture_failed. A change of session 9 alone leaves the stream
    // running.
    struct Case {
        const char* name;
        std::vector<SessionChange> changes;
        std::uint32_t activeAfter;
        bool unlockedAfter;
        const char* reason;  // nullptr: the session goes on
    } cases[] = {
        {"change of another session", {{5, 9}}, 7, true, nullptr},
        {"lock of the session", {{7, 7}}, 7, false, "no_interactive_session"},
        {"console moves to another user", {{2, 7}}, 9, true, "no_interactive_session"},
        {"reconnect of the session itself", {{1, 7}}, 7, true, "capture_failed"},
        {"change for every session", {{1, 0xFFFFFFFFu}}, 7, true, "capture_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        h.workers.setPlan(cooperativeWorker());
        auto bridge = h.make();
        bridge->start(testing::sessionStart("s1"), h.client.sink());
        ASSERT_TRUE(h.client.waitForText("stream.stats"));
        // Set before the changes are delivered, because the reason depends on the console as it is
        // when the bridge looks at it and not on the change alone.
        h.activeSession = c.activeAfter;
        h.unlocked = c.unlockedAfter;
        bridge->handleSessionChanges(c.changes);
        // Required in every row: what the host can offer may have changed even when the running
        // session is not affected.
        EXPECT_TRUE(bridge->capabilitiesDirty());
        if (c.reason) {
            EXPECT_FALSE(bridge->sessionActive());
            // A wait of 0 demands that the client was told before handleSessionChanges returned.
            EXPECT_TRUE(h.client.waitForText(std::string("\"reason\":\"") + c.reason + "\"", 0));
            EXPECT_EQ(h.events.find(201).size(), 1u);
        } else {
            EXPECT_TRUE(bridge->sessionActive());
            EXPECT_TRUE(h.events.find(201).empty());
        }
        bridge.reset();
        h.workers.joinAll();
    }
}

}  // namespace
}  // namespace host

namespace host {
namespace {

// Logons and logoffs drop the native maintenance record; a user arriving at the console (unlock,
// connect, logon) restarts the recovery back-offs and, for the active session, a waiting console
// profile recovery; every batch ends with the recovery check of the console as it now is.
TEST(ServiceBridgeSessionChanges, ArrivalsRestartRecoveryAndLogonsDropTheMaintenanceRecord) {
    // The effects are counted per change and not per batch: connect and unlock of session 7 give
    // two back-off resets and two retries. An unlock of session 9 resets the back-offs once but
    // retries nothing, because retries are for the active session only. A logoff drops the record
    // without counting as an arrival.
    struct Case {
        const char* name;
        std::vector<SessionChange> changes;
        bool recordKept;
        std::vector<std::uint32_t> retried;
        int backoffResets;
    } cases[] = {
        {"logon of the active session", {{5, 7}}, false, {7}, 1},
        {"logoff of another session", {{6, 9}}, false, {}, 0},
        {"unlock of another session", {{8, 9}}, true, {}, 1},
        {"connect and unlock of the active session", {{1, 7}, {8, 7}}, true, {7, 7}, 2},
        {"lock", {{7, 7}}, true, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        BridgeNeighbours n = h.neighbours();
        std::vector<std::uint32_t> retried;
        std::vector<std::pair<std::uint32_t, bool>> checks;
        int backoffResets = 0;
        n.console.retryWaitingProfileRecovery = [&](std::uint32_t id) { retried.push_back(id); };
        n.console.checkProfileRecovery = [&](std::uint32_t id, bool unlocked) { checks.emplace_back(id, unlocked); };
        // Counts first and then throws, so each arrival also checks that a failing neighbour is
        // contained: the later changes of the batch and the closing check must still take place.
        n.display.resetRecoveryBackoffs = [&] {
            ++backoffResets;
            throw std::runtime_error("a failing neighbour stops nothing");
        };
        auto bridge = h.make(n);
        bridge->setNativeMaintenanceRecord(NativeMaintenanceRecord{7, "sig", 2, 17});
        bridge->handleSessionChanges(c.changes);
        EXPECT_EQ(bridge->lastNativeMaintenanceRecord().has_value(), c.recordKept);
        EXPECT_EQ(retried, c.retried);
        EXPECT_EQ(backoffResets, c.backoffResets);
        // Exactly one check for a whole batch, made with the active session and its lock state and
        // not with the ids named in the changes.
        EXPECT_EQ(checks, (std::vector<std::pair<std::uint32_t, bool>>{{7, true}}));
    }
}

// Covers the flags and counters that are polled from outside a session: streaming follows the
// session's life, the change generation only counts up, and the capabilities flag is cleared by
// the call that reads it.
TEST(ServiceBridgeDuties, WhatTheServiceLoopReadsFollowsTheSession) {
    BridgeHarness h;
    h.workers.setPlan(cooperativeWorker());
    auto bridge = h.make();
    EXPECT_FALSE(bridge->streamingActive());
    bridge->start(testing::sessionStart("s1"), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("stream.stats"));
    EXPECT_TRUE(bridge->streamingActive());

    // Clears whatever the start may have raised, so that the flag found later can only come from
    // the display changes made here.
    bridge->takeCapabilitiesDirty();
    const std::uint64_t generation = bridge->displayChangeSignal().generation.load();
    bridge->invalidateDisplayState();
    // Invalidating the cached display state and raising a change each advance the generation by
    // one, so a reader that compares generations notices both.
    EXPECT_EQ(bridge->displayChangeSignal().generation.load(), generation + 1);
    bridge->raiseDisplayChange();
    EXPECT_EQ(bridge->displayChangeSignal().generation.load(), generation + 2);
    EXPECT_TRUE(bridge->takeCapabilitiesDirty());
    EXPECT_FALSE(bridge->takeCapabilitiesDirty()) << "read and cleared";
    EXPECT_FALSE(bridge->takeDisplayMaintenanceChanged());

    EXPECT_TRUE(bridge->stopSession("s1").workerQuiescent);
    EXPECT_FALSE(bridge->streamingActive());
    bridge.reset();
    h.workers.joinAll();
}

}  // namespace
}  // namespace host
