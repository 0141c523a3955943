#include "host/worker/display/worker_stream_resize.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "display/virtual/display_state_json.h"
#include "foundation/time/clocks.h"
#include "host/worker/worker_dispatch.h"
#include "pipe/pipe_testing.h"

namespace host {
namespace {

constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kResize = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
const std::string kSentinel = "{\"type\":\"test.end\"}";

Json sessionStart() {
    return parseControlJson(std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kSession +
                            "\",\"mode\":\"stream\",\"resizeProtocol\":\"epoch-v1\",\"monitor\":\"0\",\"width\":1280,"
                            "\"height\":720,\"fps\":60,\"displayDeviceName\":\"\\\\\\\\.\\\\DISPLAY2\"}");
}

Json resize(std::int64_t deadlineMs, int width = 1920) {
    return parseControlJson(std::string("{\"type\":\"stream.resize\",\"sessionId\":\"") + kSession +
                            "\",\"requestId\":\"r-2\",\"resizeId\":\"" + kResize + "\",\"epoch\":1,\"monitor\":\"0\"," +
                            "\"width\":" + std::to_string(width) + ",\"height\":1080,\"fps\":60,\"workerDeadlineMs\":" +
                            std::to_string(deadlineMs) + "}");
}

DisplayState readyDisplay(std::uint32_t width, std::uint32_t height) {
    DisplayState d;
    d.installed = d.deviceReady = d.activeDisplay = d.owned = 1;
    d.foreignDeviceCount = 0;
    d.width = width;
    d.height = height;
    d.displayDeviceName = "\\\\.\\DISPLAY2";
    d.monitors.push_back(DisplayMonitor{"0", "\\\\.\\DISPLAY2", 0, 0, width, height, true});
    return d;
}

// A worker whose answers go over a real pipe to the test, with an agent that records what it is
// told and a viewport change that does what the case says.
struct Rig {
    PipeHandle service;
    InteractiveWorkerState state;
    std::vector<std::string> events;  // "end", "start <width>x<height> <resizeId>"

