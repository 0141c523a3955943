#include "host/worker/display/worker_tracks_resize.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/time/clocks.h"
#include "host/bridge/session/worker_messages.h"
#include "host/worker/worker_dispatch.h"
#include "pipe/pipe_testing.h"
#include "stream/tracks/track_resize.h"

namespace host {
namespace {

constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kResize = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kSentinel = "{\"type\":\"test.end\"}";

std::string track(int id, int width, int x, int epoch) {
    return "{\"id\":\"" + std::to_string(id) + "\",\"width\":" + std::to_string(width) +
           ",\"height\":1080,\"x\":" + std::to_string(x) + ",\"y\":0,\"epoch\":" + std::to_string(epoch) + "}";
}

Json tracksSessionStart() {
    return parseControlJson(std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kSession +
                            "\",\"mode\":\"stream\",\"mediaProtocol\":\"tracks-v1\",\"topologyEpoch\":1,\"fps\":60,"
                            "\"tracks\":[" + track(0, 1920, 0, 1) + "," + track(1, 1920, 1920, 1) + "]}");
}

Json resize(std::int64_t deadlineMs) {
    return parseControlJson(std::string("{\"type\":\"stream.tracks.resize\",\"sessionId\":\"") + kSession +
                            "\",\"requestId\":\"r-2\",\"resizeId\":\"" + kResize +
                            "\",\"topologyEpoch\":2,\"fps\":60,\"tracks\":[" + track(0, 1280, 0, 2) + "," +
                            track(1, 1920, 1280, 1) + "],\"workerDeadlineMs\":" + std::to_string(deadlineMs) + "}");
}

// A worker whose messages go over a real pipe to the test, with an agent that records its
// controls and owned monitors that change as asked.
struct Rig {
    PipeHandle service;
    InteractiveWorkerState state;
    std::vector<std::string> events;  // "end", "start <resizeId or ->", "apply <initial>"

