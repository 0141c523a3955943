#include "host/worker/display/worker_display_v2.h"

#include <gtest/gtest.h>

#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "display/topology/ccd/ccd_testing.h"
#include "display/v2/v2_world_testing.h"
#include "foundation/time/clocks.h"
#include "host/worker/worker_dispatch.h"
#include "pipe/pipe_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::ownedTarget;

constexpr const char* kDisplaySession = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kSentinel = "{\"type\":\"test.end\"}";

Json displaySessionStart(const std::string& extra = "") {
    return parseControlJson(std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kDisplaySession +
                            "\",\"mode\":\"stream\",\"monitor\":\"0\",\"resizeProtocol\":\"epoch-v1\",\"epoch\":1" +
                            extra + "}");
}

Json v2Start(const Json& command, std::int64_t deadlineMs = steadyMilliseconds() + 30000) {
    return parseControlJson("{\"type\":\"worker.v2.start\",\"sourceCommand\":" + serializeJson(&command) +
                            ",\"workerDeadlineMs\":" + std::to_string(deadlineMs) + "}");
}

// A worker whose display v2 table drives a world in memory and whose replies go over a real pipe.
struct Rig {
    PipeHandle service;
    InteractiveWorkerState state;
    testing::DisplayV2World world;
    std::vector<std::string> controls;

    Rig() {
        std::tie(service, state.pipe) = testing::makePipePair();
        state.io = platformPipeIoAccess();
        world.current = CcdBuilder{}.foreign(1, 0, 0, 1920, 1080).virtualCandidates().data;
        world.owned = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1920, 1080)};
        state.makeDisplayV2Access = [this](const std::optional<NativeConsoleModelProof>&, bool) { return world.access(); };
        state.readOwnedTargets = [this] { return world.owned; };
        state.waitSelectedMonitor = [](Json&, std::uint32_t width, std::uint32_t height) -> std::optional<DisplayState> {
            DisplayState d;
            d.installed = d.deviceReady = d.activeDisplay = d.owned = 1;
            d.width = width;
            d.height = height;
            return d;
        };
        state.agentControl = [this](const Json& message) { controls.push_back(serializeJson(&message)); };
        state.desktopAvailable = [] { return true; };
    }
    ~Rig() {
        platformPipeIoAccess().cancelAndClose(service);
        platformPipeIoAccess().cancelAndClose(state.pipe);
    }
    // The texts the worker wrote, up to a sentinel written after the step under test.
    std::vector<std::string> sent() {
        writeWorkerText(state, kSentinel);
        return testing::readTextsUntil(service, kSentinel);
    }
};

std::string typeOf(const std::string& text) {
    const Json message = parseControlJson(text);
    return jsonString(&jsonMember(&message, "type"));
}

TEST(WorkerDisplayV2, StartThenTheSessionStartItPrepared) {
    Rig rig;
    const Json command = displaySessionStart();
    EXPECT_EQ(dispatchWorkerMessage(rig.state, v2Start(command)), WorkerDispatchOutcome::continueLoop);
    const std::vector<std::string> sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    const Json started = parseControlJson(sent[0]);
    EXPECT_EQ(typeOf(sent[0]), "worker.v2.started");
    EXPECT_EQ(jsonMember(&started, "ok"), Json(true)) << sent[0];
    EXPECT_EQ(jsonString(&jsonMember(&started, "sessionId")), kDisplaySession);
    ASSERT_TRUE(rig.state.v2Session && rig.state.v2Session->active);
    ASSERT_TRUE(rig.world.stateFile.has_value()) << "the machine before the session is recorded";

    // The session start must be the prepared command, member for member.
    EXPECT_EQ(dispatchWorkerMessage(rig.state, command), WorkerDispatchOutcome::continueLoop);
    EXPECT_EQ(rig.state.streamSessionId, kDisplaySession);
    ASSERT_EQ(rig.controls.size(), 1u);

    // The worker's end puts the machine back.
    ASSERT_TRUE(rig.state.restoreDisplayV2);
    EXPECT_TRUE(rig.state.restoreDisplayV2(12000));
    EXPECT_FALSE(rig.world.stateFile.has_value());
}