    Rig() {
        std::tie(service, state.pipe) = testing::makePipePair();
        state.io = platformPipeIoAccess();
        state.streamSessionId = kSession;
        state.currentStart = sessionStart();
        state.currentMonitor = "0";
        state.agentControl = [this](const Json& start) {
            events.push_back("start " + std::to_string(int(jsonNumber(&jsonMember(&start, "width"), 0))) + "x" +
                             std::to_string(int(jsonNumber(&jsonMember(&start, "height"), 0))) + " " +
                             jsonString(&jsonMember(&start, "resizeId")));
        };
        state.endStream = [this](bool) { events.push_back("end"); };
        state.consoleReady = [] { return true; };
        state.displayStatus = [] { return readyDisplay(1280, 720); };
    }
    ~Rig() {
        platformPipeIoAccess().cancelAndClose(service);
        platformPipeIoAccess().cancelAndClose(state.pipe);
    }
    // The texts the worker wrote, up to a sentinel written after the step under test.
    std::vector<std::string> sent() {
        writeWorkerText(state, kSentinel);
        std::vector<std::string> out;
        std::atomic<bool> stop{false};
        bool isText = false;
        std::vector<std::uint8_t> payload;
        while (readPipeMessage(service, isText, payload, stop, 10000, nullptr, nullptr)) {
            const std::string text(payload.begin(), payload.end());
            if (text == kSentinel) return out;
            out.push_back(text);
        }
        ADD_FAILURE() << "the sentinel never arrived";
        return out;
    }
};

std::string typeOf(const std::string& text) {
    const Json message = parseControlJson(text);
    return jsonString(&jsonMember(&message, "type"));
}

TEST(WorkerResizeHandler, TheResultThenTheRestartOrTheFailure) {
    struct Case {
        const char* name;
        bool hook;
        bool ok;
        std::vector<std::string> events;
        std::vector<std::string> types;
        const char* failureReason;
    };
    const Case cases[] = {
        {"applied", true, true, {"end", std::string("start 1920x1080 ") + kResize}, {"worker.resize.result"}, ""},
        {"rolled back", true, false, {"end"}, {"worker.resize.result", "stream.resize.failed"}, "display_change_failed"},
        // Without a way to change the monitor the request is refused before anything changed.
        {"no viewport change", false, false, {"end"}, {"worker.resize.result", "stream.resize.failed"},
         "unsupported_display_mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        std::string monitorSeen;
        if (c.hook) {
            rig.state.applyViewport = [&](const Json& description, const StreamResize& r, const std::string& monitor,
                                          const StreamResizeBudget& budget, std::function<bool(const Json&)> handle) {
                monitorSeen = monitor;
                EXPECT_FALSE(budget.spent());
                EXPECT_TRUE(handle(parseControlJson("{\"type\":\"stream.bitrate\",\"bitrate\":4000000}")));
                WorkerViewportResult result;
                result.ok = c.ok;
                result.reason = c.ok ? "" : "display_change_failed";
                result.display = readyDisplay(c.ok ? r.width : 1280, c.ok ? r.height : 720);
                if (c.ok) {
                    result.stream = description;
                    setJsonString(result.stream, "requestId", r.requestId);
                    setJsonString(result.stream, "resizeId", r.resizeId);
                    setJsonNumber(result.stream, "epoch", r.epoch);
                    setJsonNumber(result.stream, "width", r.width);
                    setJsonNumber(result.stream, "height", r.height);
                } else {
                    result.nativeStage = 5;
                    result.nativeReason = 31;
                    result.restored = true;
                    result.details = parseControlJson("{\"rollbackAttempted\":true,\"rollbackSucceeded\":true}");
                }
                return result;
            };
        }
        ASSERT_EQ(dispatchWorkerMessage(rig.state, resize(steadyMilliseconds() + 60000)),
                  WorkerDispatchOutcome::continueLoop);
        EXPECT_EQ(rig.events, c.events);
        const std::vector<std::string> sent = rig.sent();
        std::vector<std::string> types;
        for (const std::string& text : sent) types.push_back(typeOf(text));
        EXPECT_EQ(types, c.types);
        ASSERT_FALSE(sent.empty());
        const Json result = parseControlJson(sent[0]);
        EXPECT_EQ(jsonMember(&result, "ok"), Json(c.ok));
        EXPECT_EQ(jsonString(&jsonMember(&result, "resizeId")), kResize);
        EXPECT_EQ(jsonMember(&result, "desktopAvailable"), Json(true));
        if (c.hook) {
            EXPECT_EQ(monitorSeen, "0");
        }
        if (c.ok) {
            // The worker holds what is on screen now: the next request is checked against it.
            EXPECT_EQ(jsonNumber(&jsonMember(&rig.state.currentStart, "width"), 0), 1920);
            EXPECT_EQ(jsonString(&jsonMember(&rig.state.currentStart, "resizeId")), kResize);
            // The control that arrived during the change waits for the restarted stream.
            ASSERT_EQ(rig.state.inbox.size(), 1u);
        } else {
            const Json failed = parseControlJson(sent[1]);
            EXPECT_EQ(jsonString(&jsonMember(&failed, "reason")), c.failureReason);
            EXPECT_EQ(jsonMember(&failed, "rollbackSucceeded"), Json(c.hook));
            EXPECT_EQ(jsonNumber(&jsonMember(&rig.state.currentStart, "width"), 0), 1280);
        }
    }
}

// A console profile that records what it is asked and answers as the case says.
class FakeProfile final : public NativeStreamProfileWorker {
public:
    bool allows = true;
    bool settles = true;
    std::uint32_t stage = 0;
    std::vector<std::string> calls;
    std::function<void()> onComplete;
    bool begin(const Json&, const std::string&, bool) override { return false; }
    bool finish() override { return true; }
    bool recover(const Json&) override { return false; }
    const std::string& reason() const override { return reason_; }
    std::uint32_t win32Error() const override { return 0; }
    bool allowsResize(const StreamResize& r) override {
        calls.push_back("allows " + r.resizeId);
        return allows;
    }
    bool completeViewport(const StreamResize&, bool changeMayHaveApplied) override {
        calls.push_back(changeMayHaveApplied ? "complete applied" : "complete unapplied");
        if (onComplete) onComplete();
        return settles;
    }
    std::uint32_t profileStage() const override { return settles ? 0 : stage; }

private:
    std::string reason_ = "native_stream_profile_recovery_required";
};

TEST(WorkerResizeHandler, AConsoleProfileRecordsTheResizeFirstAndSettlesItAfter) {
    struct Case {
        const char* name;
        bool allows;
        bool changeOk;
        bool driverChangePossible;
        bool settles;
        std::vector<std::string> calls;
        std::vector<std::string> types;
        const char* failureReason;
        double nativeStage;
        double profileStage;
    };
    const std::string allows = std::string("allows ") + kResize;
    const Case cases[] = {
        {"refused before anything changed", false, true, true, true, {allows}, {"stream.resize.failed"},
         "unsupported_display_mode", 0, 0},
        {"applied and settled", true, true, true, true, {allows, "complete applied"}, {"worker.resize.result"}, "", 0,
         0},
        {"applied but not settled", true, true, true, false, {allows, "complete applied"},
         {"worker.resize.result", "stream.resize.failed"}, "viewport_recovery_required", 9, 6},
        {"failed before the driver", true, false, false, false, {allows, "complete unapplied"},
         {"worker.resize.result", "stream.resize.failed"}, "display_change_failed", 2, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto profile = std::make_unique<FakeProfile>();
        FakeProfile* fake = profile.get();
        fake->allows = c.allows;
        fake->settles = c.settles;
        fake->stage = 6;
        // A report of an unchanged resize waits for the service within this resize's budget.
        fake->onComplete = [&] { EXPECT_TRUE(rig.state.profileResize.has_value()); };
        rig.state.profileWorker = std::move(profile);
        int changes = 0;
        rig.state.applyViewport = [&](const Json& description, const StreamResize& r, const std::string&,
                                      const StreamResizeBudget&, std::function<bool(const Json&)>) {
            ++changes;
            WorkerViewportResult result;
            result.ok = c.changeOk;
            result.reason = c.changeOk ? "" : "display_change_failed";
            result.nativeStage = c.changeOk ? 0 : 2;
            result.display = readyDisplay(r.width, r.height);
            result.details = JsonObject{{"driverChangePossible", Json(c.driverChangePossible)}};
            result.stream = description;
            setJsonString(result.stream, "resizeId", r.resizeId);
            setJsonNumber(result.stream, "width", r.width);
            setJsonNumber(result.stream, "height", r.height);
            return result;
        };
        ASSERT_EQ(dispatchWorkerMessage(rig.state, resize(steadyMilliseconds() + 60000)),
                  WorkerDispatchOutcome::continueLoop);
        EXPECT_EQ(fake->calls, c.calls);
        EXPECT_EQ(changes, c.allows ? 1 : 0);
        EXPECT_FALSE(rig.state.profileResize.has_value());
        const std::vector<std::string> sent = rig.sent();
        std::vector<std::string> types;
        for (const std::string& text : sent) types.push_back(typeOf(text));
        EXPECT_EQ(types, c.types);
        ASSERT_FALSE(sent.empty());
        const Json first = parseControlJson(sent[0]);
        if (!c.allows) {
            EXPECT_EQ(jsonString(&jsonMember(&first, "reason")), c.failureReason);
            EXPECT_EQ(jsonMember(&first, "unchanged"), Json(true));
            EXPECT_TRUE(rig.events.empty()) << "the stream goes on untouched";
            continue;
        }
        EXPECT_EQ(jsonNumber(&jsonMember(&first, "profileStage"), -1), c.profileStage);
        EXPECT_EQ(jsonNumber(&jsonMember(&first, "nativeStage"), -1), c.nativeStage);
        if (types.size() > 1) {
            EXPECT_EQ(jsonMember(&first, "ok"), Json(false));
            const Json failed = parseControlJson(sent[1]);
            EXPECT_EQ(jsonString(&jsonMember(&failed, "reason")), c.failureReason);
        }
    }
}

TEST(WorkerResizeHandler, MalformedOrLateRequestsEndTheWorkerUnanswered) {
    for (const Json& message : {resize(steadyMilliseconds() + 60000, 321), resize(0), resize(steadyMilliseconds() + 3600000)}) {
        SCOPED_TRACE(serializeJson(&message));
        Rig rig;
        EXPECT_THROW(dispatchWorkerMessage(rig.state, message), std::runtime_error);
        EXPECT_TRUE(rig.events.empty());
        EXPECT_TRUE(rig.sent().empty());
    }
}

TEST(WorkerResizeHandler, WhatArrivesDuringTheChange) {
    struct Case {
        const char* name;
        std::string message;
        bool consumed;
        bool stops;
        std::size_t queued;
    };
    const Case cases[] = {
        {"stream control kept", "{\"type\":\"stream.bitrate\",\"bitrate\":1}", true, false, 1},
        {"input reset served at once", "{\"type\":\"input.reset\"}", true, false, 0},
        {"clipboard packet served", "{\"type\":\"clip.packet\",\"sessionId\":\"x\",\"payload\":{}}", true, false, 0},
        {"another session's stop ends the wait too", "{\"type\":\"session.stop\",\"sessionId\":\"other\"}", false, true, 0},
        {"input is no inbox type", "{\"type\":\"input\",\"event\":\"key\"}", false, false, 0},
        {"unknown type", "{\"type\":\"worker.probe\"}", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        EXPECT_EQ(nativeChangeWaitFilter(rig.state, parseControlJson(c.message)), c.consumed);
        EXPECT_EQ(rig.state.stopFlag.load(), c.stops);
        EXPECT_EQ(rig.state.inbox.size(), c.queued);
    }
}

TEST(WorkerResizeHandler, TheInboxMergesLosslessAndHoldsAtMost256) {
    Rig rig;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(offerToWorkerInbox(rig.state, parseControlJson("{\"type\":\"stream.lossless\",\"n\":" +
                                                                   std::to_string(i) + "}")));
    ASSERT_EQ(rig.state.inbox.size(), 1u);
    EXPECT_EQ(jsonNumber(&jsonMember(&rig.state.inbox.front(), "n"), -1), 2);
    for (std::size_t i = 1; i < kWorkerInboxLimit; ++i)
        ASSERT_TRUE(offerToWorkerInbox(rig.state, parseControlJson("{\"type\":\"ping\"}")));
    EXPECT_FALSE(offerToWorkerInbox(rig.state, parseControlJson("{\"type\":\"ping\"}")));
    EXPECT_EQ(rig.state.inbox.size(), kWorkerInboxLimit);
}


// "worker.initial.prepare" of a session that starts at the client's viewport.
Json initialPrepare(const std::string& viewport, std::int64_t deadlineMs) {
    return parseControlJson(std::string("{\"type\":\"worker.initial.prepare\",\"sourceCommand\":{\"type\":\"session.start\","
                                        "\"mode\":\"stream\",\"sessionId\":\"") +
                            kSession + "\",\"resizeProtocol\":\"epoch-v1\",\"epoch\":0,\"monitor\":\"0\",\"width\":1280,"
                                       "\"height\":720,\"fps\":60" +
                            viewport + "},\"workerDeadlineMs\":" + std::to_string(deadlineMs) + "}");
}

TEST(WorkerInitialViewport, ThePreparationIsAnsweredAndItsCommandKept) {
    const std::string viewport = std::string(",\"initialViewport\":{\"protocol\":\"epoch-v1\",\"sessionId\":\"") + kSession +
                                 "\",\"requestId\":\"q1\",\"resizeId\":\"" + kResize +
                                 "\",\"monitor\":\"0\",\"width\":1920,\"height\":1080,\"fps\":60,\"epoch\":1}";
    // Members in the order the worker's writer keeps them.
    const std::string command =
        std::string("{\"prepared\":true,\"sessionId\":\"") + kSession + "\",\"type\":\"session.start\"}";
    const std::string identity =
        std::string("\"sessionId\":\"") + kSession + "\",\"requestId\":\"q1\",\"resizeId\":\"" + kResize + "\",\"epoch\":1";
    struct Case {
        const char* name;
        std::string viewport;
        std::function<void(InteractiveWorkerState&)> arrange;
        bool hook;
        bool ok;
        WorkerDispatchOutcome outcome;
        std::vector<std::string> sent;
    };
    const Case cases[] = {
        {"applied", viewport, {}, true, true, WorkerDispatchOutcome::continueLoop,
         {"{\"type\":\"worker.initial.result\"," + identity +
          ",\"ok\":true,\"nativeStage\":0,\"nativeError\":0,\"nativeReason\":0,\"unchanged\":false,\"restored\":false,"
          "\"desktopAvailable\":true,\"display\":" +
          displayStateJson(readyDisplay(1920, 1080)) + ",\"command\":" + command + "}"}},
        // A failure reports its reasons and flags, and the worker ends.
        {"rolled back", viewport, {}, true, false, WorkerDispatchOutcome::shutdown,
         {"{\"type\":\"worker.initial.result\"," + identity +
          ",\"ok\":false,\"nativeStage\":4,\"nativeError\":31,\"nativeReason\":12,\"unchanged\":false,\"restored\":true,"
          "\"desktopAvailable\":true,\"display\":" +
          displayStateJson(readyDisplay(1280, 720)) + ",\"command\":null}"}},
        {"no initial viewport", "", {}, true, true, WorkerDispatchOutcome::shutdown, {}},
        {"no native display", viewport, {}, false, true, WorkerDispatchOutcome::shutdown, {}},
        {"already prepared", viewport, [](InteractiveWorkerState& s) { s.prepared = true; }, true, true,
         WorkerDispatchOutcome::shutdown, {}},
        {"a session already streams", viewport, [](InteractiveWorkerState& s) { s.streamSessionId = "other"; }, true, true,
         WorkerDispatchOutcome::shutdown, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.state.streamSessionId.clear();
        rig.state.currentStart = Json();
        if (c.arrange) c.arrange(rig.state);
        std::vector<std::string> controls;
        rig.state.agentControl = [&controls](const Json& message) { controls.push_back(serializeJson(&message)); };
        int calls = 0;
        if (c.hook) {
            rig.state.applyInitialViewport = [&](const Json& description, const StreamResize& r,
                                                 const StreamResizeBudget& budget, std::function<bool(const Json&)> handle) {
                ++calls;
                EXPECT_EQ(r.width, 1920u);
                EXPECT_TRUE(jsonHasMember(description, "initialViewport"));
                EXPECT_FALSE(budget.spent());
                // Meanwhile an input reset is served and a control waits.
                EXPECT_TRUE(handle(parseControlJson("{\"type\":\"input.reset\"}")));
                EXPECT_TRUE(handle(parseControlJson("{\"type\":\"stream.bitrate\",\"bitrate\":4000000}")));
                WorkerViewportResult result;
                result.ok = c.ok;
                result.display = readyDisplay(c.ok ? 1920 : 1280, c.ok ? 1080 : 720);
                if (c.ok) {
                    result.reason.clear();
                    result.stream = parseControlJson(command);
                } else {
                    result.reason = "display_change_failed";
                    result.nativeStage = 4;
                    result.nativeError = 31;
                    result.nativeReason = 12;
                    result.restored = true;
                }
                return result;
            };
        }
        EXPECT_EQ(dispatchWorkerMessage(rig.state, initialPrepare(c.viewport, steadyMilliseconds() + 60000)), c.outcome);
        EXPECT_EQ(rig.sent(), c.sent);
        EXPECT_EQ(rig.state.preparedCommand.has_value(), c.outcome == WorkerDispatchOutcome::continueLoop);
        if (c.sent.empty()) {
            EXPECT_EQ(calls, 0);
            continue;
        }
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(controls, std::vector<std::string>{"{\"type\":\"input.reset\"}"});
        EXPECT_EQ(rig.state.inbox.size(), 1u);
        EXPECT_EQ(rig.state.commandSessionId, kSession);
    }
}

TEST(WorkerInitialViewport, OnlyThePreparedSessionsStopEndsTheWait) {
    struct Case {
        const char* name;
        std::string message;
        bool consumed;
        bool stopped;
    };
    const Case cases[] = {
        {"the prepared session's stop", std::string("{\"type\":\"session.stop\",\"sessionId\":\"") + kSession + "\"}",
         false, true},
        {"the prepared session's end", std::string("{\"type\":\"session.ended\",\"sessionId\":\"") + kSession + "\"}",
         false, true},
        // Not a control the inbox keeps either: the waiting preparation gives up.
        {"another session's stop", "{\"type\":\"session.stop\",\"sessionId\":\"other\"}", false, false},
        {"a control for after the start", "{\"type\":\"display.scale\",\"scale\":150}", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InteractiveWorkerState state;
        state.commandSessionId = kSession;
        EXPECT_EQ(preparationWaitFilter(state, parseControlJson(c.message)), c.consumed);
        EXPECT_EQ(state.stopFlag.load(), c.stopped);
    }
}

}  // namespace
}  // namespace host
