#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "display/scale/display_scale_access.h"
#include "foundation/platform/linux/simulated_displays.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/json.h"

namespace host {
namespace {

// The simulated machine's one monitor, \\.\DISPLAY1, given steps -2..3 and a monitor path.
class DisplayScaleLinuxTest : public LinuxRootTest {
protected:
    void SetUp() override {
        const std::string tool = "python3 '" + std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_displays.py' '" +
                                 root.path().string() + "' >/dev/null";
        ASSERT_EQ(std::system(tool.c_str()), 0);
        changeSimulatedDisplays([](SimulatedDisplays& world) {
            world.sources.at(0).dpi = {-2, 0, 3};
            world.targets.at(0).monitorPath = "\\\\?\\DISPLAY#SIM0001#1&1&0&UID0";
            return true;
        });
    }
    std::int32_t currentStep() const { return readSimulatedDisplays().sources.at(0).dpi.current; }
};

TEST_F(DisplayScaleLinuxTest, ScaleChangesTheWorldAndComesBack) {
    DisplayScaleStore store(nativeDisplayScaleAccess());
    EXPECT_EQ(store.selectDisplayFromMessage(parseControlJson(
                  R"({"displayScaleProtocol":"display-scale-v1","displayDeviceName":"\\\\.\\display1"})")),
              (DisplayScaleResult{true, 150, 225, 0}));
    EXPECT_EQ(store.requestScale(300), (DisplayScaleResult{true, 225, 225, 0}));
    EXPECT_EQ(currentStep(), 3);
    const auto statePath = displayScaleStatePath();
    EXPECT_TRUE(std::filesystem::exists(statePath));
    EXPECT_TRUE(store.restorePrevious());
    EXPECT_EQ(currentStep(), 0);
    EXPECT_FALSE(std::filesystem::exists(statePath));
}

TEST_F(DisplayScaleLinuxTest, MonitorsWithoutAPathOrOutsideTheStepsAreRefused) {
    const DisplayScaleAccess access = nativeDisplayScaleAccess();
    const auto target = access.findTarget(u"\\\\.\\DISPLAY1");
    ASSERT_TRUE(target.has_value());
    EXPECT_FALSE(access.writeScale(*target, 4));
    EXPECT_EQ(currentStep(), 0);
    EXPECT_EQ(access.findTarget(u"\\\\.\\DISPLAY9"), std::nullopt);
    changeSimulatedDisplays([](SimulatedDisplays& world) {
        world.targets.at(0).monitorPath.clear();
        return true;
    });
    EXPECT_EQ(access.findTarget(u"\\\\.\\DISPLAY1"), std::nullopt);
}

}  // namespace
}  // namespace host
