// The worker's single-monitor resize without the native provider, on the simulated machine: the
// display helper beside the program changes the owned monitor through its viewport operation.
#include <gtest/gtest.h>

#include "display/virtual/linux/owned_display_device_testing.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "foundation/time/clocks.h"
#include "host/worker/display/worker_native_access.h"

namespace host {
namespace {

constexpr const char* kHelperSession = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// The owned device with its monitor "0" (\\.\DISPLAY2) at 1920 x 1080 right of a 2560 x 1440
// console display and its monitor "1" detached, in alice's console session.
void writeHelperWorld(const ScopedLinuxRoot& root) {
    installOwnedDisplayDevice(root);
    // Every monitor has the device identity the desktop's monitor list reads.
    root.writeFile("machine/displays.json",
                   R"({"monitors":[{"name":"\\\\.\\DISPLAY1","left":0,"top":0,"width":2560,"height":1440,"primary":true,)"
                   R"("deviceId":"SIMULATED\\DISPLAY_ADAPTER","deviceKey":"\\Registry\\Video\\{1}\\0000"},)"
                   R"({"name":"\\\\.\\DISPLAY2","left":2560,"top":0,"width":1920,"height":1080,"hostMonitor":"0",)"
                   R"("connector":1,"adapterPath":"\\\\?\\ROOT#ZORVANEVIRTUALDISPLAY#0000",)"
                   R"("deviceId":"ROOT\\ZORVANEVIRTUALDISPLAY","deviceKey":"\\Registry\\Video\\{2}\\0000"},)"
                   R"({"name":"\\\\.\\DISPLAY3","left":4480,"top":0,"width":1920,"height":1080,"hostMonitor":"1",)"
                   R"("connector":2,"detached":true,"adapterPath":"\\\\?\\ROOT#ZORVANEVIRTUALDISPLAY#0000",)"
                   R"("deviceId":"ROOT\\ZORVANEVIRTUALDISPLAY","deviceKey":"\\Registry\\Video\\{2}\\0001"}]})");
}

class WorkerHelperResize : public LinuxRootTest {};

TEST_F(WorkerHelperResize, TheDisplayHelperResizesTheOwnedMonitor) {
    writeHelperWorld(root);
    InteractiveWorkerState state;
    installWorkerDisplayHooks(state);
    ASSERT_TRUE(state.applyViewport) << "without the native provider the helper changes the monitor";
    const Json description = parseControlJson(
        std::string("{\"type\":\"session.start\",\"sessionId\":\"") + kHelperSession +
        "\",\"mode\":\"stream\",\"width\":1920,\"height\":1080,\"fps\":30,\"monitor\":\"0\","
        "\"resizeProtocol\":\"epoch-v1\",\"displayDeviceName\":\"\\\\\\\\.\\\\DISPLAY2\"}");
    struct Case {
        const char* name;
        std::uint32_t width, height, epoch;
        bool ok;
        const char* reason;
        std::uint32_t shownWidth, shownHeight;
    } cases[] = {
        {"not a newer epoch", 1280, 720, 0, false, "unsupported_display_mode", 1920, 1080},
        {"1280 x 720", 1280, 720, 1, true, "", 1280, 720},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StreamResize resize{kHelperSession, "q1", "r1", "0", c.width, c.height, 30, c.epoch};
        StreamResizeBudget budget;
        budget.clock = [] { return steadyMilliseconds(); };
        budget.cancelled = [] { return false; };
        budget.deadlineMs = steadyMilliseconds() + 120000;
        const WorkerViewportResult result = state.applyViewport(description, resize, "0", budget, {});
        EXPECT_EQ(result.ok, c.ok) << result.reason << " " << serializeJson(&result.details) << " display error: " << result.display.error
                                    << " provisioning " << int(result.display.viewportProvisioning);
        EXPECT_EQ(result.reason, c.reason);
        bool shown = false;
        for (const SimulatedMonitor& m : simulatedGdiMonitors(readSimulatedDisplays())) {
            if (m.hostMonitor != "0") continue;
            shown = true;
            EXPECT_EQ(m.width, static_cast<std::int32_t>(c.shownWidth));
            EXPECT_EQ(m.height, static_cast<std::int32_t>(c.shownHeight));
        }
        EXPECT_TRUE(shown);
        if (c.ok) {
            EXPECT_EQ(jsonMember(&result.stream, "width"), Json(1280.0));
            EXPECT_EQ(jsonString(&jsonMember(&result.stream, "resizeId")), "r1");
        }
    }
}

}  // namespace
}  // namespace host
