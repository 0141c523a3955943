#include "host/worker/worker_display_v2.h"

#include <gtest/gtest.h>

#include <string>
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

constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string kSentinel = "{\"type\":\"test.end\"}";

Json sessionStart(const std::string& extra = "") {
    return parseControlJson(std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kSession +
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
        state.agentControl = [this](const std::string& text) { controls.push_back(text); };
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
    const Json command = sessionStart();
    EXPECT_EQ(dispatchWorkerMessage(rig.state, v2Start(command)), WorkerDispatchOutcome::continueLoop);
    const std::vector<std::string> sent = rig.sent();
    ASSERT_EQ(sent.size(), 1u);
    const Json started = parseControlJson(sent[0]);
    EXPECT_EQ(typeOf(sent[0]), "worker.v2.started");
    EXPECT_EQ(jsonMember(&started, "ok"), Json(true)) << sent[0];
    EXPECT_EQ(jsonString(&jsonMember(&started, "sessionId")), kSession);
    ASSERT_TRUE(rig.state.v2Session && rig.state.v2Session->active);
    ASSERT_TRUE(rig.world.stateFile.has_value()) << "the machine before the session is recorded";

    // The session start must be the prepared command, member for member.
    EXPECT_EQ(dispatchWorkerMessage(rig.state, command), WorkerDispatchOutcome::continueLoop);
    EXPECT_EQ(rig.state.streamSessionId, kSession);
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
        {"a tracks session start", v2Start(sessionStart(",\"mediaProtocol\":\"tracks-v1\"")), false, {}},
        {"a second preparation", v2Start(sessionStart()), true, {}},
        {"a late deadline", v2Start(sessionStart(), 1), false, {"worker.stream.failure"}},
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
    ASSERT_EQ(dispatchWorkerMessage(rig.state, v2Start(sessionStart())), WorkerDispatchOutcome::continueLoop);
    rig.sent();
    EXPECT_EQ(dispatchWorkerMessage(rig.state, sessionStart(",\"fps\":30")), WorkerDispatchOutcome::shutdown);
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
    rig.state.streamSessionId = kSession;
    reapplySessionDisplayScale(rig.state, sessionStart(",\"displayScaleProtocol\":\"display-scale-v1\","
                                                       "\"displayDeviceName\":\"\\\\\\\\.\\\\DISPLAY2\""));
    ASSERT_EQ(rig.sent().size(), 1u) << "the start is answered with the scale in force";

    const std::string other = "{\"type\":\"display.scale\",\"sessionId\":\"other\",\"scale\":150}";
    EXPECT_EQ(dispatchWorkerMessage(rig.state, parseControlJson(other)), WorkerDispatchOutcome::continueLoop);
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_EQ(step, 0);
    const std::string own = std::string("{\"type\":\"display.scale\",\"sessionId\":\"") + kSession + "\",\"scale\":150}";
    EXPECT_EQ(dispatchWorkerMessage(rig.state, parseControlJson(own)), WorkerDispatchOutcome::continueLoop);
    EXPECT_EQ(rig.sent(), std::vector<std::string>({std::string("{\"type\":\"display.scale.applied\",\"sessionId\":\"") +
                                                    kSession +
                                                    "\",\"protocol\":\"display-scale-v1\",\"ok\":true,\"scale\":150,"
                                                    "\"maximum\":175,\"code\":0}"}));
    EXPECT_EQ(step, 1);
    EXPECT_TRUE(rig.controls.empty()) << "a display scale never reaches the agent";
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