TEST(WorkerDisplayV2, StartsThatCannotBeServedEndTheWorker) {
    struct Case {
        const char* name;
        Json message;
        bool prepared;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"a tracks session start", v2Start(displaySessionStart(",\"mediaProtocol\":\"tracks-v1\"")), false, {}},
        {"a second preparation", v2Start(displaySessionStart()), true, {}},
        {"a late deadline", v2Start(displaySessionStart(), 1), false, {"worker.stream.failure"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.state.prepared = c.prepared;
        EXPECT_EQ(dispatchWorkerMessage(rig.state, c.message), WorkerDispatchOutcome::shutdown);
        std::vector<std::string> types;
        for (const std::string& text : rig.sent()) types.push_back(typeOf(text));
        EXPECT_EQ(types, c.sent);
        EXPECT_TRUE(rig.world.configureFlags.empty());
    }

    // A session start that differs from the prepared one in any member ends the worker with stage 13.
    Rig rig;
    ASSERT_EQ(dispatchWorkerMessage(rig.state, v2Start(displaySessionStart())), WorkerDispatchOutcome::continueLoop);
    rig.sent();
    EXPECT_EQ(dispatchWorkerMessage(rig.state, displaySessionStart(",\"fps\":30")), WorkerDispatchOutcome::shutdown);
    const std::vector<std::string> sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].find("\"stage\":13"), std::string::npos) << sent[0];
}

TEST(WorkerDisplayV2, RestoreAnswersAndEnds) {
    Rig rig;
    EXPECT_EQ(dispatchWorkerMessage(rig.state, parseControlJson(R"({"type":"worker.v2.restore"})")),
              WorkerDispatchOutcome::shutdown);
    EXPECT_EQ(rig.sent(), std::vector<std::string>(
                              {"{\"type\":\"worker.v2.restored\",\"outcome\":0,\"stage\":0,\"error\":0,\"expected\":0,"
                               "\"missing\":0,\"missingOwned\":0,\"fallback\":0,\"consoleExpected\":false,"
                               "\"consoleActive\":false,\"stale\":0,\"remapped\":false}"}));
}

TEST(WorkerDisplayV2, DisplayScaleOnlyForTheWorkersSession) {
    Rig rig;
    std::int32_t step = 0;
    DisplayScaleAccess access;
    access.findTarget = [](const std::u16string& name) -> std::optional<DisplayScaleTarget> {
        if (name != u"\\\\.\\DISPLAY2") return std::nullopt;
        return DisplayScaleTarget{{0x2000, 0}, 0, u"\\\\?\\DISPLAY#ZVD0000#1"};
    };
    access.readRange = [&step](const DisplayScaleTarget&) { return DisplayScaleRange{-1, step, 2}; };
    access.writeScale = [&step](const DisplayScaleTarget&, std::int32_t s) { return step = s, true; };
    std::string saved;
    access.readState = [&saved]() -> std::optional<std::string> { return saved; };
    access.writeState = [&saved](const std::string& text) { return saved = text, true; };
    rig.state.sessionScale = DisplayScaleStore(access);
    rig.state.streamSessionId = kDisplaySession;
    reapplySessionDisplayScale(rig.state, displaySessionStart(",\"displayScaleProtocol\":\"display-scale-v1\","
                                                       "\"displayDeviceName\":\"\\\\\\\\.\\\\DISPLAY2\""));
    ASSERT_EQ(rig.sent().size(), 1u) << "the start is answered with the scale in force";

    const std::string other = "{\"type\":\"display.scale\",\"sessionId\":\"other\",\"scale\":150}";
    EXPECT_EQ(dispatchWorkerMessage(rig.state, parseControlJson(other)), WorkerDispatchOutcome::continueLoop);
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_EQ(step, 0);
    const std::string own = std::string("{\"type\":\"display.scale\",\"sessionId\":\"") + kDisplaySession + "\",\"scale\":150}";
    EXPECT_EQ(dispatchWorkerMessage(rig.state, parseControlJson(own)), WorkerDispatchOutcome::continueLoop);
    EXPECT_EQ(rig.sent(), std::vector<std::string>({std::string("{\"type\":\"display.scale.applied\",\"sessionId\":\"") +
                                                    kDisplaySession +
                                                    "\",\"protocol\":\"display-scale-v1\",\"ok\":true,\"scale\":150,"
                                                    "\"maximum\":175,\"code\":0}"}));
    EXPECT_EQ(step, 1);
    EXPECT_TRUE(rig.controls.empty()) << "a display scale never reaches the agent";
}

