#include "stream/tracks/track_worker_resize.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/diagnostics/display_state_testing.h"
#include "stream/tracks/track_resize.h"
#include "stream/tracks/track_resize_session.h"

namespace host {
namespace {

constexpr const char* kTrackWorkerResizeSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kTrackWorkerResizeResize = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

std::string track(int id, int width, int height, int x, int epoch) {
    return "{\"id\":\"" + std::to_string(id) + "\",\"width\":" + std::to_string(width) + ",\"height\":" +
           std::to_string(height) + ",\"x\":" + std::to_string(x) + ",\"y\":0,\"epoch\":" + std::to_string(epoch) + "}";
}

const std::string kStartTracks = track(0, 1920, 1080, 0, 1) + "," + track(1, 1920, 1080, 1920, 1);
const std::string kNextTracks = track(0, 1280, 720, 0, 2) + "," + track(1, 1920, 1080, 1280, 1);

Json trackWorkerResizeSessionStart() {
    return parseControlJson(std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kTrackWorkerResizeSession +
                            "\",\"mode\":\"stream\",\"mediaProtocol\":\"tracks-v1\",\"topologyEpoch\":1,\"fps\":60,"
                            "\"maxWidth\":1920,\"maxHeight\":1080,\"tracks\":[" + kStartTracks + "]}");
}

Json trackWorkerResizeRequest(int epoch, const std::string& tracks = kNextTracks, const std::string& session = kTrackWorkerResizeSession) {
    return parseControlJson("{\"type\":\"stream.tracks.resize\",\"sessionId\":\"" + session +
                            "\",\"requestId\":\"r-2\",\"resizeId\":\"" + kTrackWorkerResizeResize + "\",\"topologyEpoch\":" +
                            std::to_string(epoch) + ",\"fps\":60,\"tracks\":[" + tracks + "]}");
}

// The worker's owned monitors: the change answers as told and records what it was asked.
struct Worker {
    std::int64_t now = 10000;
    enum class Change { applied, rolledBack, leftBroken, throws } change = Change::applied;
    std::vector<std::string> sent;
    int applied = 0;
    bool lastInitial = false;
    std::int64_t lastDeadline = 0;

    WorkerTrackResizeAccess access() {
        WorkerTrackResizeAccess a;
        a.clock = [this] { return now; };
        a.desktopAvailable = [] { return true; };
        a.send = [this](const std::string& text) {
            sent.push_back(text);
            return true;
        };
        a.apply = [this](const Json& description, const NativeTrackResize& trackWorkerResizeRequest, const StreamResizeBudget& budget,
                         bool initial) {
            ++applied;
            lastInitial = initial;
            lastDeadline = budget.deadlineMs;
            NativeWorkerTrackResult r;
            switch (change) {
                case Change::applied:
                    r.ok = true;
                    r.reason.clear();
                    r.display = twoOwnedMonitorsShown(trackWorkerResizeRequest.tracks[0].width, trackWorkerResizeRequest.tracks[0].height);
                    r.stream = mergeTrackResizeIntoStart(description, trackWorkerResizeRequest);
                    break;
                case Change::rolledBack:
                    r.rollbackAttempted = r.restored = true;
                    r.display = twoOwnedMonitorsShown(1920, 1080);
                    break;
                case Change::leftBroken:
                    r.rollbackAttempted = true;
                    r.display = twoOwnedMonitorsShown(1920, 1080);
                    r.display.recoveryRequired = 1;
                    break;
                case Change::throws: throw std::runtime_error("driver gone");
            }
            return r;
        };
        return a;
    }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const std::string& text : sent) {
            const Json message = parseControlJson(text);
            out.push_back(jsonString(&jsonMember(&message, "type")));
        }
        return out;
    }
};

const std::vector<std::string> kResultAndFailed = {"worker.tracks.resize.result", "stream.tracks.resize.failed"};

