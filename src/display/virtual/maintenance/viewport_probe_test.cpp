#include "display/virtual/maintenance/viewport_probe.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace host {
namespace {

constexpr char kReadyState[] =
    R"({"installed":true,"deviceReady":true,"activeDisplay":true,"owned":true,"foreignDeviceCount":0,)"
    R"("width":1920,"height":1080,"displayDeviceName":"\\\\.\\DISPLAY2","displays":[{"virtual":true,"id":"0",)"
    R"("displayDeviceName":"\\\\.\\DISPLAY2","width":1920,"height":1080,"primary":true}]})";

constexpr char kViewportOk[] =
    R"({"viewportProvisioningSupported":true,"minWidth":320,"minHeight":180,"maxWidth":3840,"maxHeight":2160,)"
    R"("widthAlignment":2,"heightAlignment":2,"maxRefreshRate":60})";

DisplayHelperOutput answer(const std::string& json, std::uint32_t exitCode = 0, bool timedOut = false) {
    DisplayHelperOutput run;
    run.exitCode = exitCode;
    run.timedOut = timedOut;
    run.output = parseControlJson(json);
    return run;
}

DisplayHelperOutput topologyAnswer(const char* state = kReadyState, std::uint32_t exitCode = 0, bool timedOut = false) {
    return answer(std::string(R"({"topologySupported":true,"ownedSourceCount":2,"state":)") + state + "}", exitCode,
                  timedOut);
}

// A scripted helper and clock: each run takes the next answer (or throws), each clock read the
// next time (the last one repeats).
struct FakeProbe {
    std::vector<DisplayHelperOutput> answers;
    std::string throwText;  // a run throws this instead of answering
    std::vector<std::int64_t> times{1000};
    std::vector<std::pair<std::u16string, std::uint32_t>> runs;
    std::size_t clockReads = 0;
    bool cancelled = false;
    bool native = false;