constexpr const char* kResizeId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

Json resize(int epoch, std::int64_t deadlineMs = steadyMilliseconds() + 30000) {
    return parseControlJson(std::string("{\"type\":\"stream.resize\",\"sessionId\":\"") + kDisplaySession +
                            "\",\"requestId\":\"r-2\",\"resizeId\":\"" + kResizeId +
                            "\",\"monitor\":\"0\",\"width\":1600,\"height\":900,\"fps\":30,\"epoch\":" +
                            std::to_string(epoch) + ",\"workerDeadlineMs\":" + std::to_string(deadlineMs) + "}");
}

// The restarted stream's first description reports the resize's own steps; the four steps of the
// stream's restart are its own to fill.
TEST(WorkerDisplayV2, AResizeTellsTheRestartedStreamHowLongItsStepsTook) {
    Rig rig;
    ASSERT_EQ(dispatchWorkerMessage(rig.state, v2Start(displaySessionStart())), WorkerDispatchOutcome::continueLoop);
    ASSERT_EQ(dispatchWorkerMessage(rig.state, displaySessionStart()), WorkerDispatchOutcome::continueLoop);
    rig.sent();
    rig.controls.clear();
    // The stream takes 20 ms to stop and the new size 30 ms to show.
    rig.state.endStream = [](bool) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); };
    rig.state.waitSelectedMonitor = [](Json&, std::uint32_t width, std::uint32_t height) -> std::optional<DisplayState> {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        DisplayState d;
        d.installed = d.deviceReady = d.activeDisplay = d.owned = 1;
        d.width = width;
        d.height = height;
        return d;
    };
    EXPECT_EQ(dispatchWorkerMessage(rig.state, resize(2)), WorkerDispatchOutcome::continueLoop);
    const std::vector<std::string> sent = rig.sent();
    ASSERT_FALSE(sent.empty());
    ASSERT_NE(sent[0].find("\"ok\":true"), std::string::npos) << sent[0];
    ASSERT_EQ(rig.controls.size(), 1u);
    const Json restart = parseControlJson(rig.controls[0]);
    const Json& stages = jsonMember(&restart, "resizeStages");
    ASSERT_TRUE(stages.isObject()) << rig.controls[0];
    auto ms = [&](const char* key) { return jsonNumber(&jsonMember(&stages, key), -1); };
    EXPECT_GE(ms("suspendMs"), 20);
    EXPECT_GE(ms("confirmMs"), 30);
    EXPECT_GE(ms("displayMs"), ms("confirmMs")) << "the wait is part of the display change";
    EXPECT_GE(ms("sdkMs"), 0);
    EXPECT_GE(ms("settleMs"), 0);
    for (const char* key : {"startMs", "captureMs", "encoderMs", "audioMs"}) EXPECT_EQ(ms(key), 0) << key;
    EXPECT_EQ(jsonNumber(&jsonMember(&restart, "width"), 0), 1600);
    EXPECT_FALSE(jsonHasMember(rig.state.currentStart, "resizeStages")) << "the next resize starts from the plain start";

    // A resize that is not the next epoch changes nothing and restarts nothing.
    EXPECT_EQ(dispatchWorkerMessage(rig.state, resize(2)), WorkerDispatchOutcome::continueLoop);
    const std::vector<std::string> refused = rig.sent();
    ASSERT_FALSE(refused.empty());
    EXPECT_NE(refused[0].find("\"ok\":false"), std::string::npos) << refused[0];
    EXPECT_EQ(rig.controls.size(), 1u);
}

