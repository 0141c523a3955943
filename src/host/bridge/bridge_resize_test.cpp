#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "display/virtual/display_state_json.h"
#include "foundation/time/clocks.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_resize.h"
#include "host/bridge/bridge_testing.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::eventually;
using testing::FakeWorkerPlan;
using testing::ScriptedWorkerEnd;

constexpr const char* kResizeSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kResize = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kOtherResize = "7c9e6679-7425-40de-944b-e07fc1f90ae8";

std::string identity(const char* resizeId = kResize) {
    return std::string("\"sessionId\":\"") + kResizeSession + "\",\"requestId\":\"r-1\",\"resizeId\":\"" + resizeId +
           "\",\"epoch\":1";
}

std::string resizeRequest() {
    return "{\"type\":\"stream.resize\"," + identity() + ",\"monitor\":\"0\",\"width\":1920,\"height\":1080,\"fps\":60}";
}

DisplayState ready(std::uint32_t width, std::uint32_t height) {
    DisplayState d;
    d.installed = d.deviceReady = d.activeDisplay = d.owned = d.viewportProvisioning = 1;
    d.foreignDeviceCount = 0;
    d.width = width;
    d.height = height;
    d.displayDeviceName = "\\\\.\\DISPLAY2";
    d.monitors = {{"0", "\\\\.\\DISPLAY2", 0, 0, width, height, true}};
    return d;
}

std::string resizeResult(bool ok, int stage, int reason, const char* resizeId = kResize) {
    return "{\"type\":\"worker.resize.result\"," + identity(resizeId) + ",\"ok\":" + (ok ? "true" : "false") +
           ",\"nativeStage\":" + std::to_string(stage) + ",\"nativeError\":0,\"nativeReason\":" + std::to_string(reason) +
           ",\"consoleReturned\":false,\"profileStage\":0,\"desktopAvailable\":true,\"display\":" +
           displayStateJson(ok ? ready(1920, 1080) : ready(1280, 720)) + "}";
}

std::string streamInfo(int width, int height) {
    return "{\"type\":\"stream.info\"," + identity() + ",\"width\":" + std::to_string(width) + ",\"height\":" +
           std::to_string(height) + ",\"sourceWidth\":" + std::to_string(width) + ",\"sourceHeight\":" +
           std::to_string(height) + ",\"fpsTarget\":60}";
}

std::string failed() {
    return "{\"type\":\"stream.resize.failed\"," + identity() +
           ",\"reason\":\"display_change_failed\",\"rollbackAttempted\":true,\"rollbackSucceeded\":true}";
}

// The worker's answers to an admitted resize are judged: a result with its outcome and events,
// then the stream description at the requested size completes the resize, a failure is
// forwarded and ends the session, and anything that contradicts the result ends it as failed.
TEST(BridgeResize, TheWorkersAnswersCompleteFailOrEndTheSession) {
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        const char* clientSees;                 // a text the client must get
        bool sessionFails;                      // "worker_failed"
        std::vector<std::int64_t> eventStages;  // action 202
    };
    const Case cases[] = {
        {"completed", {resizeResult(true, 0, 0), streamInfo(1920, 1080)}, kResize, false, {100}},
        {"rolled back", {resizeResult(false, 5, 31), failed()}, "display_change_failed", false, {105, 331}},
        // An "ok" that reports a stage is no outcome at all.
        {"ok with a stage", {resizeResult(true, 3, 0)}, "worker_failed", true, {}},
        {"description at another size", {resizeResult(true, 0, 0), streamInfo(1280, 720)}, "worker_failed", true, {100}},
        // Another resize's result is consumed, so nothing confirmed the description.
        {"result of another resize", {resizeResult(true, 0, 0, kOtherResize), streamInfo(1920, 1080)}, "worker_failed", true,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeHarness h;
        BridgeNeighbours n = h.neighbours();
        addResizeStreamAccess(n.stream);
        FakeWorkerPlan plan;
        plan.script = [&](ScriptedWorkerEnd& w) {
            if (!w.readUntil("session.start")) return;
            w.sendText(std::string("{\"type\":\"stream.stats\",\"sessionId\":\"") + kResizeSession + "\"}");
            if (!w.readUntil("stream.resize")) return;
            for (const std::string& answer : c.answers) w.sendText(answer);
            w.readUntil("session.stop", 20000);
            w.sendText(std::string("{\"type\":\"worker.session.stopped\",\"sessionId\":\"") + kResizeSession +
                       "\",\"profileRequired\":false,\"profileRestored\":false}");
        };
        h.workers.setPlan(plan);
        auto bridge = h.make(n);
        bridge->start(testing::sessionStart(kResizeSession, ",\"resizeProtocol\":\"epoch-v1\",\"monitor\":\"0\""),
                      h.client.sink());
        ASSERT_TRUE(h.client.waitForText("stream.stats"));
        ASSERT_TRUE(bridge->displayCache().store(bridge->displayCache().ticket(7, {}), ready(1280, 720),
                                                 steadyNanoseconds(), true, false));
        bridge->forwardControl(parseControlJson(resizeRequest()));
        EXPECT_TRUE(h.client.waitForText(c.clientSees, 20000));
        if (!c.sessionFails && c.eventStages.size() == 1) {
            // Completed: the next request must be newer than the size now on screen.
            EXPECT_TRUE(h.client.waitForText("\"type\":\"stream.info\""));
            bridge->forwardControl(parseControlJson(resizeRequest()));
            EXPECT_TRUE(h.client.waitForText("\"reason\":\"unsupported_display_mode\",\"unchanged\":true"));
        }
        bridge->stopSession(kResizeSession);
        h.workers.joinAll();
        bool workerFailed = false, described = false;
        for (const std::string& text : h.client.texts()) {
            workerFailed = workerFailed || text.find("worker_failed") != std::string::npos;
            described = described || text.find("\"type\":\"stream.info\"") != std::string::npos;
        }
        EXPECT_EQ(workerFailed, c.sessionFails);
        // Only the description that completes the resize reaches the client.
        EXPECT_EQ(described, std::string(c.name) == "completed");
        std::vector<std::int64_t> stages;
        for (const auto& e : h.events.find(202)) stages.push_back(testing::valueOf(e, "stage"));
        EXPECT_EQ(stages, c.eventStages);
        if (!stages.empty()) {
            const auto first = h.events.find(202).front();
            EXPECT_EQ(testing::valueOf(first, "width"), 1920);
            EXPECT_EQ(testing::valueOf(first, "height"), 1080);
        }
    }
}

