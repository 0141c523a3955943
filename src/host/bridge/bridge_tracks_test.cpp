/*
 * Runs a bridge made by the harness between a scripted worker and a captured track relay, and
 * checks which messages cross it, which it refuses and what ends the session. In the bridge tests
 * the worker's script runs on its own thread while the test body plays the client through the
 * relay's callbacks, and text awaited on the relay or the client sink keeps the two in step. Both
 * sides share locals captured by reference, guarded by a mutex or atomic, so the workers are
 * joined before a test returns normally. The last test needs no bridge and calls the stream
 * readers directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "broker/channel/rate/media_rate_state.h"
#include "display/v2/v2_requests.h"
#include "display/virtual/display_state_json.h"
#include "display/virtual/maintenance/display_state_parse.h"
#include "foundation/diagnostics/display_state_testing.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/bridge_tracks.h"
#include "media/capture/track_packet.h"
#include "stream/session/initial_layout.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::FakeWorkerPlan;
using testing::ScriptedWorkerEnd;

// Serves a second time as the resizeId of the starting layout, whose messages pair it with the
// requestId "initial-source".
constexpr const char* kTracksSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
// One resizeId for both r-1 and r-2: the refused r-1 must leave nothing behind that would keep r-2
// with the same id from being admitted.
constexpr const char* kResize = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// One track as the protocol's JSON: the id is a string although passed as a number, and y is fixed
// at 0, so layouts differ only along x. track(1, 1920, 1080, 1280, 1) is a second track whose left
// edge sits at 1280.
std::string track(int id, int width, int height, int x, int epoch) {
    return "{\"id\":\"" + std::to_string(id) + "\",\"width\":" + std::to_string(width) + ",\"height\":" +
           std::to_string(height) + ",\"x\":" + std::to_string(x) + ",\"y\":0,\"epoch\":" + std::to_string(epoch) + "}";
}

// Two tracks side by side: the second starts at x 1920, the first one's width, and both are at
// epoch 1.
const std::string kStartTracks = track(0, 1920, 1080, 0, 1) + "," + track(1, 1920, 1080, 1920, 1);
// Only track 0 changes size, so only its epoch goes from 1 to 2. Track 1 keeps its size and epoch
// but moves from x 1920 to 1280, to stay against the narrower neighbour.
const std::string kNextTracks = track(0, 1280, 720, 0, 2) + "," + track(1, 1920, 1080, 1280, 1);
// Begins with a comma because tracksInfo puts it straight after the closing bracket of the tracks.
// It is also the text searched for on the relay; fields() with the same two ids writes the same
// run of characters, so a message built that way matches as well.
const std::string kIds = ",\"requestId\":\"r-2\",\"resizeId\":\"" + std::string(kResize) + "\"";

// Gives the members without their braces, so that a caller can put a type before them and more
// members after. Request, result and rollback are all built from it, which keeps their ids, epoch
// and tracks in agreement; to parse it alone, add the braces.
std::string fields(const std::string& requestId, const std::string& resizeId, int epoch, const std::string& tracks) {
    return std::string("\"sessionId\":\"") + kTracksSession + "\",\"requestId\":\"" + requestId + "\",\"resizeId\":\"" +
           resizeId + "\",\"topologyEpoch\":" + std::to_string(epoch) + ",\"fps\":60,\"tracks\":[" + tracks + "]";
}

// A successful result. The tracks and the display are separate arguments and nothing here compares
// them, so the caller has to pass a display that shows those tracks, as kNextTracks goes with the
// 1280 by 720 display.
std::string tracksResult(const std::string& requestId, const std::string& resizeId, int epoch, const std::string& tracks,
                   const DisplayState& display) {
    return "{\"type\":\"worker.tracks.resize.result\"," + fields(requestId, resizeId, epoch, tracks) +
           ",\"ok\":true,\"nativeStage\":0,\"nativeError\":0,\"profileStage\":0,\"desktopAvailable\":true,\"display\":" +
           displayStateJson(display) + "}";
}

// Describes the monitors of a display state rather than a track string. firstEpoch applies to the
// first monitor and the others stay at 1, which is the pattern of kNextTracks: arguments 2 and 2
// give topology epoch 2 with track epochs 2 and 1. Without ids the description belongs to no
// change.
std::string tracksInfo(const DisplayState& d, int epoch, int firstEpoch, const std::string& ids) {
    std::string text = std::string("{\"type\":\"stream.tracks.info\",\"sessionId\":\"") + kTracksSession +
                       "\",\"codec\":\"h264\",\"topologyEpoch\":" + std::to_string(epoch) + ",\"fpsTarget\":60,\"tracks\":[";
    for (std::size_t i = 0; i < d.monitors.size(); ++i) {
        const DisplayMonitor& m = d.monitors[i];
        // The source size repeats the track size, so these descriptions never speak of a scaled
        // picture.
        text += std::string(i ? "," : "") + "{\"id\":\"" + m.id + "\",\"epoch\":" + std::to_string(i == 0 ? firstEpoch : 1) +
                ",\"width\":" + std::to_string(m.width) + ",\"height\":" + std::to_string(m.height) +
                ",\"sourceWidth\":" + std::to_string(m.width) + ",\"sourceHeight\":" + std::to_string(m.height) +
                ",\"left\":" + std::to_string(m.left) + ",\"top\":0,\"primary\":" + (m.primary ? "true" : "false") + "}";
    }
    return text + "]" + ids + "}";
}

// A native display machine whose worker changes its owned monitors when `changes` is set; the
// session started with two tracks.
std::unique_ptr<ServiceBridge> startNative(BridgeHarness& h, bool changes,
                                           const std::function<void(BridgeNeighbours&)>& more = {}) {
    BridgeNeighbours n = h.neighbours();
    // Runs before the settings below, so a test can add accessors here, but any of the fields set
    // below would be overwritten.
    if (more) more(n);
    n.display.hasNativeDisplayService = true;
    n.display.nativeDisplayModeEnabled = [] { return true; };
    n.display.readNativeDisplayState = [] { return parseControlJson("{\"deviceInstanceId\":\"DEV1\"}"); };
    n.display.nativeDisplayStateReady = [](const Json&) { return true; };
    n.display.nativeDisplayStateSignature = [](const Json&) { return std::string("sig-1"); };
    // Decides whether startTracks starts the session's layout changes. When false, trackResize is
    // not started, requests are refused, and the start's deadline ends with the first description
    // that names this session.
    n.stream.trackLayoutChanges = changes;
    // The neighbours are moved into the bridge, so everything a test wants in them has to be set
    // by now.
    auto bridge = h.make(std::move(n));
    bridge->start(testing::sessionStart(kTracksSession, ",\"mode\":\"stream\",\"mediaProtocol\":\"tracks-v1\","
                                                  "\"tunnelUrl\":\"wss://relay.test/t\",\"topologyEpoch\":1,\"fps\":60,"
                                                  "\"tracks\":[" + kStartTracks + "]"),
                  h.client.sink());
    return bridge;
}

// The client's change of a tracks session travels from the track relay through the bridge to the
// worker, and the worker's answers are judged: a description that contradicts the confirmed
// layout ends the session.
TEST(BridgeTracks, AChangeIsAdmittedForwardedAndItsAnswersJudged) {
    BridgeHarness h;
    std::mutex mutex;
    std::string forwarded;                 // the request as the worker got it
    std::vector<std::string> afterRequest;  // what the worker got next, up to the sentinel
    FakeWorkerPlan plan;
    plan.script = [&](ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start")) return;
        // The starting layout is itself an awaited change, so it gets a result first and then a
        // description. Only after both is there a confirmed layout that a client's request can
        // follow.
        w.sendText(tracksResult("initial-source", kTracksSession, 1, kStartTracks, twoOwnedMonitorsShown(1920, 1080)));
        w.sendText(tracksInfo(twoOwnedMonitorsShown(1920, 1080), 1, 1, ""));
        const std::optional<std::string> request = w.readUntil("stream.tracks.resize");
        if (!request) return;
        // The result is held back until the sentinel has come, so the change is still pending when
        // the client's input arrives at the bridge. Messages reach the worker in the order the
        // client sent them, so an input let through would be collected here before the sentinel
        // ends the loop.
        for (;;) {
            const std::optional<std::string> next = w.readText();
            if (!next) return;
            std::lock_guard lock(mutex);
            if (next->find("test.sentinel") != std::string::npos) break;
            afterRequest.push_back(*next);
        }
        {
            std::lock_guard lock(mutex);
            forwarded = *request;
        }
        // Result and description now agree on the ids, topology epoch 2 and the tracks, which
        // settles the change and makes this layout the confirmed one.
        w.sendText(tracksResult("r-2", kResize, 2, kNextTracks, twoOwnedMonitorsShown(1280, 720)));
        w.sendText(tracksInfo(twoOwnedMonitorsShown(1280, 720), 2, 2, kIds));
        // The same layout without the change's ids is not what the bridge confirmed.
        w.sendText(tracksInfo(twoOwnedMonitorsShown(1280, 720), 2, 2, ""));
        // The script stays on the line, so that the failure awaited below comes from the judged
        // description rather than from a worker that left. The bound lets the script end even if
        // no stop arrives.
        w.readUntil("session.stop", 20000);
    };
    h.workers.setPlan(plan);
    auto bridge = startNative(h, true);
    // The first description has passed the bridge: the layout is confirmed.
    ASSERT_TRUE(h.trackRelay->waitForText("stream.tracks.info"));
    // startTracks fills the callbacks when it opens the relay. Calling an empty std::function
    // would throw, so the test stops here instead.
    ASSERT_TRUE(h.trackRelay->callbacks.clientMessage);

    // Calls the bridge on the test's own thread: when it returns, the message has been forwarded,
    // refused or dropped, so consecutive calls are handled strictly in order.
    auto fromClient = [&](const std::string& text) { h.trackRelay->callbacks.clientMessage(parseControlJson(text)); };
    // A request that does not follow the confirmed layout is answered on the relay.
    fromClient("{\"type\":\"stream.tracks.resize\"," + fields("r-1", kResize, 1, kStartTracks) + "}");
    // r-1 repeats the starting tracks at topology epoch 1, where the session already stands, while
    // r-2 moves on to 2. The refusal goes back through the relay and the session carries on.
    ASSERT_TRUE(h.trackRelay->waitForText("unsupported_display_mode"));
    fromClient("{\"type\":\"stream.tracks.resize\"," + fields("r-2", kResize, 2, kNextTracks) + "}");
    // acceptTrackControl drops the type "input" while a change is pending. The sentinel after it
    // has another type and is forwarded, which proves that the path to the worker was open all
    // along.
    fromClient(std::string("{\"type\":\"input\",\"sessionId\":\"") + kTracksSession + "\",\"kind\":\"key\"}");
    fromClient(std::string("{\"type\":\"test.sentinel\",\"sessionId\":\"") + kTracksSession + "\"}");

    // The end is reported on the client's sink, not on the relay that carried the refusal and the
    // descriptions.
    ASSERT_TRUE(h.client.waitForText("worker_failed", 20000));
    {
        std::lock_guard lock(mutex);
        const Json request = parseControlJson(forwarded);
        EXPECT_EQ(jsonString(&jsonMember(&request, "requestId")), "r-2");
        // The client's text had no such member: the bridge adds the deadline, its own clock plus
        // the time allowed for a change, to the request it forwards.
        EXPECT_GT(jsonNumber(&jsonMember(&request, "workerDeadlineMs"), 0), 0);
        // Input waits out a pending change.
        EXPECT_TRUE(afterRequest.empty());
    }
    // The confirmed change's description reached the client.
    EXPECT_TRUE(h.trackRelay->waitForText(kIds));
    // The bridge goes first, then the workers are joined: the script writes to locals of this test
    // and must have returned before they are destroyed.
    bridge->stop();
    bridge.reset();
    h.workers.joinAll();
}

// The worker's change requests reach the native display service with what the session allows:
// first the starting tracks, then the admitted change with its deadline and the owner's scope (a
// rollback needs none). A type of the family that no step knows ends the session.
TEST(BridgeTracks, ChangeRequestsAreAnsweredForTheAwaitedTracks) {
    // No result for r-2 is ever sent here, so that change stays pending and the steps after it are
    // all judged against it.
    BridgeHarness h;
    std::mutex mutex;
    // Each request's type, its authorization and whether its clock was before its deadline then.
    std::vector<std::tuple<std::string, NativeTracksResizeAuthorization, bool>> seen;
    std::vector<std::string> replies;  // the phases the worker was answered
    std::string forwarded;
    const std::string initial = fields("initial-source", kTracksSession, 1, kStartTracks);
    const std::string next = fields("r-2", kResize, 2, kNextTracks);
    // Only the step in the type varies. The body comes from fields(), so it carries the ids the
    // session is waiting for.
    auto request = [](const char* step, const std::string& body) {
        return "{\"type\":\"worker.native.tracks.resize." + std::string(step) + "\"," + body + ",\"leaseKey\":\"k\"}";
    };
    FakeWorkerPlan plan;
    plan.script = [&](ScriptedWorkerEnd& w) {
        // Sends one request and waits for its answer before the next, which fixes the order of
        // both seen and replies. A missing reply adds nothing, and the comparison of the phases at
        // the end then shows the gap.
        auto exchange = [&](const std::string& text) {
            w.sendText(text);
            const std::optional<std::string> reply = w.readUntil("worker.native.tracks.resize.reply");
            // Taken only once the reply is in. The service's handler below locks the same mutex to
            // produce that reply, so holding it across the read would leave both sides waiting.
            std::lock_guard lock(mutex);
            if (!reply) return;
            const Json answer = parseControlJson(*reply);
            replies.push_back(jsonString(&jsonMember(&answer, "phase")));
        };
        if (!w.readUntil("session.start")) return;
        // Asked before any result has been sent, when the awaited tracks are still the starting
        // ones.
        exchange(request("prepare", initial));
        w.sendText(tracksResult("initial-source", kTracksSession, 1, kStartTracks, twoOwnedMonitorsShown(1920, 1080)));
        w.sendText(tracksInfo(twoOwnedMonitorsShown(1920, 1080), 1, 1, ""));
        const std::optional<std::string> asked = w.readUntil("stream.tracks.resize");
        if (!asked) return;
        {
            std::lock_guard lock(mutex);
            forwarded = *asked;
        }
        exchange(request("prepare", next));
        exchange(request("rollback", next));
        // Belongs to the wider family but lacks the "resize." prefix, and carries no ids at all.
        // The authorization recorded for it still names r-2, so that comes from the session's
        // state and not from the message.
        w.sendText("{\"type\":\"worker.native.tracks.other\"}");
        w.readUntil("session.stop", 20000);
    };
    h.workers.setPlan(plan);
    auto bridge = startNative(h, true, [&](BridgeNeighbours& n) {
        // Echoes the session number the bridge passes in, so the checks can tell that the scope
        // was made for the right session.
        n.display.sessionRecoveryScope = [](std::uint32_t session) {
            NativeRecoveryScope scope;
            scope.session = session;
            return scope;
        };
        // Stands in for the display service and keeps a copy of the authorization. The clock is
        // compared with the deadline during the call, since reading it after the test's waits
        // would say nothing about the moment of the request.
        n.display.answerNativeTracksResize = [&](const Json& message, const NativeTracksResizeAuthorization& a) {
            const std::string type = jsonString(&jsonMember(&message, "type"));
            std::lock_guard lock(mutex);
            seen.emplace_back(type, a, a.clock && a.clock() < a.deadline);
            // rfind with position 0 is a test for the prefix. The unknown type gets a dispatch
            // without reply text, and it is after this that the session ends.
            if (type.rfind("worker.native.tracks.resize.", 0) != 0) return NativeChangeDispatch{true, {}};
            // The full type is returned as the phase, so replies shows which request each answer
            // belonged to.
            return NativeChangeDispatch{
                true, "{\"type\":\"worker.native.tracks.resize.reply\",\"phase\":\"" + type + "\"}"};
        };
    });
    ASSERT_TRUE(h.trackRelay->waitForText("stream.tracks.info"));
    // Sent only after the first description has passed, because until then there is no confirmed
    // layout for the request to follow.
    h.trackRelay->callbacks.clientMessage(parseControlJson("{\"type\":\"stream.tracks.resize\"," + next + "}"));
    ASSERT_TRUE(h.client.waitForText("worker_failed", 20000));
    bridge->stop();
    bridge.reset();
    h.workers.joinAll();

    std::lock_guard lock(mutex);
    EXPECT_EQ(replies, (std::vector<std::string>{"worker.native.tracks.resize.prepare",
                                                 "worker.native.tracks.resize.prepare",
                                                 "worker.native.tracks.resize.rollback"}));
    // Has to be fatal: the loop below indexes the four cases by the position in seen.
    ASSERT_EQ(seen.size(), 4u);
    struct Case {
        const char* name;
        std::string requestId;
        bool scope;
    };
    // In the order the worker sends its requests, since case i is compared with seen[i]. The
    // rollback is the one row without a scope.
    const Case cases[] = {{"starting tracks", "initial-source", true},
                          {"admitted change", "r-2", true},
                          {"its rollback", "r-2", false},
                          {"an unknown step", "r-2", true}};
    for (std::size_t i = 0; i < seen.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto& [type, a, inTime] = seen[i];
        ASSERT_TRUE(a.request.has_value());
        EXPECT_EQ(a.request->requestId, c.requestId);
        EXPECT_TRUE(a.nativeEnabled);
        EXPECT_TRUE(a.consoleActive);
        EXPECT_TRUE(a.unlocked);
        EXPECT_FALSE(a.stopping);
        EXPECT_EQ(a.scope.has_value(), c.scope);
        if (a.scope) {
            EXPECT_EQ(a.scope->session, 7u);
        }
        EXPECT_TRUE(inTime);
    }
    // The second request seen is the admitted change. Its authorization must hold the whole layout
    // the client asked for, not just the same requestId.
    EXPECT_EQ(*std::get<1>(seen[1]).request, parseNativeTrackResize(parseControlJson("{" + next + "}")));
    const Json sent = parseControlJson(forwarded);
    // The service is held to the very deadline the worker was sent: both values come from one
    // admission, and a difference would let one side give up while the other still works.
    EXPECT_EQ(std::get<1>(seen[1]).deadline, static_cast<std::int64_t>(jsonNumber(&jsonMember(&sent, "workerDeadlineMs"), 0)));
}

// A worker that cannot change its monitors gets no change to make, and its descriptions pass
// unjudged.
TEST(BridgeTracks, WithoutAWorkerThatChangesMonitorsEveryChangeIsRefused) {
    BridgeHarness h;
    // Written on the worker's thread and read by the test, hence atomic.
    std::atomic<bool> requestReachedWorker{false};
    FakeWorkerPlan plan;
    plan.script = [&](ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start")) return;
        // No result comes before this description. Without layout changes the description alone
        // ends the start's deadline.
        w.sendText(tracksInfo(twoOwnedMonitorsShown(1920, 1080), 1, 1, ""));
        // Reads up to the sentinel, which the client sends after its request. A request that had
        // been forwarded would come first, so the flag is final once the loop ends.
        for (;;) {
            const std::optional<std::string> next = w.readText();
            if (!next) return;
            if (next->find("stream.tracks.resize") != std::string::npos) requestReachedWorker = true;
            if (next->find("test.sentinel") != std::string::npos) break;
        }
        // These ids belong to a change that was never admitted. With no layout changes served,
        // handleTrackResizeMessage returns 0 without judging them, whereas a mismatch in the first
        // test ends the session. Seeing them on the relay also tells the test that the worker has
        // left its loop.
        w.sendText(tracksInfo(twoOwnedMonitorsShown(1920, 1080), 1, 1, kIds));
        w.readUntil("session.stop", 20000);
    };
    h.workers.setPlan(plan);
    auto bridge = startNative(h, false);
    ASSERT_TRUE(h.trackRelay->waitForText("stream.tracks.info"));
    // The same r-2 that is admitted in the first test, so the refusal is due to the session and
    // not to the request.
    h.trackRelay->callbacks.clientMessage(
        parseControlJson("{\"type\":\"stream.tracks.resize\"," + fields("r-2", kResize, 2, kNextTracks) + "}"));
    ASSERT_TRUE(h.trackRelay->waitForText("unsupported_display_mode"));
    h.trackRelay->callbacks.clientMessage(
        parseControlJson(std::string("{\"type\":\"test.sentinel\",\"sessionId\":\"") + kTracksSession + "\"}"));
    ASSERT_TRUE(h.trackRelay->waitForText(kIds));
    EXPECT_FALSE(requestReachedWorker.load());
    for (const std::string& text : h.client.texts()) EXPECT_EQ(text.find("worker_failed"), std::string::npos);
    bridge->stop();
    bridge.reset();
    h.workers.joinAll();
}

// A ping the client sends over its track relay is the worker's to answer, and its "pong" goes
// back over the relay (one for a lossless switch too).
TEST(BridgeTracks, APingOverTheRelayIsAnsweredOverIt) {
    BridgeHarness h;
    FakeWorkerPlan plan;
    plan.script = [&](ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start")) return;
        w.sendText(tracksInfo(twoOwnedMonitorsShown(1920, 1080), 1, 1, ""));
        // Answers in the order in which the test sends. Each pong releases the test's next ping,
        // so the two loops alternate.
        for (const char* id : {"p-1", "lt1-a"}) {
            // Matches the id as compact JSON, without a space after the colon, in the message the
            // bridge has written out again.
            const std::optional<std::string> ping = w.readUntil(std::string("\"id\":\"") + id + "\"");
            if (!ping) return;
            w.sendText(std::string("{\"type\":\"pong\",\"id\":\"") + id + "\"}");
        }
        w.readUntil("session.stop", 20000);
    };
    h.workers.setPlan(plan);
    auto bridge = startNative(h, false);
    ASSERT_TRUE(h.trackRelay->waitForText("stream.tracks.info"));
    for (const char* id : {"p-1", "lt1-a"}) {
        SCOPED_TRACE(id);
        // A ping is neither a resize nor an input, so acceptTrackControl forwards it as it is,
        // whether or not layout changes are served.
        h.trackRelay->callbacks.clientMessage(parseControlJson(std::string("{\"type\":\"ping\",\"sessionId\":\"") +
                                                               kTracksSession + "\",\"id\":\"" + id + "\"}"));
        EXPECT_TRUE(h.trackRelay->waitForText(std::string("{\"type\":\"pong\",\"id\":\"") + id + "\"}"));
    }
    bridge->stop();
    bridge.reset();
    h.workers.joinAll();
}

// A tracks session that follows its link: what its relay queues and writes reaches the agent's
// send rate, whose cut (the relay's backlog waited too long) reaches the worker as the stream's
// bitrate, and the relay's key frame request reaches the worker as "stream.keyframe".
TEST(BridgeTracks, TheLinksRateAndTheRelaysKeyFrameRequestsReachTheWorker) {
    BridgeHarness h;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> toWorker;
    FakeWorkerPlan plan;
    plan.script = [&](ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start")) return;
        w.sendText(tracksInfo(twoOwnedMonitorsShown(1920, 1080), 1, 1, ""));
        // A streaming worker's statistics, between which the session thread writes its controls.
        const std::string stats =
            std::string("{\"type\":\"stream.tracks.stats\",\"sessionId\":\"") + kTracksSession + "\"}";
        // Ends when the send fails as well as on a stop. The short read keeps the statistics
        // flowing while the bridge has nothing to say, so the session thread keeps getting turns
        // to write.
        while (w.sendText(stats)) {
            const std::optional<std::string> next = w.readText(50);
            if (!next) continue;
            if (next->find("session.stop") != std::string::npos) return;
            std::lock_guard lock(mutex);
            toWorker.push_back(*next);
            changed.notify_all();
        }
    };
    h.workers.setPlan(plan);
    // Searches everything received so far before it waits, so a message that came before the call
    // still counts. Gives false if nothing matches within ten seconds.
    const auto reached = [&](const std::string& part) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::any_of(toWorker.begin(), toWorker.end(),
                               [&](const std::string& t) { return t.find(part) != std::string::npos; });
        });
    };
    // Nanoseconds, moved by hand, so the rate sees exact intervals however slowly the test runs.
    std::atomic<std::int64_t> clock{1000000000};
    MediaRateState rate([&] { return clock.load(); });
    // Set up here rather than by startNative, which starts the session at once: the rate has to be
    // attached and activated before the start.
    BridgeNeighbours n = h.neighbours();
    n.display.hasNativeDisplayService = true;
    n.display.nativeDisplayModeEnabled = [] { return true; };
    n.display.readNativeDisplayState = [] { return parseControlJson("{\"deviceInstanceId\":\"DEV1\"}"); };
    n.display.nativeDisplayStateReady = [](const Json&) { return true; };
    n.display.nativeDisplayStateSignature = [](const Json&) { return std::string("sig-1"); };
    auto bridge = h.make(std::move(n));
    // The bridge gets a plain pointer, so rate is declared before it and outlives it.
    bridge->setStreamRate(&rate);
    const Json start = testing::sessionStart(
        kTracksSession, ",\"mode\":\"stream\",\"mediaProtocol\":\"tracks-v1\",\"tunnelUrl\":\"wss://relay.test/t\","
                        "\"topologyEpoch\":1,\"fps\":30,\"bitrateMode\":\"auto\",\"bitrate\":4000000,\"tracks\":[" +
                            kStartTracks + "]");
    // As the agent does before it hands the start to the bridge.
    ServiceBridge* owner = bridge.get();
    // The callback holds a plain pointer to the bridge and must not be called after the reset
    // below. It closes the loop: a rate decided from the relay's figures returns to the bridge as
    // a bitrate for the worker.
    rate.activate(start, [owner](const std::string&, std::int32_t bitrate) {
        owner->setBitrate(static_cast<std::uint32_t>(bitrate));
    });
    // Without an engaged rate no cut would ever come, and the wait for the bitrate would fail
    // without showing why.
    ASSERT_TRUE(rate.engaged());
    bridge->start(start, h.client.sink());
    ASSERT_TRUE(h.trackRelay->waitForText("stream.tracks.info"));
    const TrackRelayCallbacks& relay = h.trackRelay->callbacks;
    ASSERT_TRUE(relay.keyFrameWanted && relay.mediaQueued && relay.mediaWritten);

    relay.keyFrameWanted();
    EXPECT_TRUE(reached("\"type\":\"stream.keyframe\""));
    // Half a second of video at the stream's full rate, then a write that left the oldest packet
    // waiting far longer than the link's share of it.
    for (int i = 0; i < 15; ++i) {
        // One frame at 30 a second. 16667 bytes are 133336 bits, times 30 about 4000080 bits a
        // second, which is the starting bitrate of 4000000; fifteen such steps make the half
        // second.
        clock += 33333333;
        relay.mediaQueued(true, static_cast<std::uint64_t>(i) * 33333, 16667, false);
    }
    // The 200000 and 12 fit the frames queued above: twelve of 16667 bytes are 200004.
    relay.mediaWritten(16667, QueueBacklog{900000, 200000, 12});
    ASSERT_TRUE(reached("\"type\":\"stream.bitrate\""));
    std::lock_guard lock(mutex);
    for (const std::string& text : toWorker) {
        if (text.find("stream.bitrate") == std::string::npos) continue;
        const Json message = parseControlJson(text);
        EXPECT_EQ(jsonString(&jsonMember(&message, "sessionId")), kTracksSession);
        EXPECT_LT(jsonNumber(&jsonMember(&message, "bitrate"), 0), 4000000) << text;
        // Bounds the cut between half the starting bitrate and the whole. A message without a
        // bitrate reads as 0, which the check above would accept and this one catches.
        EXPECT_GE(jsonNumber(&jsonMember(&message, "bitrate"), 0), 2000000) << text;
    }
    for (const std::string& text : h.client.texts()) EXPECT_EQ(text.find("worker_failed"), std::string::npos);
    bridge->stop();
    bridge.reset();
    h.workers.joinAll();
}

// A display v2 tracks session on a machine with a QEMU console (console display mode): the
// neighbours that read the native display state and judge tracks for real.
BridgeNeighbours consoleTracksNeighbours(BridgeHarness& h) {
    BridgeNeighbours n = h.neighbours();
    // Two targets with the ids and sizes of kStartTracks, since real functions compare this state
    // with the display. The raw string keeps both backslashes of each pair, and JSON then reads
    // them as one.
    n.display.readNativeDisplayState = [] {
        return parseControlJson(
            R"({"schema":1,"provider":"libvirtualdisplay-1.6.4","servicePid":4242,"generation":3,"leaseActive":true,)"
            R"("activationVerified":true,"configurationPending":false,"recoveryRequired":false,)"
            R"("deviceInstanceId":"ROOT\\DISPLAY\\0000","targets":[)"
            R"({"id":"0","adapterLow":8192,"adapterHigh":0,"target":0,"width":1920,"height":1080},)"
            R"({"id":"1","adapterLow":8192,"adapterHigh":0,"target":1,"width":1920,"height":1080}]})");
    };
    n.display.nativeDisplayStateReady = [](const Json&) { return true; };
    // Each call hands out an object of its own, so entering never waits for another holder.
    n.display.catalogGateEnterExclusive = [] { return std::make_shared<int>(1); };
    n.display.parseDisplayState = [](const Json& state) { return parseDisplayState(state); };
    n.display.parseTracksStarted = [](const Json& message, const std::string& sessionId) {
        return parseTracksStarted(message, sessionId, [](const Json& state) { return parseDisplayState(state); });
    };
    // Inside the lambda the name means the free function, not the member being set. With the real
    // judge in place, a worker's display has to show the tracks it claims.
    n.stream.satisfiesTracks = [](const DisplayState& d, const NativeTrackResize& t, bool strict) {
        return satisfiesTracks(d, t, strict);
    };
    n.stream.nativeStateConfirmsLease = [](const Json& state, const DisplayState& d, const NativeTrackResize& t,
                                           std::uint32_t pid, const std::string& device) {
        return nativeStateConfirmsLease(state, d, t, pid, device);
    };
    n.stream.trackLayoutChanges = true;
    // Fills the packet reader and the reader of the starting tracks, which startTracks uses to set
    // the session's current tracks.
    addTrackStreamAccess(n.stream);
    return n;
}

// The worker's answer to the tracks start of a display v2 session.
std::string tracksStarted() {
    // The display here has to match kStartTracks, as this answer takes the place of the
    // "initial-source" result that the other sessions send.
    return std::string("{\"type\":\"worker.v2.tracks.started\",\"sessionId\":\"") + kTracksSession +
           "\",\"ok\":true,\"nativeStage\":0,\"nativeError\":0,\"consoleRemoved\":false,\"consoleProof\":false,"
           "\"consoleIdentified\":false,\"foreignCount\":1,\"restoreAttempted\":false,\"restored\":false,"
           "\"restoreStage\":0,\"desktopAvailable\":true,\"display\":" +
           displayStateJson(twoOwnedMonitorsShown(1920, 1080)) + "}";
}

// A display v2 tracks session: the worker's answer to the tracks start puts the starting tracks on
// screen, so the stream's first description confirms them and the client may change them. In
// console display mode the change's result is logged with its retries, and a change the worker
// had to roll back is logged as restored once the display shows the tracks it put back.
TEST(BridgeTracks, ADisplayV2StartsAnswerConfirmsTheStartingTracks) {
    struct Case {
        const char* name;
        bool rolledBack;
        std::vector<std::vector<std::int64_t>> events;  // 202 rows: stage, error, ok, width, height, monitors
    };
    // The first column is 100 plus the result's native stage: 0 gives 100, 6 gives 106 with native
    // error 31. The size is the one asked for, so the rolled back change still shows 1280 by 720.
    // Row 411 carries the three SDK retries and is absent when there were none. Row 420 ends with
    // the number of restored tracks, 2.
    const std::vector<Case> cases = {
        {"applied with retries", false, {{100, 0, 1, 1280, 720, 2}, {411, 3, 1, -999, -999, -999}}},
        {"rolled back", true, {{106, 31, 0, 1280, 720, 2}, {400, -999, 0, -999, -999, -999}, {420, -999, 1, -999, -999, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        testing::FakeQemuConsole qemu;
        // Has to be set before make(). The harness keeps only a pointer, so qemu must last until
        // the bridge is gone and the workers are joined.
        h.qemu = &qemu;
        std::atomic<bool> requestReachedWorker{false};
        // What the screen shows after the change: the old sizes if it was rolled back, otherwise
        // the new ones.
        const DisplayState next = c.rolledBack ? twoOwnedMonitorsShown(1920, 1080) : twoOwnedMonitorsShown(1280, 720);
        FakeWorkerPlan plan;
        plan.script = [&](ScriptedWorkerEnd& w) {
            // A display v2 session has its tracks started and answered before session.start is
            // sent, so the script must reply here first or the second wait never ends well.
            if (!w.readUntil("worker.v2.tracks.start")) return;
            w.sendText(tracksStarted());
            if (!w.readUntil("session.start")) return;
            w.sendText(tracksInfo(twoOwnedMonitorsShown(1920, 1080), 1, 1, ""));
            if (!w.readUntil("stream.tracks.resize")) return;
            requestReachedWorker = true;
            // Names the tracks that were asked for even when the change failed; only the display
            // member tells what is on screen. The failed result therefore pairs kNextTracks with
            // the old sizes.
            w.sendText("{\"type\":\"worker.tracks.resize.result\"," + fields("r-2", kResize, 2, kNextTracks) +
                       (c.rolledBack ? ",\"ok\":false,\"nativeStage\":6,\"nativeError\":31,\"consoleReturned\":true,"
                                     : ",\"ok\":true,\"nativeStage\":0,\"nativeError\":0,\"consoleReturned\":false,") +
                       "\"nativeReason\":0,\"profileStage\":0,\"desktopAvailable\":true,"
                       "\"sdkRetries\":" + (c.rolledBack ? "0" : "3") + ",\"confirmRetries\":0,"
                       "\"deferredPackets\":0,\"display\":" +
                       displayStateJson(next) + "}");
            // Names the tracks put back, still under the ids of the failed change. It has to
            // follow the failed result and precede the description, which then confirms the
            // restored layout.
            if (c.rolledBack)
                w.sendText("{\"type\":\"stream.tracks.resize.restored\"," + fields("r-2", kResize, 2, kStartTracks) +
                           ",\"reason\":\"display_change_failed\"}");
            // The topology epoch is 2 either way, as a rolled back change uses up its number.
            // Track 0 is at epoch 2 only if it really changed; put back, it is described at epoch
            // 1 as in kStartTracks.
            w.sendText(tracksInfo(next, 2, c.rolledBack ? 1 : 2, kIds));
            w.readUntil("session.stop", 20000);
        };
        h.workers.setPlan(plan);
        auto bridge = h.make(consoleTracksNeighbours(h));
        bridge->start(testing::sessionStart(kTracksSession, ",\"mode\":\"stream\",\"mediaProtocol\":\"tracks-v1\","
                                                      "\"tunnelUrl\":\"wss://relay.test/t\",\"topologyEpoch\":1,\"fps\":60,"
                                                      "\"tracks\":[" + kStartTracks + "]"),
                      h.client.sink());
        ASSERT_TRUE(h.trackRelay->waitForText("stream.tracks.info")) << ::testing::PrintToString(h.client.texts());
        h.trackRelay->callbacks.clientMessage(
            parseControlJson("{\"type\":\"stream.tracks.resize\"," + fields("r-2", kResize, 2, kNextTracks) + "}"));
        ASSERT_TRUE(h.trackRelay->waitForText(kIds)) << "the change was confirmed by its description";
        EXPECT_TRUE(requestReachedWorker.load());
        // One check for both cases: up to 5000 is allowed where the message is due, and a bound of
        // 0 only looks at what has already arrived.
        EXPECT_EQ(h.trackRelay->waitForText("stream.tracks.resize.restored", c.rolledBack ? 5000 : 0), c.rolledBack);
        for (const std::string& text : h.trackRelay->texts())
            EXPECT_EQ(text.find("unsupported_display_mode"), std::string::npos);
        for (const std::string& text : h.client.texts()) EXPECT_EQ(text.find("worker_failed"), std::string::npos);
        std::vector<std::vector<std::int64_t>> events;
        for (const auto& e : h.events.find(202)) {
            std::vector<std::int64_t> row;
            for (const char* key : {"stage", "error", "ok", "width", "height", "monitors"})
                row.push_back(testing::valueOf(e, key));
            events.push_back(row);
        }
        // Compares order and number as well as content, so an extra or repeated row fails too.
        EXPECT_EQ(events, c.events);
        bridge->stop();
        bridge.reset();
        h.workers.joinAll();
    }
}

// The session thread's reading of a worker's track packets: video and audio by their header,
// cursor packets left to the session's own check.
TEST(BridgeTracks, TrackPacketsAreReadByTheirHeader) {
    StreamBridgeAccess stream;
    addTrackStreamAccess(stream);
    // 18 leaves a remainder of 2 when divided by 4. The same payload is thus refused as PCM and
    // accepted as Opus, where no sample size applies.
    const std::vector<std::uint8_t> payload(18, 0x42);  // not a multiple of 4
    struct Case {
        const char* name;
        TrackPacket packet;
        bool opus;
        std::optional<int> kind;
    };
    // Kinds 1 and 2 come back as they are. The cursor's 3 parses or not, but is above the limit of
    // 2 in addTrackStreamAccess and gives no kind.
    const Case cases[] = {
        {"video", {1, 1, 0, 7, 3, 100, payload.data(), payload.size()}, false, 1},
        {"opus audio", {2, 0, 255, 7, 0, 100, payload.data(), payload.size()}, true, 2},
        {"PCM audio of a partial sample", {2, 0, 255, 7, 0, 100, payload.data(), payload.size()}, false, std::nullopt},
        {"cursor", {3, 0, 255, 7, 0, 100, payload.data(), payload.size()}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from zeros, so writing the lowest byte of each wider field is enough: 7, 3, 100
        // and 18 all fit in one byte, and the fields are stored low byte first. A value above 255
        // would be cut off here.
        std::vector<std::uint8_t> bytes(kTrackPacketHeaderBytes, 0);
        std::memcpy(bytes.data(), "ZRT1", 4);
        bytes[4] = c.packet.kind;
        bytes[5] = c.packet.flags;
        bytes[6] = c.packet.track;
        bytes[8] = static_cast<std::uint8_t>(c.packet.topologyEpoch);
        bytes[12] = static_cast<std::uint8_t>(c.packet.trackEpoch);
        bytes[16] = static_cast<std::uint8_t>(c.packet.timestamp);
        bytes[24] = static_cast<std::uint8_t>(c.packet.payloadLength);
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        EXPECT_EQ(stream.trackPacketKind(bytes.data(), bytes.size(), c.opus), c.kind);
        // The header still promises 18 bytes while 17 remain, so even the video and Opus packets
        // accepted a moment ago must now be refused.
        bytes.pop_back();
        EXPECT_EQ(stream.trackPacketKind(bytes.data(), bytes.size(), c.opus), std::nullopt) << "cut short";
    }
    const Json start = testing::sessionStart(kTracksSession, ",\"mode\":\"stream\",\"mediaProtocol\":\"tracks-v1\","
                                                       "\"topologyEpoch\":1,\"fps\":60,\"tracks\":[" + kStartTracks + "]");
    // Checks the second reader that addTrackStreamAccess fills: both tracks of the session start
    // are found, with no bridge involved.
    EXPECT_EQ(stream.initialSourceTrackResize(start).tracks.size(), 2u);
}

}  // namespace
}  // namespace host