// A start with an initial viewport brings monitor "0" up at the viewport's size and answers with
// the command the stream starts with; the session start must be that command.
TEST(WorkerDisplayV2, AnInitialViewportStartsTheOwnedMonitorAtItsSize) {
    Rig rig;
    const Json command = parseControlJson(
        std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kDisplaySession +
        "\",\"mode\":\"stream\",\"monitor\":\"0\",\"resizeProtocol\":\"epoch-v1\",\"epoch\":0,\"fps\":60,"
        "\"width\":1920,\"height\":1080,\"initialViewport\":{\"protocol\":\"epoch-v1\",\"sessionId\":\"" +
        kDisplaySession + "\",\"requestId\":\"r-1\",\"resizeId\":\"" + kResizeId +
        "\",\"monitor\":\"0\",\"width\":1600,\"height\":900,\"fps\":60,\"epoch\":1}}");
    EXPECT_EQ(dispatchWorkerMessage(rig.state, v2Start(command)), WorkerDispatchOutcome::continueLoop);
    const std::vector<std::string> sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(typeOf(sent[0]), "worker.initial.result");
    const Json result = parseControlJson(sent[0]);
    EXPECT_EQ(jsonMember(&result, "ok"), Json(true)) << sent[0];
    EXPECT_EQ(jsonString(&jsonMember(&result, "requestId")), "r-1");
    const Json& start = jsonMember(&result, "command");
    EXPECT_FALSE(jsonHasMember(start, "initialViewport"));
    EXPECT_EQ(jsonString(&jsonMember(&start, "resizeId")), kResizeId);
    EXPECT_EQ(jsonNumber(&jsonMember(&start, "epoch"), 0), 1);
    const std::vector<std::string> layout = rig.world.activeLayout();
    EXPECT_TRUE(std::any_of(layout.begin(), layout.end(),
                            [](const std::string& path) { return path.find(" 1600x900") != std::string::npos; }))
        << ::testing::PrintToString(layout);

    EXPECT_EQ(dispatchWorkerMessage(rig.state, start), WorkerDispatchOutcome::continueLoop);
    EXPECT_EQ(rig.state.streamSessionId, kDisplaySession);
    EXPECT_EQ(rig.controls.size(), 1u);
}

std::string track(int id, int width, int height, int x, int epoch) {
    return "{\"id\":\"" + std::to_string(id) + "\",\"width\":" + std::to_string(width) + ",\"height\":" +
           std::to_string(height) + ",\"x\":" + std::to_string(x) + ",\"y\":0,\"epoch\":" + std::to_string(epoch) + "}";
}

