#include "display/topology/readiness/display_readiness.h"

#include <gtest/gtest.h>

namespace host {
namespace {

DisplayState readyDisplay(std::uint32_t width, std::uint32_t height, const char* name) {
    DisplayState ready;
    ready.installed = ready.deviceReady = ready.activeDisplay = ready.owned = 1;
    ready.width = width;
    ready.height = height;
    ready.displayDeviceName = name;
    ready.monitors.push_back(DisplayMonitor{"0", ready.displayDeviceName, 0, 0, width, height, true});
    return ready;
}

TEST(DisplayReadiness, VirtualDisplayReadyNeedsEveryCondition) {
    const DisplayState ready = readyDisplay(320, 180, "\\\\.\\DISPLAY12");
    EXPECT_TRUE(virtualDisplayReady(ready));
    struct Case {
        const char* name;
        void (*change)(DisplayState&);
    };
    const Case cases[] = {
        {"not installed", [](DisplayState& s) { s.installed = 0; }},
        {"device not ready", [](DisplayState& s) { s.deviceReady = 0; }},
        {"not active", [](DisplayState& s) { s.activeDisplay = 0; }},
        {"not owned", [](DisplayState& s) { s.owned = 0; }},
        {"recovery", [](DisplayState& s) { s.recoveryRequired = 1; }},
        {"configuration pending", [](DisplayState& s) { s.configurationPending = 1; }},
        {"reboot", [](DisplayState& s) { s.rebootRequired = 1; }},
        {"foreign device", [](DisplayState& s) { s.foreignDeviceCount = 1; }},
        {"too narrow", [](DisplayState& s) { s.width = 319; }},
        {"too low", [](DisplayState& s) { s.height = 179; }},
        {"too wide", [](DisplayState& s) { s.width = 0x20000000u; }},
        {"too tall", [](DisplayState& s) { s.height = 0x80000000u; }},
        {"not a display name", [](DisplayState& s) { s.displayDeviceName = "\\\\.\\DISPLAY"; }},
        {"other device", [](DisplayState& s) { s.displayDeviceName = "\\\\.\\DISPLAYV1"; }},
        {"no monitor", [](DisplayState& s) { s.monitors.clear(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayState state = ready;
        c.change(state);
        EXPECT_FALSE(virtualDisplayReady(state));
    }
}

TEST(DisplayReadiness, AViewportTrialNeedsTheProviderItsSwitchAndAReadyConsole) {
    const DisplayState ready = readyDisplay(1920, 1080, "\\\\.\\DISPLAY2");
    const char* allowed = R"({"provider":"libvirtualdisplay-1.6.4","enabled":true,"viewportTrialEnabled":true})";
    struct Case {
        const char* name;
        const char* config;
        bool native;
        void (*change)(DisplayState&);
        bool expected;
    };
    const Case cases[] = {
        {"allowed", allowed, true, nullptr, true},
        {"native mode off", allowed, false, nullptr, false},
        {"no trial switch", R"({"provider":"libvirtualdisplay-1.6.4","enabled":true})", true, nullptr, false},
        {"switch not a boolean", R"({"provider":"libvirtualdisplay-1.6.4","enabled":true,"viewportTrialEnabled":1})",
         true, nullptr, false},
        {"provider disabled", R"({"provider":"libvirtualdisplay-1.6.4","enabled":false,"viewportTrialEnabled":true})",
         true, nullptr, false},
        {"another provider", R"({"provider":"other","enabled":true,"viewportTrialEnabled":true})", true, nullptr, false},
        {"remote session", allowed, true, [](DisplayState& s) { s.remoteSession = 1; }, false},
        {"display not ready", allowed, true, [](DisplayState& s) { s.configurationPending = 1; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayState state = ready;
        if (c.change) c.change(state);
        EXPECT_EQ(allowsViewportTrial(state, parseControlJson(c.config), c.native), c.expected);
    }
}

TEST(DisplayReadiness, ValidDisplaySize) {
    EXPECT_TRUE(validDisplaySize(320, 180));
    EXPECT_TRUE(validDisplaySize(7680, 4320));
    EXPECT_FALSE(validDisplaySize(321, 180));
    EXPECT_FALSE(validDisplaySize(320, 178));
    EXPECT_FALSE(validDisplaySize(318, 180));
    EXPECT_FALSE(validDisplaySize(0x20000000u, 180));
    EXPECT_FALSE(validDisplaySize(65536, 65536)) << "more pixels than allowed";
}

}  // namespace
}  // namespace host
