#include "display/virtual/display_failure_codes.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(DisplayFailureCodes, OnlyTheVocabularyLeavesTheHost) {
    struct Case {
        const char* code;
        const char* reported;
    };
    const Case cases[] = {
        {"", ""},
        {"native_display_activation_pending", "native_display_change_pending"},
        {"native_display_change_pending", "native_display_change_pending"},
        {"native_topology_recovery_required", "native_topology_recovery_required"},
        {"viewport_ccd_query_failed", "viewport_ccd_query_failed"},
        {"viewport_journal_limit", "viewport_journal_limit"},
        {"driver_hash_mismatch", "driver_hash_mismatch"},
        {"host_maintenance", "host_maintenance"},
        {"mode_catalog_failed", "mode_catalog_failed"},
        {"mode_catalog_timeout", "mode_catalog_timeout"},
        {"capture_failed", "viewport_probe_failed"},
        {"Viewport_Probe_Pending", "viewport_probe_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(displayFailureCode(c.code), c.reported);
    }
    EXPECT_EQ(modeCatalogFailureCode("viewport_busy"), "viewport_busy");
    EXPECT_EQ(modeCatalogFailureCode("viewport_probe_pending"), "mode_catalog_failed");
}

DisplayState readyState() {
    DisplayState s;
    s.installed = s.deviceReady = s.activeDisplay = s.owned = s.viewportProvisioning = 1;
    s.width = 1920;
    s.height = 1080;
    s.displayDeviceName = "\\\\.\\DISPLAY2";
    s.monitors.push_back(DisplayMonitor{"0", s.displayDeviceName, 0, 0, 1920, 1080, true});
    return s;
}

TEST(DisplayFailureCodes, FirstBlockingReasonWins) {
    struct Case {
        const char* name;
        void (*change)(DisplayState&);
        bool interactive, desktop, console;
        const char* reason;
    };
    const Case cases[] = {
        {"nothing blocks", nullptr, true, true, true, ""},
        {"reboot wins over the session", [](DisplayState& s) { s.rebootRequired = 1; }, false, true, true,
         "reboot_required"},
        {"locked", nullptr, false, true, true, "no_interactive_session"},
        {"not the console", nullptr, true, true, false, "interactive_console_required"},
        {"error wins over recovery",
         [](DisplayState& s) {
             s.error = "native_display_activation_pending";
             s.recoveryRequired = 1;
         },
         true, true, true, "native_display_change_pending"},
        {"recovery", [](DisplayState& s) { s.recoveryRequired = 1; }, true, true, true, "viewport_recovery_required"},
        {"not ready", [](DisplayState& s) { s.foreignDeviceCount = 1; }, true, true, true,
         "owned_virtual_display_not_ready"},
        {"probe pending", nullptr, true, false, true, "viewport_probe_pending"},
        {"no viewport support", [](DisplayState& s) { s.viewportProvisioning = 0; }, true, true, true,
         "viewport_support_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DisplayState state = readyState();
        if (c.change) c.change(state);
        EXPECT_EQ(viewportBlockingReason(state, c.interactive, c.desktop, c.console), c.reason);
    }
}

TEST(DisplayFailureCodes, ModesField) {
    EXPECT_EQ(monitorModesJson(2560, 1440), ",\"modes\":[{\"width\":2560,\"height\":1440,\"refreshRate\":60}]");
    EXPECT_EQ(monitorModesJson(5120, 2880), ",\"modes\":[{\"width\":1920,\"height\":1080,\"refreshRate\":60}]");
    EXPECT_EQ(monitorModesJson(3840, 2162), ",\"modes\":[{\"width\":1920,\"height\":1080,\"refreshRate\":60}]");
    EXPECT_EQ(monitorModesJson(1921, 1080), "");
    EXPECT_EQ(monitorModesJson(318, 1080), "");
}

}  // namespace
}  // namespace host
