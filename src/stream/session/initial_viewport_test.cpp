#include "stream/session/initial_viewport.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "display/virtual/native/native_display_state.h"
#include "display/virtual/worker/native_viewport_testing.h"

namespace host {
namespace {

using testing::ViewportWorld;

// The broker's start of a session at 1280x720 whose client shows 1920x1080; `viewport` is the
// "initialViewport" member's text.
Json initialViewportSessionStart(const std::string& viewport =
                      R"({"protocol":"epoch-v1","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","requestId":"r-1","resizeId":"1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d","monitor":"0","width":1920,"height":1080,"fps":60,"epoch":1})") {
    std::string text = R"({"type":"session.start","mode":"stream","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","resizeProtocol":"epoch-v1","epoch":0,"monitor":"0","width":1280,"height":720,"fps":60)";
    if (!viewport.empty()) text += ",\"initialViewport\":" + viewport;
    return parseControlJson(text + "}");
}

const StreamResize kViewport{"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b", "r-1", "1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d", "0", 1920, 1080, 60, 1};

// How often a successful initial viewport reads the display state.
int displayReadsOfAnAppliedViewport() {
    ViewportWorld w;
    NativeWorkerViewportAccess access = w.access(kViewport);
    int reads = 0;
    access.displayState = [&reads, read = access.displayState](std::uint32_t ms) {
        ++reads;
        return read(ms);
    };
    const WorkerViewportResult r = applyInitialViewport(initialViewportSessionStart(), access, w.budget());
    EXPECT_TRUE(r.ok) << r.reason;
    return reads;
}

TEST(InitialViewport, TheOwnedMonitorIsLaidOutAtTheClientsSizeBeforeTheFirstFrame) {
    struct Case {
        const char* name;
        Json start;
        std::function<void(ViewportWorld&, NativeWorkerViewportAccess&)> setup;
        bool ok;
        const char* reason;
        std::uint32_t stage;
        bool unchanged;
        std::vector<std::string> trace;  // the service's requests
        std::uint32_t widthAfter;
    };
    const Case cases[] = {
        {"applied", initialViewportSessionStart(), {}, true, "", 0, false, {"prepare key baseline", "commit key"}, 1920},
        {"no initial viewport", initialViewportSessionStart(""), {}, false, "unsupported_display_mode", 1, true, {}, 1280},
        {"a malformed initial viewport",
         initialViewportSessionStart(
             R"({"protocol":"epoch-v1","sessionId":"7a2b3c4d-5e6f-4a70-8b81-9c0d1e2f3a4b","requestId":"r-1","resizeId":"1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d","monitor":"0","width":1920,"height":1080,"fps":60,"epoch":1,"extra":1})"),
         {}, false, "resize_failed", 1, true, {}, 1280},
        {"not at the console", initialViewportSessionStart(),
         [](ViewportWorld&, NativeWorkerViewportAccess& a) { a.consoleReady = [] { return false; }; }, false,
         "unsupported_display_mode", 1, true, {}, 1280},
        {"two owned monitors shown", initialViewportSessionStart(),
         [](ViewportWorld& w, NativeWorkerViewportAccess&) {
             w.all = testing::CcdBuilder{}
                         .active(testing::kVirtualAdapter, 0, 0, 0, 0, 1280, 720)
                         .active(testing::kVirtualAdapter, 1, 1, 1280, 0, 1280, 720)
                         .data;
             w.outputs = {{1280, 720}, {1280, 720}};
         },
         false, "monitor_not_available", 1, true, {}, 1280},
        // The native change's own failure is reported as it is.
        {"prepare refused", initialViewportSessionStart(),
         [](ViewportWorld& w, NativeWorkerViewportAccess&) { w.script["prepare"] = "refuse"; }, false,
         "display_change_failed", 3, false, {"prepare key baseline"}, 1280},
        // The change stays committed; the last display read, the check after it, does not show
        // the viewport.
        {"the display shows another height afterwards", initialViewportSessionStart(),
         [](ViewportWorld&, NativeWorkerViewportAccess& a) {
             a.displayState = [reads = std::make_shared<int>(0), last = displayReadsOfAnAppliedViewport(),
                               read = a.displayState](std::uint32_t ms) {
                 DisplayState d = read(ms);
                 if (++*reads == last && !d.monitors.empty()) d.monitors[0].height -= 2;
                 return d;
             };
         },
         false, "resize_failed", 9, false, {"prepare key baseline", "commit key"}, 1920},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewportWorld w;
        NativeWorkerViewportAccess access = w.access(kViewport);
        if (c.setup) c.setup(w, access);
        const WorkerViewportResult r = applyInitialViewport(c.start, access, w.budget());
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.nativeStage, c.stage);
        EXPECT_EQ(r.unchanged, c.unchanged);
        EXPECT_EQ(w.trace, c.trace);
        EXPECT_EQ(w.ownedWidth(), c.widthAfter);
        if (!c.ok) {
            EXPECT_FALSE(r.display.viewportProvisioning && c.stage == 9);
            continue;
        }
        // The stream keeps the session's encoder size and captures the owned monitor at the
        // client's.
        EXPECT_FALSE(jsonHasMember(r.stream, "initialViewport"));
        EXPECT_EQ(jsonNumber(&jsonMember(&r.stream, "width"), 0), 1280);
        EXPECT_EQ(jsonNumber(&jsonMember(&r.stream, "height"), 0), 720);
        EXPECT_EQ(jsonNumber(&jsonMember(&r.stream, "captureWidth"), 0), 1920);
        EXPECT_EQ(jsonNumber(&jsonMember(&r.stream, "epoch"), 0), 1);
        EXPECT_EQ(jsonString(&jsonMember(&r.stream, "requestId")), "r-1");
        EXPECT_TRUE(checkInitialViewportReply(c.start, r.stream, r.display, kViewport));
    }
}

// The service's check of the worker's command, against a command the worker's change gave.
TEST(InitialViewport, TheServiceAcceptsOnlyTheCommandOfTheRequestedViewport) {
    ViewportWorld w;
    const Json start = initialViewportSessionStart();
    const WorkerViewportResult applied = applyInitialViewport(start, w.access(kViewport), w.budget());
    ASSERT_TRUE(applied.ok) << applied.reason;
    const Json good = applied.stream;
    const DisplayState shown = applied.display;
    struct Case {
        const char* name;
        std::function<void(Json& command, DisplayState& display, StreamResize& request)> change;
        bool accepted;
    };
    const Case cases[] = {
        {"as the worker wrote it", {}, true},
        {"a member the session start lacks", [](Json& c, DisplayState&, StreamResize&) { setJsonNumber(c, "extra", 1); },
         false},
        {"the initial viewport kept",
         [&](Json& c, DisplayState&, StreamResize&) { std::get<JsonObject>(c)["initialViewport"] = Json(true); }, false},
        {"another request id", [](Json& c, DisplayState&, StreamResize&) { setJsonString(c, "requestId", "r-2"); }, false},
        {"the encoder size changed", [](Json& c, DisplayState&, StreamResize&) { setJsonNumber(c, "width", 1920); },
         false},
        {"a capture area off the monitor", [](Json& c, DisplayState&, StreamResize&) { setJsonNumber(c, "captureLeft", 2); },
         false},
        {"another device", [](Json& c, DisplayState&, StreamResize&) { setJsonString(c, "displayDeviceName", "\\\\.\\DISPLAY7"); },
         false},
        {"no capture displays",
         [](Json& c, DisplayState&, StreamResize&) { std::get<JsonObject>(c).erase("captureDisplays"); }, false},
        {"a capture display of another size",
         [](Json& c, DisplayState&, StreamResize&) {
             Json& first = std::get<JsonArray>(std::get<JsonObject>(c)["captureDisplays"])[0];
             setJsonNumber(first, "right", 1918);
         },
         false},
        {"a display of another size",
         [](Json&, DisplayState& d, StreamResize&) { d.monitors[0].height = 1078; }, false},
        {"a request of another size", [](Json&, DisplayState&, StreamResize& r) { r.height = 1078; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json command = good;
        DisplayState display = shown;
        StreamResize request = kViewport;
        if (c.change) c.change(command, display, request);
        EXPECT_EQ(checkInitialViewportReply(start, command, display, request), c.accepted);
    }
}


// A failed initial viewport is remembered only when the display is as the session found it.
TEST(InitialViewport, AFailureIsRememberedOnlyWhenItLeftTheDisplayAsItWas) {
    testing::NativeChangeWorld world;
    const Json start = parseControlJson(world.stateText());
    const std::string signature = nativeDisplayStateSignature(start);
    const auto result = [](const std::string& members) {
        return parseControlJson(R"({"type":"worker.initial.result","ok":false)" + members + "}");
    };
    const auto stateWith = [&world](const std::function<void(testing::NativeChangeWorld&)>& change) {
        testing::NativeChangeWorld w = world;
        change(w);
        return parseControlJson(w.stateText());
    };
    const Json renewed = stateWith([](testing::NativeChangeWorld& w) { ++w.generation; });
    struct Case {
        const char* name;
        Json message;
        Json current;
        std::uint32_t session;
        std::optional<std::pair<std::uint32_t, std::uint32_t>> remembered;  // stage and reason
    };
    const Case cases[] = {
        {"unchanged", result(R"(,"unchanged":true,"nativeStage":2,"nativeReason":26)"), start, 7, {{2, 26}}},
        {"unchanged at stage 3", result(R"(,"unchanged":true,"nativeStage":3,"nativeReason":26)"), start, 7, {}},
        {"unchanged, but the display changed since", result(R"(,"unchanged":true,"nativeStage":1)"), renewed, 7, {}},
        // A restore renews the state; the same outputs are the same display.
        {"restored", result(R"(,"restored":true,"nativeStage":9,"nativeReason":255)"), renewed, 7, {{9, 255}}},
        {"restored to other outputs", result(R"(,"restored":true,"nativeStage":4)"),
         stateWith([](testing::NativeChangeWorld& w) {
             ++w.generation;
             w.outputs[0].first = 1600;
         }),
         7, {}},
        {"a reason beyond the viewport's", result(R"(,"unchanged":true,"nativeStage":1,"nativeReason":40)"), start, 7, {}},
        {"neither unchanged nor restored", result(R"(,"nativeStage":1)"), start, 7, {}},
        {"a change pending", result(R"(,"unchanged":true,"nativeStage":1)"),
         stateWith([](testing::NativeChangeWorld& w) { w.pending = true; }), 7, {}},
        {"no console session", result(R"(,"unchanged":true,"nativeStage":1)"), start, 0, {}},
        {"a success", parseControlJson(R"({"type":"worker.initial.result","ok":true,"unchanged":true,"nativeStage":0})"),
         start, 7, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<NativeMaintenanceRecord> record =
            parseWorkerInitialResult(c.message, c.session, signature, c.current, start);
        ASSERT_EQ(record.has_value(), c.remembered.has_value());
        if (!record) continue;
        EXPECT_EQ(record->windowsSessionId, c.session);
        EXPECT_EQ(record->stateSignature, nativeDisplayStateSignature(c.current));
        EXPECT_EQ(record->nativeStage, c.remembered->first);
        EXPECT_EQ(record->nativeReason, c.remembered->second);
    }
}

}  // namespace
}  // namespace host
