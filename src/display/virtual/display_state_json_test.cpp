#include "display/virtual/display_state_json.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(DisplayStateJson, GoldenText) {
    DisplayState s;
    s.installed = s.deviceReady = s.activeDisplay = s.owned = 1;
    s.left = -1280;
    s.width = 3200;
    s.height = 1080;
    s.displayDeviceName = "\\\\.\\DISPLAY2";
    s.monitors = {DisplayMonitor{"0", "\\\\.\\DISPLAY2", -1280, 0, 1280, 1024, false},
                  DisplayMonitor{"1", "\\\\.\\DISPLAY3", 0, 0, 1920, 1080, true}};
    EXPECT_EQ(displayStateJson(s),
              R"({"installed":true,"deviceReady":true,"activeDisplay":true,"owned":true,"foreignDeviceCount":0,)"
              R"("width":3200,"height":1080,"left":-1280,"top":0,"displayDeviceName":"\\\\.\\DISPLAY2",)"
              R"("remoteSession":false,"configurationPending":false,"rebootRequired":false,"clipboardSupported":false,)"
              R"("recoveryRequired":false,"viewportProvisioning":false,"error":"","monitorControlSupported":false,)"
              R"("displays":[{"id":"0","displayDeviceName":"\\\\.\\DISPLAY2","left":-1280,"top":0,"width":1280,)"
              R"("height":1024,"primary":false,"virtual":true},{"id":"1","displayDeviceName":"\\\\.\\DISPLAY3",)"
              R"("left":0,"top":0,"width":1920,"height":1080,"primary":true,"virtual":true}]})");
    s.error = "native_display_activation_pending";
    EXPECT_NE(displayStateJson(s).find(R"("error":"native_display_change_pending")"), std::string::npos);
    s.monitors[1].displayDeviceName = "\xff";
    EXPECT_THROW(displayStateJson(s), std::runtime_error);
}

}  // namespace
}  // namespace host
