#include "display/virtual/exchange/owned_monitor_waits.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/text/text.h"

namespace host {
namespace {

using Clock = std::chrono::steady_clock;
using Rect = capture::PixelRect;

// A test clock that only the waits' sleeps move.
struct TestTime {
    Clock::time_point now{};
    int sleeps = 0;
    std::function<void(std::chrono::milliseconds)> sleep() {
        return [this](std::chrono::milliseconds d) {
            now += d;
            ++sleeps;
        };
    }
    std::function<Clock::time_point()> clock() {
        return [this] { return now; };
    }
};

TEST(SettledOwnedOutput, AnswersTheFirstRectangleTwoReadingsInARowAgreeOn) {
    const Rect a{1920, 0, 3840, 1080}, b{1920, 0, 3200, 720};
    struct Case {
        const char* name;
        std::vector<std::optional<Rect>> readings;
        std::optional<Rect> settled;
        int sleeps;
    };
    const Case cases[] = {
        {"A, A", {a, a}, a, 1},
        {"A, B, B", {a, b, b}, b, 2},
        {"A, none, A, A", {a, std::nullopt, a, a}, a, 3},
        {"never the same", {a, b, a, b, a, b, a, b, a, b, a}, std::nullopt, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestTime time;
        std::size_t next = 0;
        const auto probe = [&]() -> std::optional<Rect> {
            return next < c.readings.size() ? c.readings[next++] : std::nullopt;
        };
        const std::atomic<bool> stop{false};
        const std::optional<Rect> r = settledOwnedOutput(probe, time.sleep(), time.clock(),
                                                         Clock::time_point{} + std::chrono::milliseconds(1000), stop,
                                                         std::chrono::milliseconds(100));
        EXPECT_EQ(r, c.settled);
        EXPECT_EQ(time.sleeps, c.sleeps);
        if (c.settled) {
            EXPECT_EQ(next, c.readings.size()) << "settles on the last reading";
        }
    }
}

TEST(SettledOwnedOutput, StopsAtOnceWhenAskedTo) {
    TestTime time;
    int probes = 0;
    const std::atomic<bool> stop{true};
    EXPECT_EQ(settledOwnedOutput([&]() -> std::optional<Rect> { ++probes; return Rect{0, 0, 8, 8}; }, time.sleep(),
                                 time.clock(), Clock::time_point{} + std::chrono::seconds(8), stop,
                                 std::chrono::milliseconds(100)),
              std::nullopt);
    EXPECT_EQ(probes, 0);
}

// The owned monitor "0" alone on the desktop beside a console monitor, as the worker sees it
// once the topology is in place.
struct World {
    DisplayState state;
    std::vector<CaptureMonitor> desktop;
    std::uint64_t clock = 0;
    int statusReads = 0;
    int readyAfter = 0;  // status reads before the state is ready
    bool walkFails = false;
    bool clipboard = true;
    World() {
        state.installed = state.deviceReady = state.activeDisplay = state.owned = 1;
        state.width = 1920;
        state.height = 1080;
        state.displayDeviceName = "\\\\.\\DISPLAY3";
        state.monitors = {DisplayMonitor{"0", "\\\\.\\DISPLAY3", 0, 0, 1920, 1080, true}};
        desktop = {CaptureMonitor{u"\\\\.\\DISPLAY3", u"ID3|key3", {0, 0, 1920, 1080}, true},
                   CaptureMonitor{u"\\\\.\\DISPLAY1", u"GPU|k1", {-1280, 0, 0, 1024}, false}};
    }
    SelectedTopologyAccess access() {
        SelectedTopologyAccess a;
        a.status = [this] {
            ++statusReads;
            return statusReads > readyAfter ? state : DisplayState{};
        };
        a.monitors = [this]() -> std::optional<std::vector<CaptureMonitor>> {
            if (walkFails) return std::nullopt;
            return desktop;
        };
        a.clipboardWindow = [this] { return clipboard; };
        a.now = [this] { return clock; };
        a.sleep = [this](std::uint32_t ms) { clock += ms; };
        return a;
    }
};

Json startRequest(const char* monitor) {
    Json request = parseControlJson(R"({"type":"session.start","sessionId":"s1"})");
    if (monitor) setJsonString(request, "monitor", monitor);
    return request;
}

TEST(SelectedMonitorTopology, WaitsForTheOwnedMonitorAndWritesTheCaptureMembers) {
    World w;
    w.readyAfter = 3;
    w.clipboard = true;
    Json request = startRequest(nullptr);
    const std::optional<DisplayState> state = waitForSelectedMonitorTopology(request, 1920, 1080, w.access());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(w.statusReads, 4);
    EXPECT_EQ(w.clock, 45u);
    EXPECT_EQ(state->clipboardSupported, 1);
    EXPECT_EQ(jsonString(&jsonMember(&request, "monitor")), "0");
    EXPECT_EQ(jsonString(&jsonMember(&request, "displayDeviceName")), "\\\\.\\DISPLAY3");
    EXPECT_EQ(std::get<double>(jsonMember(&request, "captureWidth")), 1920.0);
    const Json& displays = jsonMember(&request, "captureDisplays");
    ASSERT_TRUE(displays.isArray());
    ASSERT_EQ(std::get<JsonArray>(displays).size(), 1u);
    EXPECT_EQ(jsonString(&jsonMember(&std::get<JsonArray>(displays)[0], "identity")), "ID3|key3");
}

TEST(SelectedMonitorTopology, GivesUpAfterItsBudgetWithTheRequestUnchanged) {
    struct Case {
        const char* name;
        const char* monitor;
        std::function<void(World&)> change;
        std::uint32_t width;
    };
    const Case cases[] = {
        {"monitor 1 asked for", "1", [](World&) {}, 1920},
        {"another size", "0", [](World&) {}, 1280},
        {"not primary", "0", [](World& w) { w.state.monitors[0].primary = false; }, 1920},
        {"remote session", "0", [](World& w) { w.state.remoteSession = 1; }, 1920},
        {"the monitor walk fails", "0", [](World& w) { w.walkFails = true; }, 1920},
        {"the desktop shows it elsewhere", "0", [](World& w) { w.desktop[0].rect = {0, 0, 1920, 1200}; }, 1920},
        {"two displays called 0", "0",
         [](World& w) { w.state.monitors.push_back(DisplayMonitor{"0", "\\\\.\\DISPLAY4", 1920, 0, 1920, 1080, false}); },
         1920},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        c.change(w);
        Json request = startRequest(c.monitor);
        const Json before = request;
        EXPECT_FALSE(waitForSelectedMonitorTopology(request, c.width, 1080, w.access()).has_value());
        EXPECT_EQ(serializeJson(&request), serializeJson(&before));
        EXPECT_GE(w.clock, 2500u);
        EXPECT_LT(w.clock, 2500u + 15u);
    }
}

// The owned monitors "0" and "1" of a display v2 count change, shown side by side.
struct OwnedWorld : World {
    std::vector<NativeDisplayTarget> targets;
    OwnedWorld() {
        state.width = 3840;
        state.monitors = {DisplayMonitor{"0", "\\\\.\\DISPLAY3", 0, 0, 1920, 1080, true},
                          DisplayMonitor{"1", "\\\\.\\DISPLAY4", 1920, 0, 1280, 720, false}};
        desktop = {CaptureMonitor{u"\\\\.\\DISPLAY3", u"ID3|key3", {0, 0, 1920, 1080}, true},
                   CaptureMonitor{u"\\\\.\\DISPLAY4", u"ID4|key4", {1920, 0, 3200, 720}, false}};
        targets = {NativeDisplayTarget{"0", 0x2000, 0, 0, 1920, 1080}, NativeDisplayTarget{"1", 0x2000, 0, 1, 1280, 720}};
    }
};

TEST(OwnedMonitorTopology, AnswersTheStateOnceTheDesktopShowsEveryTarget) {
    OwnedWorld w;
    w.readyAfter = 2;
    const std::optional<DisplayState> state = waitForOwnedMonitorTopology(w.targets, w.access());
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(*state, w.state);
    EXPECT_EQ(w.statusReads, 3);
    EXPECT_EQ(w.clock, 100u) << "two pauses of 50 ms";
}

TEST(OwnedMonitorTopology, GivesUpAfterItsBudgetUnlessEveryCheckHolds) {
    struct Case {
        const char* name;
        std::function<void(OwnedWorld&)> change;
    };
    const Case cases[] = {
        {"a target of another size", [](OwnedWorld& w) { w.targets[1].width = 1920; }},
        {"monitor 1 primary", [](OwnedWorld& w) { w.state.monitors[1].primary = true; }},
        {"only monitor 0 in the state", [](OwnedWorld& w) { w.state.monitors.pop_back(); }},
        {"a foreign display device", [](OwnedWorld& w) { w.state.foreignDeviceCount = 1; }},
        {"a configuration pending", [](OwnedWorld& w) { w.state.configurationPending = 1; }},
        {"recovery required", [](OwnedWorld& w) { w.state.recoveryRequired = 1; }},
        {"not owned", [](OwnedWorld& w) { w.state.owned = 0; }},
        {"a height under 180", [](OwnedWorld& w) { w.state.height = 179; }},
        {"a device name of another kind", [](OwnedWorld& w) { w.state.displayDeviceName = "DISPLAY3"; }},
        {"the monitor walk fails", [](OwnedWorld& w) { w.walkFails = true; }},
        {"65 monitors on the desktop",
         [](OwnedWorld& w) {
             for (int i = 0; i < 63; ++i)
                 w.desktop.push_back(CaptureMonitor{u"\\\\.\\DISPLAY9" + toWide(std::to_string(i)), u"", {-100 - i, 0, -99 - i, 1}, false});
         }},
        {"the desktop shows monitor 1 elsewhere", [](OwnedWorld& w) { w.desktop[1].rect = {1920, 0, 3200, 1080}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OwnedWorld w;
        c.change(w);
        EXPECT_FALSE(waitForOwnedMonitorTopology(w.targets, w.access()).has_value());
        EXPECT_GE(w.clock, 2500u);
        EXPECT_LT(w.clock, 2500u + 50u);
    }
}

TEST(OwnedMonitorTopology, SixtyFourDesktopMonitorsAreStillAWalk) {
    OwnedWorld w;
    for (int i = 0; i < 62; ++i)
        w.desktop.push_back(CaptureMonitor{u"\\\\.\\DISPLAY9" + toWide(std::to_string(i)), u"", {-100 - i, 0, -99 - i, 1}, false});
    EXPECT_TRUE(waitForOwnedMonitorTopology(w.targets, w.access()).has_value());
}

}  // namespace
}  // namespace host
