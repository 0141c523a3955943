#include "display/virtual/worker/stream_resize.h"

#include <gtest/gtest.h>

#include <functional>

#include "display/virtual/worker/native_change_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;

// The helper route: the display helper resizes owned monitor "0" beside a foreign monitor and
// answers with the outcome it is scripted to give.
struct HelperWorld : testing::NativeChangeWorld {
    std::int32_t foreignX = -1920;
    std::int32_t foreignShiftOnApply = 0;
    std::int64_t applyTakesMs = 0;
    int applyCalls = 0;
    std::uint32_t askedWidth = 0, askedHeight = 0;
    std::function<void(Json&)> editOutput;

    HelperWorld() { layout(1280, 720); }

    void layout(std::uint32_t width, std::uint32_t height) {
        all = CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, width, height).foreign(1, foreignX, 0, 1920, 1080).data;
    }

    StreamResizeAccess access() {
        StreamResizeAccess a;
        a.displayState = [this](std::uint32_t) {
            DisplayState d = displayState();
            d.viewportProvisioning = 1;
            return d;
        };
        a.monitors = [this] { return monitors(); };
        a.consoleReady = [] { return true; };
        a.administrator = [] { return true; };
        a.applyViewport = [this](const std::u16string&, int width, int height, std::uint32_t) {
            ++applyCalls;
            askedWidth = static_cast<std::uint32_t>(width);
            askedHeight = static_cast<std::uint32_t>(height);
            steady += applyTakesMs;
            foreignX += foreignShiftOnApply;
            layout(askedWidth, askedHeight);
            DisplayHelperOutput out;
            out.exitCode = 0;
            out.output = JsonObject{{"viewportApplied", true},         {"configurationPending", false},
                                    {"recoveryRequired", false},       {"width", width},
                                    {"height", height},                {"refreshRate", 60},
                                    {"targetMonitorId", "0"},          {"targetDisplayDeviceName", "\\\\.\\DISPLAY1"}};
            if (editOutput) editOutput(out.output);
            return out;
        };
        return a;
    }
};

Json sessionStart() {
    return parseControlJson(
        R"({"type":"session.start","mode":"stream","sessionId":"s1","resizeProtocol":"epoch-v1","epoch":0,"monitor":"0","displayDeviceName":"\\\\.\\DISPLAY1","width":1280,"height":720,"fps":60})");
}

StreamResize resizeTo(std::uint32_t width, std::uint32_t height, std::uint32_t epoch = 1) {
    return StreamResize{"s1", "r1", "z1", "0", width, height, 60, epoch};
}

TEST(WorkerStreamResize, TheHelperRouteChecksTheRequestTheOutcomeAndTheDesktop) {
    struct Case {
        const char* name;
        std::function<void(HelperWorld&, Json&)> setup;
        StreamResize resize;
        bool ok;
        const char* reason;
        int applyCalls;
        const char* error;
    };
    const Case cases[] = {
        {"resized", {}, resizeTo(1920, 1080), true, "", 1, ""},
        {"same epoch as the session", [](HelperWorld&, Json& d) { setJsonNumber(d, "epoch", 1); }, resizeTo(1920, 1080),
         false, "unsupported_display_mode", 0, ""},
        {"another monitor", {}, StreamResize{"s1", "r1", "z1", "1", 1920, 1080, 60, 1}, false,
         "unsupported_display_mode", 0, ""},
        {"device name of another monitor",
         [](HelperWorld&, Json& d) { setJsonString(d, "displayDeviceName", "\\\\.\\DISPLAY2"); }, resizeTo(1920, 1080),
         false, "monitor_not_available", 0, ""},
        {"helper answers 59 Hz",
         [](HelperWorld& w, Json&) { w.editOutput = [](Json& o) { setJsonNumber(o, "refreshRate", 59); }; },
         resizeTo(1920, 1080), false, "display_change_failed", 1, ""},
        {"helper names another target",
         [](HelperWorld& w, Json&) { w.editOutput = [](Json& o) { setJsonString(o, "targetMonitorId", "1"); }; },
         resizeTo(1920, 1080), false, "monitor_not_available", 1, ""},
        {"foreign monitor moved, geometry not verified",
         [](HelperWorld& w, Json&) { w.foreignShiftOnApply = -100; }, resizeTo(1920, 1080), false,
         "display_change_failed", 1, ""},
        {"foreign monitor moved, geometry verified",
         [](HelperWorld& w, Json&) {
             w.foreignShiftOnApply = -100;
             w.editOutput = [](Json& o) { std::get<JsonObject>(o)["foreignGeometryVerified"] = true; };
         },
         resizeTo(1920, 1080), true, "", 1, ""},
        // The state read after the application finds the budget spent; so does the failure path's.
        {"deadline passes during the application", [](HelperWorld& w, Json&) { w.applyTakesMs = 25000; },
         resizeTo(1920, 1080), false, "display_change_failed", 1, "viewport_probe_timeout"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HelperWorld w;
        Json description = sessionStart();
        if (c.setup) c.setup(w, description);
        const WorkerViewportResult r = applyWorkerStreamResize(description, c.resize, "0", w.access(), w.budget());
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(w.applyCalls, c.applyCalls);
        EXPECT_EQ(r.display.error, c.error);
        EXPECT_EQ(r.nativeStage, 0u);
        if (c.ok) {
            EXPECT_EQ(jsonNumber(&jsonMember(&r.stream, "width"), 0), 1920);
            EXPECT_EQ(jsonNumber(&jsonMember(&r.stream, "epoch"), 0), 1);
            EXPECT_EQ(jsonString(&jsonMember(&r.stream, "resizeId")), "z1");
        }
        if (c.error[0] != '\0') {
            EXPECT_FALSE(r.display.activeDisplay);
            EXPECT_FALSE(r.display.viewportProvisioning);
        }
    }
}

TEST(WorkerStreamResize, EncoderLimitsKeepTheStreamSizeWhileTheMonitorTakesTheRequest) {
    HelperWorld w;
    Json description = sessionStart();
    setJsonString(description, "viewportEncoderLimitsProtocol", "separate-v1");
    setJsonNumber(description, "width", 1920);
    setJsonNumber(description, "height", 1080);
    const WorkerViewportResult r = applyWorkerStreamResize(description, resizeTo(2560, 1440), "0", w.access(), w.budget());
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(w.askedWidth, 2560u);
    EXPECT_EQ(w.askedHeight, 1440u);
    EXPECT_EQ(jsonNumber(&jsonMember(&r.stream, "width"), 0), 1920);
    EXPECT_EQ(jsonNumber(&jsonMember(&r.stream, "height"), 0), 1080);
    EXPECT_EQ(jsonNumber(&jsonMember(&r.stream, "captureWidth"), 0), 2560);

    // Malformed limits fail the resize before anything is asked of the display.
    HelperWorld odd;
    setJsonNumber(description, "width", 1921);
    const WorkerViewportResult bad = applyWorkerStreamResize(description, resizeTo(2560, 1440), "0", odd.access(), odd.budget());
    EXPECT_EQ(bad.reason, "resize_failed");
    EXPECT_EQ(odd.applyCalls, 0);
}

}  // namespace
}  // namespace host
