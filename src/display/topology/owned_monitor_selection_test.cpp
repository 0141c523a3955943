#include "display/topology/owned_monitor_selection.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace host {
namespace {

// Two owned monitors side by side, as the desktop lists them.
struct Desktop {
    DisplayState state;
    std::vector<CaptureMonitor> present;
    Desktop() {
        state.installed = state.deviceReady = state.activeDisplay = state.owned = 1;
        state.width = 1920;
        state.height = 1080;
        state.displayDeviceName = "\\\\.\\DISPLAY3";
        state.monitors = {DisplayMonitor{"0", "\\\\.\\DISPLAY3", 0, 0, 1920, 1080, true},
                          DisplayMonitor{"1", "\\\\.\\DISPLAY4", 1920, 0, 1280, 1080, false}};
        present = {CaptureMonitor{u"\\\\.\\DISPLAY3", u"ID3|key3", {0, 0, 1920, 1080}, true},
                   CaptureMonitor{u"\\\\.\\DISPLAY4", u"ID4|key4", {1920, 0, 3200, 1080}, false}};
    }
};

TEST(OwnedMonitorSelection, SelectsTheOwnedMonitorsWithTheirIdentities) {
    const Desktop d;
    struct Case {
        std::string selection;
        capture::PixelRect area;
        std::vector<std::u16string> identities;
    };
    const Case cases[] = {
        {"", {0, 0, 1920, 1080}, {u"ID3|key3"}},
        {"0", {0, 0, 1920, 1080}, {u"ID3|key3"}},
        {"1", {1920, 0, 3200, 1080}, {u"ID4|key4"}},
        {"all", {0, 0, 3200, 1080}, {u"ID3|key3", u"ID4|key4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.selection);
        const CaptureSelection s = selectOwnedMonitors(d.state, c.selection, d.present);
        EXPECT_EQ(s.area, c.area);
        ASSERT_EQ(s.monitors.size(), c.identities.size());
        for (std::size_t i = 0; i < s.monitors.size(); ++i) {
            EXPECT_EQ(s.monitors[i].identity, c.identities[i]);
            EXPECT_FALSE(s.monitors[i].primary);
        }
    }
}

TEST(OwnedMonitorSelection, RefusesWhatCannotBeCaptured) {
    struct Case {
        const char* name;
        std::string selection;
        std::function<void(Desktop&)> change;
        const char* error;
    };
    const Case cases[] = {
        {"not ready", "0", [](Desktop& d) { d.state.foreignDeviceCount = 1; }, "Owned virtual displays are required"},
        {"three displays", "0",
         [](Desktop& d) { d.state.monitors.push_back(DisplayMonitor{"1", "\\\\.\\DISPLAY5", 3200, 0, 640, 480, false}); },
         "Owned virtual displays are required"},
        {"unknown selection", "2", [](Desktop&) {}, "Unsupported virtual monitor selection"},
        {"unknown id", "0", [](Desktop& d) { d.state.monitors[1].id = "7"; }, "Unknown owned virtual monitor"},
        {"zero width", "1", [](Desktop& d) { d.state.monitors[1].width = 0; }, "Invalid owned virtual monitor geometry"},
        {"edge beyond 32 bits", "1", [](Desktop& d) { d.state.monitors[1].left = 2147483000; },
         "Invalid owned virtual monitor geometry"},
        {"all with one display", "all", [](Desktop& d) { d.state.monitors.pop_back(); },
         "Both owned virtual monitors are required for all selection"},
        // No present monitor has its name and rectangle: no identity.
        {"monitor moved on the desktop", "1", [](Desktop& d) { d.present[1].rect = {1920, 0, 3000, 1080}; },
         "Invalid owned virtual monitor geometry"},
        {"console monitor inside the area", "0",
         [](Desktop& d) { d.present.push_back(CaptureMonitor{u"\\\\.\\DISPLAY1", u"GPU|k", {100, 100, 900, 700}, false}); },
         "A console or unselected monitor intersects the capture area"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop d;
        c.change(d);
        try {
            selectOwnedMonitors(d.state, c.selection, d.present);
            ADD_FAILURE() << "selected";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

TEST(OwnedMonitorSelection, ApplyWritesTheCaptureMembers) {
    const Desktop d;
    Json one = parseControlJson(R"({"type":"session.start","monitor":"1","captureDisplays":"old"})");
    applyCaptureSelection(one, d.state, d.present);
    EXPECT_EQ(serializeJson(&one),
              R"({"captureDisplays":[{"bottom":1080,"identity":"ID4|key4","left":1920,"name":"\\\\.\\DISPLAY4",)"
              R"("right":3200,"top":0}],"captureHeight":1080,"captureLeft":1920,"captureTop":0,"captureWidth":1280,)"
              R"("displayDeviceName":"\\\\.\\DISPLAY4","monitor":"1","type":"session.start"})");
    Json all = parseControlJson(R"({"monitor":"all"})");
    applyCaptureSelection(all, d.state, d.present);
    EXPECT_EQ(jsonString(&jsonMember(&all, "displayDeviceName")), "");
    EXPECT_EQ(std::get<JsonArray>(jsonMember(&all, "captureDisplays")).size(), 2u);
    EXPECT_EQ(jsonNumber(&jsonMember(&all, "captureWidth"), 0), 3200);
}

}  // namespace
}  // namespace host