TEST(WorkerTrackResize, ARequestIsAppliedReportedAndRestartedOrGivenUp) {
    struct Case {
        const char* name;
        Worker::Change change;
        Json message;
        std::int64_t deadlineAfterMs;
        std::vector<std::string> sent;
        bool applied;
        bool restart;
    };
    const Case cases[] = {
        {"applied", Worker::Change::applied, trackWorkerResizeRequest(2), 80000, {"worker.tracks.resize.result"}, true, true},
        {"rolled back", Worker::Change::rolledBack, trackWorkerResizeRequest(2), 80000,
         {"worker.tracks.resize.result", "stream.tracks.resize.restored"}, true, true},
        {"left for recovery", Worker::Change::leftBroken, trackWorkerResizeRequest(2), 80000, kResultAndFailed, true, false},
        {"change threw", Worker::Change::throws, trackWorkerResizeRequest(2), 80000, kResultAndFailed, true, false},
        {"skipped epoch", Worker::Change::applied, trackWorkerResizeRequest(3), 80000, {"stream.tracks.resize.failed"}, false, false},
        {"stale epoch", Worker::Change::applied, trackWorkerResizeRequest(1), 80000, {"stream.tracks.resize.failed"}, false, false},
        {"resized without a new track epoch", Worker::Change::applied,
         trackWorkerResizeRequest(2, track(0, 1280, 720, 0, 1) + "," + track(1, 1920, 1080, 1280, 1)), 80000,
         {"stream.tracks.resize.failed"}, false, false},
        {"another session", Worker::Change::applied, trackWorkerResizeRequest(2, kNextTracks, kTrackWorkerResizeResize), 80000,
         {"stream.tracks.resize.failed"}, false, false},
        {"deadline passed", Worker::Change::applied, trackWorkerResizeRequest(2), 0, {"stream.tracks.resize.failed"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Worker w;
        w.change = c.change;
        const Json start = trackWorkerResizeSessionStart();
        const WorkerTrackResizeOutcome out =
            serveTrackResizeRequest(start, kTrackWorkerResizeSession, c.message, w.now + c.deadlineAfterMs, w.access());
        EXPECT_EQ(w.types(), c.sent);
        EXPECT_EQ(w.applied, c.applied ? 1 : 0);
        EXPECT_EQ(out.restart, c.restart);
        if (!c.restart) {
            EXPECT_EQ(serializeJson(&out.description), serializeJson(&start));
        }
    }
}

TEST(WorkerTrackResize, TheRestartCarriesTheTracksOnScreen) {
    const NativeTrackResize previous = initialSourceTrackResize(trackWorkerResizeSessionStart());
    const NativeTrackResize next = parseNativeTrackResize(trackWorkerResizeRequest(2));
    {
        Worker w;
        const WorkerTrackResizeOutcome out = serveTrackResizeRequest(trackWorkerResizeSessionStart(), kTrackWorkerResizeSession, trackWorkerResizeRequest(2), 90000, w.access());
        ASSERT_TRUE(out.restart);
        EXPECT_TRUE(initialSourceTrackResize(out.description).isFollowedBy(
            parseNativeTrackResize(trackWorkerResizeRequest(3, track(0, 1920, 1080, 0, 3) + "," + track(1, 1920, 1080, 1920, 1)))));
        EXPECT_EQ(jsonString(&jsonMember(&out.description, "resizeId")), kTrackWorkerResizeResize);
    }
    Worker w;
    w.change = Worker::Change::rolledBack;
    const WorkerTrackResizeOutcome out = serveTrackResizeRequest(trackWorkerResizeSessionStart(), kTrackWorkerResizeSession, trackWorkerResizeRequest(2), 90000, w.access());
    ASSERT_EQ(w.sent.size(), 2u);
    const Json notice = parseControlJson(w.sent[1]);
    const NativeTrackResize restored = restoredTrackResize(previous, next);
    EXPECT_TRUE(checkRestoredTrackResize(previous, next, notice));
    ASSERT_TRUE(out.restart);
    // The previous tracks, under the failed request's identity: the client's next request follows them.
    NativeTrackResize onScreen = initialSourceTrackResize(out.description);
    onScreen.requestId = restored.requestId;
    onScreen.resizeId = restored.resizeId;
    EXPECT_EQ(onScreen, restored);
}

TEST(WorkerTrackResize, TheChangeKeepsTimeForTheReportAndRestart) {
    struct Case {
        const char* name;
        std::int64_t leftMs;
        std::int64_t budgetMs;
    };
    const Case cases[] = {{"plenty", 80000, 75000}, {"little", 3000, 1000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Worker w;
        serveTrackResizeRequest(trackWorkerResizeSessionStart(), kTrackWorkerResizeSession, trackWorkerResizeRequest(2), w.now + c.leftMs, w.access());
        EXPECT_EQ(w.lastDeadline, w.now + c.budgetMs);
    }
}

TEST(WorkerTrackResize, InitialTracksAreAppliedBeforeTheStream) {
    struct Case {
        const char* name;
        Worker::Change change;
        std::int64_t deadlineAfterMs;
        std::vector<std::string> sent;
        bool restart;
    };
    const Case cases[] = {
        {"applied", Worker::Change::applied, 80000, {"worker.tracks.resize.result"}, true},
        {"failed", Worker::Change::leftBroken, 80000, kResultAndFailed, false},
        {"no time", Worker::Change::applied, 0, {"stream.tracks.resize.failed"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Worker w;
        w.change = c.change;
        const WorkerTrackResizeOutcome out = serveInitialTracks(trackWorkerResizeSessionStart(), w.now + c.deadlineAfterMs, w.access());
        EXPECT_EQ(w.types(), c.sent);
        EXPECT_EQ(out.restart, c.restart);
        if (w.applied) {
            EXPECT_TRUE(w.lastInitial);
        }
    }
}

// The worker's answers, as the service judges them: a change is confirmed end to end, and a
// rolled-back one goes on with the restored tracks.
TEST(WorkerTrackResize, TheServiceAcceptsTheWorkersAnswers) {
    struct Case {
        const char* name;
        Worker::Change change;
        std::vector<int> verdicts;  // the service's answer to each message the worker sent
    };
    const Case cases[] = {
        {"applied", Worker::Change::applied, {1}},
        {"rolled back", Worker::Change::rolledBack, {1, 0}},
        {"left for recovery", Worker::Change::leftBroken, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Worker w;
        DisplayState display = twoOwnedMonitorsShown(1920, 1080);
        TrackHandlingFacts facts;
        facts.consoleDisplayMode = true;
        facts.consoleUserUnlocked = true;
        facts.displayState = [&display] { return display; };
        facts.satisfiesTracks = [](const DisplayState& d, const NativeTrackResize& t, bool) {
            return d.monitors.size() == t.tracks.size() && d.monitors[0].width == t.tracks[0].width;
        };
        facts.consoleOutcome = [](const Json&) { return true; };
        facts.storeDisplay = [&display](const DisplayState& d) {
            display = d;
            return true;
        };
        std::int64_t lastMedia = 0;
        TrackResizeSession service;
        service.start(trackWorkerResizeSessionStart(), w.now);
        const WorkerTrackResizeOutcome initial = serveInitialTracks(trackWorkerResizeSessionStart(), w.now + 80000, w.access());
        ASSERT_EQ(w.sent.size(), 1u);
        ASSERT_EQ(handleWorkerTracksResize(service, parseControlJson(w.sent[0]), facts, w.now, lastMedia), 1);
        w.sent.clear();
        TrackAdmissionFacts admission;
        admission.sessionId = kTrackWorkerResizeSession;
        admission.nativeDisplayMode = true;
        admission.consoleUserUnlocked = true;
        admission.cachedState = display;
        // Before the first description no change is let through.
        ASSERT_FALSE(admitTrackResize(service, trackWorkerResizeRequest(2), admission, w.now, w.now + 80000).admitted);
        ASSERT_TRUE(service.workerConfirmed);
        service.firstTracksInfoSeen = true;  // the description's own checks are the session's tests
        service.current = service.pending;
        service.pending.reset();

        const TrackAdmission admitted = admitTrackResize(service, trackWorkerResizeRequest(2), admission, w.now, w.now + 80000);
        ASSERT_TRUE(admitted.admitted);
        w.change = c.change;
        serveTrackResizeRequest(initial.description, kTrackWorkerResizeSession, parseControlJson(admitted.forward), w.now + 80000,
                                w.access());
        ASSERT_EQ(w.sent.size(), c.verdicts.size());
        for (std::size_t i = 0; i < w.sent.size(); ++i)
            EXPECT_EQ(handleWorkerTracksResize(service, parseControlJson(w.sent[i]), facts, w.now, lastMedia), c.verdicts[i])
                << w.sent[i];
    }
}

}  // namespace
}  // namespace host
