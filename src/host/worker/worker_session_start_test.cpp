#include "host/worker/worker_session_start.h"

#include <gtest/gtest.h>

#include <functional>

#include "display/profile/native_stream_profile_worker.h"
#include "pipe/pipe_testing.h"

namespace host {
namespace {

// A worker state whose reports go over a real pipe to the test, with one owned virtual monitor
// on the desktop.
struct StartRig {
    PipeHandle service;
    InteractiveWorkerState state;
    DisplayState display;
    std::vector<CaptureMonitor> monitors{{u"\\\\.\\DISPLAY2", u"VID|key", {0, 0, 1280, 720}, true}};
    std::vector<bool> warmUps;
    std::string sessionId = "s-1";

    StartRig() {
        std::tie(service, state.pipe) = testing::makePipePair();
        state.io = platformPipeIoAccess();
        display.installed = display.deviceReady = display.activeDisplay = display.owned = 1;
        display.width = 1280;
        display.height = 720;
        display.displayDeviceName = "\\\\.\\DISPLAY2";
        display.monitors = {DisplayMonitor{"0", "\\\\.\\DISPLAY2", 0, 0, 1280, 720, true}};
        state.displayStatus = [this] { return display; };
        state.captureMonitors = [this] { return monitors; };
        state.startWarmUp = [this](bool audio) { warmUps.push_back(audio); };
    }
    ~StartRig() {
        platformPipeIoAccess().cancelAndClose(service);
        platformPipeIoAccess().cancelAndClose(state.pipe);
    }
    // What the worker wrote, up to the first read that finds nothing within a short wait.
    std::vector<std::string> reports() {
        std::vector<std::string> out;
        std::atomic<bool> stop{false};
        bool isText = false;
        std::vector<std::uint8_t> payload;
        while (readPipeMessage(service, isText, payload, stop, 200, nullptr, nullptr)) out.emplace_back(payload.begin(), payload.end());
        return out;
    }
};

TEST(WorkerSessionStart, PlainStartGetsTheOwnedMonitorsCaptureMembers) {
    StartRig rig;
    Json start = parseControlJson(R"({"type":"session.start","sessionId":"s-1","mode":"stream","audio":false})");
    EXPECT_EQ(prepareSessionStart(rig.state, start), SessionStartStep::handOn);
    EXPECT_EQ(rig.state.streamSessionId, "s-1");
    EXPECT_EQ(*rig.state.failureSessionId, "s-1");
    EXPECT_EQ(rig.warmUps, std::vector<bool>{false});
    EXPECT_EQ(jsonString(&jsonMember(&start, "monitor")), "0");
    EXPECT_EQ(jsonNumber(&jsonMember(&start, "captureWidth"), 0), 1280);
    EXPECT_EQ(jsonString(&jsonMember(&start, "displayDeviceName")), "\\\\.\\DISPLAY2");
    EXPECT_EQ(serializeJson(&jsonMember(&start, "captureDisplays")),
              R"([{"bottom":720,"identity":"VID|key","left":0,"name":"\\\\.\\DISPLAY2","right":1280,"top":0}])");
    EXPECT_TRUE(rig.reports().empty());
}

TEST(WorkerSessionStart, RefusalsAndTheirReports) {
    const std::string failure11 = R"({"type":"worker.stream.failure","sessionId":"s-1","stage":11,"error":0})";
    const std::string failure12 = R"({"type":"worker.stream.failure","sessionId":"s-1","stage":12,"error":0})";
    const std::string unavailable = R"({"type":"stream.unavailable","sessionId":"s-1","reason":"virtual_display_required"})";
    struct Case {
        const char* name;
        std::string members;
        std::function<void(StartRig&)> arrange;
        SessionStartStep step;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {"a session is already active", "", [](StartRig& r) { r.state.streamSessionId = "s-0"; }, SessionStartStep::shutdown, {}},
        {"no session id", "", [](StartRig& r) { r.sessionId = ""; }, SessionStartStep::shutdown, {}},
        {"needs an initial viewport preparation", R"(,"initialViewport":{})", [](StartRig&) {}, SessionStartStep::shutdown, {}},
        {"needs profile tracks", R"(,"streamProfileTracksProtocol":"x")", [](StartRig&) {}, SessionStartStep::shutdown, {}},
        {"first epoch of an epoch stream", R"(,"resizeProtocol":"epoch-v1","epoch":1)", [](StartRig&) {},
         SessionStartStep::shutdown, {}},
        {"a preparation it does not match", "",
         [](StartRig& r) {
             r.state.prepared = true;
             *r.state.failureSessionId = "s-0";  // the preparation's session
         },
         SessionStartStep::shutdown, {R"({"type":"worker.stream.failure","sessionId":"s-0","stage":13,"error":0})"}},
        {"virtual display not ready", "", [](StartRig& r) { r.display.foreignDeviceCount = 1; }, SessionStartStep::shutdown,
         {failure11, unavailable}},
        {"display status throws", "", [](StartRig& r) { r.state.displayStatus = []() -> DisplayState { throw std::runtime_error("x"); }; },
         SessionStartStep::shutdown, {failure11, unavailable}},
        {"monitor 1 is not there", R"(,"monitor":"1")", [](StartRig&) {}, SessionStartStep::continueLoop, {failure12, unavailable}},
        {"the desktop does not show the owned monitor", "", [](StartRig& r) { r.monitors[0].rect.right = 1024; },
         SessionStartStep::continueLoop, {failure12, unavailable}},
        {"monitor list fails", "", [](StartRig& r) { r.state.captureMonitors = []() -> std::vector<CaptureMonitor> { throw std::runtime_error("x"); }; },
         SessionStartStep::continueLoop, {failure12, unavailable}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartRig rig;
        c.arrange(rig);
        Json start = parseControlJson(R"({"type":"session.start","sessionId":")" + rig.sessionId + R"(","mode":"stream")" +
                                      c.members + "}");
        EXPECT_EQ(prepareSessionStart(rig.state, start), c.step);
        EXPECT_EQ(rig.reports(), c.reports);
    }
}

// The session start the service forwards after an initial viewport must be the command the
// worker returned; the stream starts from it.
TEST(WorkerSessionStart, APreparedViewportStartsOnlyWithTheCommandItGave) {
    const std::string command =
        R"({"type":"session.start","sessionId":"s-1","mode":"stream","resizeProtocol":"epoch-v1","epoch":1,"monitor":"0","requestId":"q1","width":1280,"height":720})";
    struct Case {
        const char* name;
        std::string start;
        SessionStartStep step;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {"the command", command, SessionStartStep::handOn, {}},
        {"another request id",
         R"({"type":"session.start","sessionId":"s-1","mode":"stream","resizeProtocol":"epoch-v1","epoch":1,"monitor":"0","requestId":"q2","width":1280,"height":720})",
         SessionStartStep::shutdown, {R"({"type":"worker.stream.failure","sessionId":"s-1","stage":13,"error":0})"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartRig rig;
        rig.state.prepared = true;
        rig.state.preparedCommand = parseControlJson(command);
        *rig.state.failureSessionId = "s-1";
        Json start = parseControlJson(c.start);
        EXPECT_EQ(prepareSessionStart(rig.state, start), c.step);
        EXPECT_EQ(rig.reports(), c.reports);
        EXPECT_EQ(rig.state.preparedCommand.has_value(), c.step != SessionStartStep::handOn);
        if (c.step == SessionStartStep::handOn) {
            EXPECT_EQ(rig.state.streamSessionId, "s-1");
            EXPECT_EQ(jsonNumber(&jsonMember(&start, "captureWidth"), 0), 1280);
        }
    }
}

// A profile owner that answers begin as told and records what it was given.
class FakeProfileWorker final : public NativeStreamProfileWorker {
public:
    FakeProfileWorker(bool ok, std::string reason, std::uint32_t error, std::vector<std::string>& begun)
        : ok_(ok), reason_(std::move(reason)), error_(error), begun_(begun) {}
    bool begin(const Json& request, const std::string& operation, bool) override {
        begun_.push_back(jsonString(&jsonMember(&request, "sessionId")) + "/" + operation);
        return ok_;
    }
    bool finish() override { return true; }
    bool recover(const Json&) override { return false; }
    const std::string& reason() const override { return reason_; }
    std::uint32_t win32Error() const override { return error_; }

private:
    bool ok_;
    std::string reason_;
    std::uint32_t error_;
    std::vector<std::string>& begun_;
};

TEST(WorkerSessionStart, AConsoleProfileIsBegunBeforeTheStreamAndReportedActive) {
    const std::string operation(64, 'a');
    const std::string failure = R"({"type":"worker.stream.failure","sessionId":"s-1",)";
    const std::string unavailable =
        R"({"type":"stream.unavailable","sessionId":"s-1","reason":"virtual_display_required"})";
    struct Case {
        const char* name;
        bool factory;
        bool ok;
        const char* reason;
        std::uint32_t error;
        SessionStartStep step;
        std::vector<std::string> reports;
    };
    const Case cases[] = {
        {"begun",
         true,
         true,
         "",
         0,
         SessionStartStep::handOn,
         {R"({"type":"worker.profile.active","sessionId":"s-1","desktopAvailable":true,"display":)"}},
        {"validation refused with its Windows code",
         true,
         false,
         "native_stream_profile_validate_failed",
         87,
         SessionStartStep::shutdown,
         {failure + R"("stage":10,"error":10})", failure + R"("stage":14,"error":87})", unavailable}},
        {"a reason outside the list", true, false, "native_stream_profile_invalid", 0, SessionStartStep::shutdown,
         {failure + R"("stage":10,"error":0})", unavailable}},
        {"no owner can be made", false, false, "", 0, SessionStartStep::shutdown,
         {failure + R"("stage":10,"error":6})", unavailable}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartRig rig;
        std::vector<std::string> begun;
        if (c.factory) {
            rig.state.makeProfileWorker = [&](const std::string& device, std::uint32_t generation) {
                EXPECT_EQ(device, "");
                EXPECT_EQ(generation, 0u);
                return std::make_unique<FakeProfileWorker>(c.ok, c.reason, c.error, begun);
            };
        }
        *rig.state.failureSessionId = "s-1";
        Json start = parseControlJson(R"({"type":"session.start","sessionId":"s-1","mode":"stream","profileOperation":")" +
                                      operation + R"(","consoleProfile":{"protocol":"console-profile-v1"}})");
        EXPECT_EQ(prepareSessionStart(rig.state, start), c.step);
        EXPECT_TRUE(rig.state.consoleProfile);
        EXPECT_EQ(begun, c.factory ? std::vector<std::string>{"s-1/" + operation} : std::vector<std::string>{});
        // A refused begin keeps its owner: the worker's end gives back what it changed.
        EXPECT_EQ(rig.state.profileWorker != nullptr, c.factory);
        const std::vector<std::string> reports = rig.reports();
        ASSERT_EQ(reports.size(), c.reports.size());
        for (std::size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i].rfind(c.reports[i], 0), 0u) << reports[i];
        EXPECT_EQ(rig.warmUps.size(), c.ok ? 1u : 0u) << "the stream warms up only once the console is taken";
        if (c.ok) {
            EXPECT_EQ(jsonNumber(&jsonMember(&start, "captureWidth"), 0), 1280);
        }
    }
}

// A console profile's tracks session prepared by this worker: the forwarded start must be the
// command it returned plus the profile's launch members, and the desktop must still show it.
TEST(WorkerSessionStart, PreparedTracksStartOnlyAsTheirOwnCommandOnTheirLayout) {
    const std::string command =
        R"({"type":"session.start","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","mode":"stream","mediaProtocol":"tracks-v1",)"
        R"("streamProfileTracksProtocol":"group-v1","monitor":"all","maxWidth":3840,"maxHeight":2160,"topologyEpoch":1,"fps":60,)"
        R"("tracks":[{"id":"0","width":1920,"height":1080,"x":0,"y":0,"epoch":1},{"id":"1","width":1280,"height":720,"x":1920,"y":0,"epoch":1}],)"
        R"("consoleProfile":{"protocol":"console-profile-v1","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","model":"std","machineUuid":"4c4c4544-0042-3510-8052-b4c04f4e3732"}})";
    const std::string launch =
        R"(,"profileOperation":")" + std::string(64, 'a') + R"(","profileLaunchSha256":")" + std::string(64, 'b') + "\"}";
    const std::string forwarded = command.substr(0, command.size() - 1) + launch;
    const std::string failure = R"({"type":"worker.stream.failure","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b",)";
    const std::string active = R"({"type":"worker.profile.active","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b")";
    const std::string unavailable =
        R"({"type":"stream.unavailable","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","reason":"virtual_display_required"})";
    std::string otherFps = forwarded;
    otherFps.replace(otherFps.find("\"fps\":60"), 8, "\"fps\":30");
    struct Case {
        const char* name;
        std::string start;
        std::function<void(StartRig&)> arrange;
        SessionStartStep step;
        std::vector<std::string> reports;
        bool begun;
    };
    const Case cases[] = {
        {"the command with its launch members", forwarded, {}, SessionStartStep::handOn, {active}, true},
        {"the command without them", command, {}, SessionStartStep::shutdown, {failure + R"("stage":13,"error":0})"},
         false},
        {"another frame rate", otherFps, {}, SessionStartStep::shutdown, {failure + R"("stage":13,"error":0})"}, false},
        {"the desktop lost track 1", forwarded, [](StartRig& r) { r.display.monitors[1].width = 1920; },
         SessionStartStep::shutdown, {active, failure + R"("stage":16,"error":0})", unavailable}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartRig rig;
        rig.display.viewportProvisioning = 1;
        rig.display.width = 1920;
        rig.display.height = 1080;
        rig.display.monitors = {DisplayMonitor{"0", "\\\\.\\DISPLAY2", 0, 0, 1920, 1080, true},
                                DisplayMonitor{"1", "\\\\.\\DISPLAY3", 1920, 0, 1280, 720, false}};
        if (c.arrange) c.arrange(rig);
        std::vector<std::string> begun;
        rig.state.makeProfileWorker = [&](const std::string&, std::uint32_t) {
            return std::make_unique<FakeProfileWorker>(true, "", 0, begun);
        };
        rig.state.prepared = true;
        rig.state.initialTracks = true;
        rig.state.preparedCommand = parseControlJson(command);
        *rig.state.failureSessionId = "7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b";
        Json start = parseControlJson(c.start);
        EXPECT_EQ(prepareSessionStart(rig.state, start), c.step);
        EXPECT_EQ(begun.size(), c.begun ? 1u : 0u);
        const std::vector<std::string> reports = rig.reports();
        ASSERT_EQ(reports.size(), c.reports.size());
        for (std::size_t i = 0; i < reports.size(); ++i) EXPECT_EQ(reports[i].rfind(c.reports[i], 0), 0u) << reports[i];
    }
}

}  // namespace
}  // namespace host