    ViewportProbeAccess access() {
        ViewportProbeAccess a;
        a.interactive = a.console = a.administrator = true;
        a.clipboardSupported = true;
        a.runHelper = [this](const std::u16string& op, std::uint32_t timeoutMs) {
            runs.emplace_back(op, timeoutMs);
            if (!throwText.empty()) throw std::runtime_error(throwText);
            if (runs.size() > answers.size()) throw std::logic_error("unexpected helper run");
            return answers[runs.size() - 1];
        };
        a.now = [this] { return times[std::min(clockReads++, times.size() - 1)]; };
        a.cancelled = [this] { return cancelled; };
        a.nativeEnabled = [this] { return native; };
        a.nativeStatus = [] {
            DisplayState s;
            s.error = "native_display_not_ready";
            s.width = 7;
            return s;
        };
        return a;
    }
};

TEST(ViewportProbe, BudgetBoundsDeadlineAndCancellation) {
    FakeProbe fake;
    EXPECT_THROW(probeViewportSupport(0, fake.access()), std::runtime_error);
    EXPECT_THROW(probeViewportSupport(10001, fake.access()), std::runtime_error);
    EXPECT_TRUE(fake.runs.empty());

    FakeProbe late;
    late.times = {1000, 1500};  // the deadline (1000 + 500) has passed at the first step
    const DisplayState timedOut = probeViewportSupport(500, late.access());
    EXPECT_EQ(timedOut.error, "viewport_probe_timeout");
    EXPECT_TRUE(late.runs.empty());

    FakeProbe cancelled;
    cancelled.cancelled = true;
    const DisplayState s = probeViewportSupport(10000, cancelled.access());
    EXPECT_EQ(s.error, "viewport_probe_failed");
    EXPECT_TRUE(cancelled.runs.empty());
}

TEST(ViewportProbe, StepsShareTheBudgetAndNoneOutlastsFiveSeconds) {
    FakeProbe fake;
    fake.answers = {topologyAnswer(), answer(kViewportOk)};
    fake.times = {0, 0, 1200, 3000, 9000};
    const DisplayState s = probeViewportSupport(10000, fake.access());
    ASSERT_EQ(fake.runs.size(), 2u);
    EXPECT_EQ(fake.runs[0], (std::pair<std::u16string, std::uint32_t>{u"topology-status", 5000}));
    EXPECT_EQ(fake.runs[1], (std::pair<std::u16string, std::uint32_t>{u"viewport-status", 5000}));
    EXPECT_TRUE(s.viewportProvisioning);
    EXPECT_TRUE(s.monitorControlSupported);
    EXPECT_TRUE(s.clipboardSupported);
    EXPECT_EQ(s.error, "");

    FakeProbe tight;
    tight.answers = {topologyAnswer(), answer(kViewportOk)};
    tight.times = {0, 0, 100, 2500, 2600};
    (void)probeViewportSupport(3000, tight.access());
    ASSERT_EQ(tight.runs.size(), 2u);
    EXPECT_EQ(tight.runs[0].second, 3000u);
    EXPECT_EQ(tight.runs[1].second, 500u);
}

TEST(ViewportProbe, Outcomes) {
    struct Case {
        const char* name;
        std::vector<DisplayHelperOutput> answers;
        std::string throwText;
        std::string error;
        bool provisioning;
        bool rebootRequired;
    };
    const std::string viewportProtocol =
        R"({"viewportProvisioningSupported":true,"minWidth":320,"minHeight":180,"viewportSizeProtocol":"runtime-verified-v1",)"
        R"("widthAlignment":2,"heightAlignment":2,"maxRefreshRate":60})";
    const std::string viewport3841 =
        R"({"viewportProvisioningSupported":true,"minWidth":320,"minHeight":180,"maxWidth":3841,"maxHeight":2160,)"
        R"("widthAlignment":2,"heightAlignment":2,"maxRefreshRate":60})";
    const Case cases[] = {
        {"protocol instead of maximum", {topologyAnswer(), answer(viewportProtocol)}, "", "", true, false},
        {"maximum 3841", {topologyAnswer(), answer(viewport3841)}, "", "viewport_support_unavailable", false, false},
        {"helper reason kept", {topologyAnswer(), answer(R"({"error":"driver_hash_mismatch"})", 1)}, "",
         "driver_hash_mismatch", false, false},
        {"foreign reason hidden", {topologyAnswer(), answer(R"({"error":"whatever"})", 1)}, "",
         "viewport_probe_failed", false, false},
        {"viewport timed out", {topologyAnswer(), answer("{}", 1460, true)}, "", "viewport_probe_timeout", false,
         false},
        {"topology failed keeps the pending flags",
         {topologyAnswer(R"({"rebootRequired":true,"installed":true})", 1)}, "", "viewport_probe_failed", false, true},
        {"topology timed out", {answer("{}", 1460, true)}, "", "viewport_probe_timeout", false, false},
        {"helper runner throws", {}, "viewport_topology_changed", "viewport_topology_changed", false, false},
        {"lying helper number", {topologyAnswer(R"({"left":1e300})")}, "", "viewport_probe_failed", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeProbe fake;
        fake.answers = c.answers;
        fake.throwText = c.throwText;
        const DisplayState s = probeViewportSupport(10000, fake.access());
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(bool(s.viewportProvisioning), c.provisioning);
        EXPECT_EQ(bool(s.rebootRequired), c.rebootRequired);
        if (c.rebootRequired) {
            EXPECT_FALSE(s.installed);
        }
    }
}

TEST(ViewportProbe, NativeAndSessionRestrictions) {
    FakeProbe native;
    native.native = true;
    ViewportProbeAccess a = native.access();
    a.console = false;
    const DisplayState n = probeViewportSupport(100, a);
    EXPECT_EQ(n.error, "native_display_not_ready");
    EXPECT_EQ(n.width, 7u);
    EXPECT_TRUE(n.clipboardSupported);

    struct Case {
        bool interactive, console, administrator;
        const char* error;
        bool remote;
    };
    const Case cases[] = {
        {false, true, true, "no_interactive_session", false},
        {true, false, true, "interactive_console_required", true},
        {true, true, false, "administrator_required", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        FakeProbe fake;
        ViewportProbeAccess access = fake.access();
        access.interactive = c.interactive;
        access.console = c.console;
        access.administrator = c.administrator;
        const DisplayState s = probeViewportSupport(100, access);
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(bool(s.remoteSession), c.remote);
        EXPECT_TRUE(fake.runs.empty());
    }
}

TEST(WorkerDisplayStatus, HelperPathAndFallbacks) {
    struct Case {
        const char* name;
        bool console;
        std::vector<DisplayHelperOutput> answers;
        bool helperThrows;
        std::size_t runs;
        std::string error;
        bool monitorControl;
        bool provisioning;
    };
    const Case cases[] = {
        {"both answers", true, {topologyAnswer(), answer(kViewportOk)}, false, 2, "", true, true},
        {"viewport refused", true, {topologyAnswer(), answer(R"({"error":"odd"})", 1)}, false, 2,
         "viewport_probe_failed", true, false},
        {"topology failed", true, {topologyAnswer(kReadyState, 1)}, false, 1, "fallback", false, false},
        {"helper missing", true, {}, true, 1, "fallback", false, false},
        {"not the console", false, {}, false, 0, "interactive_console_required", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t runs = 0;
        WorkerDisplayStatusAccess a;
        a.interactive = a.administrator = true;
        a.console = c.console;
        a.runHelper = [&](const std::u16string&, std::uint32_t timeoutMs) {
            EXPECT_EQ(timeoutMs, 5000u);
            ++runs;
            if (c.helperThrows) throw std::runtime_error("Display helper unavailable");
            if (runs > c.answers.size()) throw std::logic_error("unexpected helper run");
            return c.answers[runs - 1];
        };
        a.clipboardSupported = [] { return true; };
        a.nativeEnabled = [] { return false; };
        a.nativeStatus = [] { return DisplayState{}; };
        a.nativeViewportTrial = [](const DisplayState&, bool) { return true; };
        a.displayStatus = [&] {
            DisplayState s;
            s.error = c.error == "fallback" ? "fallback" : "";
            return s;
        };
        const DisplayState s = workerDisplayStatus(a);
        EXPECT_EQ(runs, c.runs);
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(bool(s.monitorControlSupported), c.monitorControl);
        EXPECT_EQ(bool(s.viewportProvisioning), c.provisioning);
        EXPECT_TRUE(s.clipboardSupported);
    }
}

TEST(WorkerDisplayStatus, NativeOutsideThePrivilegedConsoleOffersNoControl) {
    WorkerDisplayStatusAccess a;
    a.interactive = a.console = true;
    a.administrator = false;
    a.runHelper = [](const std::u16string&, std::uint32_t) -> DisplayHelperOutput { throw std::logic_error("ran"); };
    a.clipboardSupported = [] { return false; };
    a.nativeEnabled = [] { return true; };
    a.nativeStatus = [] {
        DisplayState s;
        s.monitorControlSupported = 1;
        return s;
    };
    bool privileged = true;
    a.nativeViewportTrial = [&](const DisplayState&, bool p) {
        privileged = p;
        return true;
    };
    a.displayStatus = [] { return DisplayState{}; };
    const DisplayState s = workerDisplayStatus(a);
    EXPECT_FALSE(privileged);
    EXPECT_EQ(s.error, "administrator_required");
    EXPECT_FALSE(s.viewportProvisioning);
    EXPECT_FALSE(s.monitorControlSupported);
}

}  // namespace
}  // namespace host