    explicit Rig(bool canChange) {
        std::tie(service, state.pipe) = testing::makePipePair();
        state.io = platformPipeIoAccess();
        state.agentControl = [this](const Json& start) {
            const std::string id = jsonString(&jsonMember(&start, "resizeId"));
            events.push_back("start " + (id.empty() ? std::string("-") : id));
        };
        state.endStream = [this](bool) { events.push_back("end"); };
        state.desktopAvailable = [] { return true; };
        if (!canChange) return;
        state.applyTracks = [this](const Json& description, const NativeTrackResize& request, const StreamResizeBudget&,
                                   bool initial) {
            events.push_back(std::string("apply ") + (initial ? "initial" : "change"));
            NativeWorkerTrackResult r;
            r.ok = true;
            r.reason.clear();
            r.display.installed = r.display.deviceReady = r.display.activeDisplay = r.display.owned = 1;
            r.stream = mergeTrackResizeIntoStart(description, request);
            if (initial) {
                std::get<JsonObject>(r.stream).erase("requestId");
                std::get<JsonObject>(r.stream).erase("resizeId");
            }
            return r;
        };
    }
    ~Rig() {
        platformPipeIoAccess().cancelAndClose(service);
        platformPipeIoAccess().cancelAndClose(state.pipe);
    }
    // The types the worker wrote, up to a sentinel written after the step under test.
    std::vector<std::string> sent() {
        writeWorkerText(state, kSentinel);
        std::vector<std::string> out;
        for (const std::string& text : testing::readTextsUntil(service, kSentinel)) {
            const Json message = parseControlJson(text);
            out.push_back(jsonString(&jsonMember(&message, "type")));
        }
        return out;
    }
};

TEST(WorkerTracksResize, StartAndChangeGoThroughTheOwnedMonitors) {
    struct Case {
        const char* name;
        bool canChange;
        std::vector<std::string> startEvents;
        std::vector<std::string> startSent;
        std::vector<std::string> changeEvents;
        std::vector<std::string> changeSent;
    };
    const Case cases[] = {
        {"monitors can change", true, {"apply initial", "start -"}, {"worker.tracks.resize.result"},
         {"end", "apply change", std::string("start ") + kResize}, {"worker.tracks.resize.result"}},
        // The stream goes on untouched; the failure lets the service end the session.
        {"monitors cannot change", false, {"start -"}, {}, {}, {"stream.tracks.resize.failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.canChange);
        ASSERT_EQ(dispatchWorkerMessage(rig.state, tracksSessionStart()), WorkerDispatchOutcome::continueLoop);
        EXPECT_EQ(rig.events, c.startEvents);
        EXPECT_EQ(rig.sent(), c.startSent);
        rig.events.clear();
        ASSERT_EQ(dispatchWorkerMessage(rig.state, resize(steadyMilliseconds() + 60000)),
                  WorkerDispatchOutcome::continueLoop);
        EXPECT_EQ(rig.events, c.changeEvents);
        EXPECT_EQ(rig.sent(), c.changeSent);
        // The worker holds what is on screen: the next change is checked against it.
        EXPECT_EQ(jsonString(&jsonMember(&rig.state.currentStart, "resizeId")), c.canChange ? kResize : "");
    }
}

TEST(WorkerTracksResize, ALateDeadlineChangesNothing) {
    Rig rig(true);
    rig.state.currentStart = tracksSessionStart();
    rig.state.streamSessionId = kSession;
    for (const std::int64_t deadline : {std::int64_t{0}, steadyMilliseconds() + 3600000}) {
        SCOPED_TRACE(deadline);
        EXPECT_THROW(dispatchWorkerMessage(rig.state, resize(deadline)), std::runtime_error);
    }
    EXPECT_TRUE(rig.events.empty());
    EXPECT_TRUE(rig.sent().empty());
}

TEST(WorkerTracksResize, AnInitialTracksPrepareRunsOnlyInItsOwnShapeAndOnce) {
    struct Case {
        const char* name;
        std::string extra;  // members beside "type", "sourceCommand" and "workerDeadlineMs"
        bool preparedBefore;
        std::vector<std::string> sent;  // what reaches the service, as the service reads it
    };
    const std::string failure = std::string("{\"type\":\"worker.stream.failure\",\"sessionId\":\"") + kSession +
                                "\",\"stage\":16,\"error\":0}";
    const Case cases[] = {
        // Refused before the tracks are read: the report still names the command's session.
        {"a fourth member", ",\"extra\":1", false, {failure}},
        {"a second preparation", "", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(true);
        rig.state.prepared = c.preparedBefore;
        int changes = 0;
        rig.state.applyInitialTracks = [&](const Json&, const NativeTrackResize&, const StreamResizeBudget&) {
            ++changes;
            return NativeWorkerTrackResult{};
        };
        const Json start = tracksSessionStart();
        const Json message = parseControlJson("{\"type\":\"worker.initial.tracks.prepare\",\"sourceCommand\":" +
                                              serializeJson(&start) + ",\"workerDeadlineMs\":" +
                                              std::to_string(steadyMilliseconds() + 60000) + c.extra + "}");
        EXPECT_EQ(dispatchWorkerMessage(rig.state, message), WorkerDispatchOutcome::shutdown);
        writeWorkerText(rig.state, kSentinel);
        const std::vector<std::string> sent = testing::readTextsUntil(rig.service, kSentinel);
        EXPECT_EQ(sent, c.sent);
        for (const std::string& text : sent) {
            WorkerStreamFailure read;
            EXPECT_TRUE(parseWorkerStreamFailure(parseControlJson(text), kSession, read)) << text;
            EXPECT_EQ(read.stage, 16u);
        }
        EXPECT_EQ(changes, 0);
        EXPECT_TRUE(rig.state.prepared);
        EXPECT_FALSE(rig.state.initialTracks);
    }
}

}  // namespace
}  // namespace host
