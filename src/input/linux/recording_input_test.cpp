#include "input/linux/recording_input.h"
#include "foundation/platform/build_dirs_testing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

// The virtual screen absolute mouse input maps onto is the desktop shown, which the display
// configuration's active paths make: the owned monitor alone, not the console's attached one.
TEST(RecordingInput, TheVirtualScreenIsTheDesktopShown) {
    struct Case {
        const char* options;
        InputRect screen;
    };
    const Case cases[] = {
        {"", {0, 0, 1920, 1080}},
        {"--owned-monitor", {0, 0, 1920, 1080}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        ScopedLinuxRoot machine;
        const std::string tool = "python3 '" + std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_displays.py' '" +
                                 machine.path().string() + "' " + c.options + " >/dev/null";
        ASSERT_EQ(std::system(tool.c_str()), 0);
        const InputRect screen = linuxInputAccess().virtualScreen();
        EXPECT_EQ(screen.left, c.screen.left);
        EXPECT_EQ(screen.top, c.screen.top);
        EXPECT_EQ(screen.right, c.screen.right);
        EXPECT_EQ(screen.bottom, c.screen.bottom);
    }

    // A topology change that shows the console's monitor right of the owned one widens it.
    ScopedLinuxRoot machine;
    const std::string tool = "python3 '" + std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_displays.py' '" +
                             machine.path().string() + "' --owned-monitor >/dev/null";
    ASSERT_EQ(std::system(tool.c_str()), 0);
    changeSimulatedDisplays([](SimulatedDisplays& d) {
        SimulatedCcd both = simulatedCcd(d);
        for (DisplayConfigPath& p : both.paths) {
            if (p.targetInfo.adapterId.LowPart != 0x1000) continue;
            p.flags = kPathActive;
            p.sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(both.modes.size());
            p.targetInfo.modeInfoIdx = kNoIndex;
            DisplayConfigMode mode;
            mode.infoType = kModeSource;
            mode.adapterId = p.sourceInfo.adapterId;
            mode.sourceMode.width = 1920;
            mode.sourceMode.height = 1080;
            mode.sourceMode.position = {1920, 0};
            both.modes.push_back(mode);
        }
        EXPECT_EQ(simulatedSetDisplayConfig(d, both, 0xA0), 0);
        return true;
    });
    const InputRect screen = linuxInputAccess().virtualScreen();
    EXPECT_EQ(screen.right, 3840);
    EXPECT_EQ(screen.bottom, 1080);
}

}  // namespace
}  // namespace host