// While the worker changes the display, its change requests reach the native display service
// with what the session allows: the admitted resize, its deadline and the owner's scope.
TEST(BridgeResize, ChangeRequestsAreAnsweredForTheAdmittedResize) {
    BridgeHarness h;
    BridgeNeighbours n = h.neighbours();
    addResizeStreamAccess(n.stream);
    // The session starts as a plain one; the resize then runs with the native provider on.
    auto native = std::make_shared<std::atomic<bool>>(false);
    n.display.nativeDisplayModeEnabled = [native] { return native->load(); };
    n.display.sessionRecoveryScope = [](std::uint32_t session) {
        NativeRecoveryScope scope;
        scope.session = session;
        return scope;
    };
    std::mutex mutex;
    std::vector<NativeResizeAuthorization> seen;
    n.display.answerNativeViewportResize = [&](const Json& message, const NativeResizeAuthorization& a) {
        const std::string type = jsonString(&jsonMember(&message, "type"));
        if (type.rfind("worker.native.", 0) != 0) return NativeChangeDispatch{};
        std::lock_guard lock(mutex);
        seen.push_back(a);
        if (type != "worker.native.resize.prepare") return NativeChangeDispatch{true, {}};
        return NativeChangeDispatch{true, "{\"type\":\"worker.native.resize.reply\",\"phase\":\"" + type + "\"}"};
    };
    std::string forwarded;
    std::optional<std::string> reply;
    FakeWorkerPlan plan;
    plan.script = [&](ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start")) return;
        w.sendText(std::string("{\"type\":\"stream.stats\",\"sessionId\":\"") + kResizeSession + "\"}");
        const std::optional<std::string> request = w.readUntil("stream.resize");
        if (!request) return;
        // A type of the family that no step knows is taken without an answer.
        w.sendText("{\"type\":\"worker.native.resize.other\"}");
        w.sendText("{\"type\":\"worker.native.resize.prepare\"," + identity() + "}");
        std::optional<std::string> answer = w.readUntil("worker.native.resize.reply");
        {
            std::lock_guard lock(mutex);
            forwarded = *request;
            reply = answer;
        }
        w.readUntil("session.stop", 20000);
    };
    h.workers.setPlan(plan);
    auto bridge = h.make(n);
    bridge->start(testing::sessionStart(kResizeSession, ",\"resizeProtocol\":\"epoch-v1\",\"monitor\":\"0\""), h.client.sink());
    ASSERT_TRUE(h.client.waitForText("stream.stats"));
    *native = true;
    ASSERT_TRUE(bridge->displayCache().store(bridge->displayCache().ticket(7, {}), ready(1280, 720), steadyNanoseconds(),
                                             true, false));
    bridge->forwardControl(parseControlJson(resizeRequest()));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return reply.has_value();
    }, std::chrono::seconds(20)));
    bridge->stopSession(kResizeSession);
    h.workers.joinAll();
    std::lock_guard lock(mutex);
    EXPECT_NE(reply->find("\"phase\":\"worker.native.resize.prepare\""), std::string::npos);
    ASSERT_EQ(seen.size(), 2u);
    const NativeResizeAuthorization& a = seen[1];
    ASSERT_TRUE(a.request.has_value());
    EXPECT_EQ(*a.request, (StreamResize{kResizeSession, "r-1", kResize, "0", 1920, 1080, 60, 1}));
    const Json sent = parseControlJson(forwarded);
    EXPECT_EQ(a.deadline, static_cast<std::int64_t>(jsonNumber(&jsonMember(&sent, "workerDeadlineMs"), 0)));
    EXPECT_TRUE(a.nativeEnabled);
    EXPECT_TRUE(a.consoleActive);
    EXPECT_TRUE(a.unlocked);
    EXPECT_FALSE(a.stopping);
    ASSERT_TRUE(a.scope.has_value());
    EXPECT_EQ(a.scope->session, 7u);
    ASSERT_TRUE(a.clock);
    EXPECT_LT(a.clock(), a.deadline);
}

}  // namespace
}  // namespace host