// A track resize whose layout does not show goes back to the tracks before it, which carry on
// under the request's identity; when they do not show either, the machine goes back to where
// it was before the session.
TEST(WorkerDisplayV2, AFailedTrackResizeFallsBackToThePreviousTracks) {
    const std::string startTracks = track(0, 1920, 1080, 0, 1) + "," + track(1, 1280, 720, 1920, 1);
    const std::string nextTracks = track(0, 2560, 1440, 0, 2) + "," + track(1, 1280, 720, 2560, 1);
    const Json command = parseControlJson(std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kDisplaySession +
                                          "\",\"mode\":\"stream\",\"mediaProtocol\":\"tracks-v1\",\"monitor\":\"all\","
                                          "\"topologyEpoch\":1,\"fps\":60,\"bitrate\":10000000,\"audio\":false,"
                                          "\"maxWidth\":3840,\"maxHeight\":2160,\"requestId\":\"\",\"resizeId\":\"\","
                                          "\"tracks\":[" + startTracks + "]}");
    const Json request = parseControlJson(std::string("{\"type\":\"stream.tracks.resize\",\"sessionId\":\"") + kDisplaySession +
                                          "\",\"requestId\":\"r-2\",\"resizeId\":\"" + kResizeId +
                                          "\",\"topologyEpoch\":2,\"fps\":60,\"tracks\":[" + nextTracks +
                                          "],\"workerDeadlineMs\":" + std::to_string(steadyMilliseconds() + 60000) + "}");
    struct Case {
        const char* name;
        bool previousShows;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"the previous tracks show", true, {"worker.tracks.resize.result", "stream.tracks.resize.restored"}},
        {"nothing shows", false, {"worker.tracks.resize.result", "stream.tracks.resize.failed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        const std::vector<std::string> before = rig.world.activeLayout();
        bool resizing = false;
        // The desktop shows the start's tracks, and keeps them through the resize when they show.
        std::uint64_t tick = 0;
        rig.state.trackLayoutAccess = [&] {
            TrackLayoutWaitAccess a;
            a.displayState = [&] {
                DisplayState d;
                if (resizing && !c.previousShows) return d;
                d.installed = d.deviceReady = d.activeDisplay = d.owned = d.viewportProvisioning = 1;
                d.width = 1920;
                d.height = 1080;
                d.displayDeviceName = "\\\\.\\DISPLAY2";
                d.monitors = {{"0", "\\\\.\\DISPLAY2", 0, 0, 1920, 1080, true},
                              {"1", "\\\\.\\DISPLAY3", 1920, 0, 1280, 720, false}};
                return d;
            };
            a.monitors = [] {
                return std::vector<CaptureMonitor>{{u"\\\\.\\DISPLAY2", u"ID2|key2", {0, 0, 1920, 1080}, true},
                                                   {u"\\\\.\\DISPLAY3", u"ID3|key3", {1920, 0, 3200, 720}, false}};
            };
            a.clipboardWindow = [] { return false; };
            a.tickMs = [&] { return tick; };
            a.sleepMs = [&](std::uint32_t ms) { tick += ms; };
            return a;
        };
        const Json start = parseControlJson("{\"type\":\"worker.v2.tracks.start\",\"sourceCommand\":" +
                                            serializeJson(&command) + ",\"workerDeadlineMs\":" +
                                            std::to_string(steadyMilliseconds() + 30000) + "}");
        const WorkerDispatchOutcome startOutcome = dispatchWorkerMessage(rig.state, start);
        const std::vector<std::string> startSent = rig.sent();
        ASSERT_EQ(startOutcome, WorkerDispatchOutcome::continueLoop) << (startSent.empty() ? "" : startSent[0]);
        ASSERT_EQ(startSent.size(), 1u);
        const std::vector<std::string> started = rig.world.activeLayout();
        // What the session start would have set.
        rig.state.streamSessionId = kDisplaySession;
        rig.state.currentStart = command;
        resizing = true;

        EXPECT_EQ(dispatchWorkerMessage(rig.state, request), WorkerDispatchOutcome::continueLoop);
        std::vector<std::string> types;
        const std::vector<std::string> sent = rig.sent();
        for (const std::string& text : sent) types.push_back(typeOf(text));
        EXPECT_EQ(types, c.sent);
        ASSERT_FALSE(sent.empty());
        EXPECT_NE(sent[0].find("\"ok\":false"), std::string::npos) << sent[0];
        const NativeTrackResize now = initialSourceTrackResize(rig.state.currentStart);
        if (c.previousShows) {
            EXPECT_EQ(rig.world.activeLayout(), started);
            EXPECT_TRUE(rig.world.stateFile.has_value()) << "the session goes on";
            EXPECT_EQ(jsonString(&jsonMember(&rig.state.currentStart, "requestId")), "r-2");
            EXPECT_EQ(now.topologyEpoch, 2u);
            ASSERT_EQ(now.tracks.size(), 2u);
            EXPECT_EQ(now.tracks[0].width, 1920u);
            ASSERT_FALSE(rig.controls.empty());
            EXPECT_EQ(rig.controls.back(), serializeJson(&rig.state.currentStart));
            const std::string restored = sent.back();
            EXPECT_NE(restored.find("\"reason\":\"display_change_failed\""), std::string::npos) << restored;
        } else {
            EXPECT_EQ(rig.world.activeLayout(), before);
            EXPECT_FALSE(rig.world.stateFile.has_value());
            EXPECT_EQ(now.topologyEpoch, 1u) << "the session start stays as it was";
        }
    }
}

// The worker's own table can find the console display a start replaces, once a console model
// proof comes with the start.
TEST(WorkerDisplayV2, ThePlatformTableLooksForTheConsoleOnlyWithAProof) {
    InteractiveWorkerState state;
    installPlatformDisplayV2(state);
    ASSERT_TRUE(state.makeDisplayV2Access);
    EXPECT_FALSE(state.makeDisplayV2Access(std::nullopt, false).findConsole);
    EXPECT_TRUE(state.makeDisplayV2Access(NativeConsoleModelProof{"4c4c4544-0042-3510-8052-b4c04f4e3132", "Standard PC"}, false)
                    .findConsole);
}

}  // namespace
}  // namespace host
