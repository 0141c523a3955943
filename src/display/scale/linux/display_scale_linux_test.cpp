/*
 * Runs the store and the bare access table against a simulated machine on disk, so that scale
 * changes and the state file go through the real Linux code. The fixture builds the machine, then
 * gives its first source a step range and its first target a monitor path. The tests follow a
 * change and its return, try targets and steps that must be refused, and vary who may write the
 * state file or its folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "display/scale/display_scale_access.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/json.h"

namespace host {
namespace {

// The simulated machine's one monitor, \\.\DISPLAY1, given steps -2..3 and a monitor path.
class DisplayScaleLinuxTest : public LinuxRootTest {
protected:
    // The tool must run first, since changeSimulatedDisplays edits the world it wrote. A failed
    // ASSERT here keeps the test body from running.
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
    // Reads the world again on each call, so it checks what was stored and not what the store
    // believes.
    std::int32_t currentStep() const { return readSimulatedDisplays().sources.at(0).dpi.current; }
};

TEST_F(DisplayScaleLinuxTest, ScaleChangesTheWorldAndComesBack) {
    DisplayScaleStore store(nativeDisplayScaleAccess());
    // The name is in lower case on purpose: GDI names are matched without regard to ASCII case.
    EXPECT_EQ(store.selectDisplayFromMessage(parseControlJson(
                  R"({"displayScaleProtocol":"display-scale-v1","displayDeviceName":"\\\\.\\display1"})")),
              (DisplayScaleResult{true, 150, 225, 0}));
    // 300 % is clamped to the maximum step 3, which is index 5 of the table, 225 %.
    EXPECT_EQ(store.requestScale(300), (DisplayScaleResult{true, 225, 225, 0}));
    EXPECT_EQ(currentStep(), 3);
    const auto statePath = displayScaleStatePath();
    EXPECT_TRUE(std::filesystem::exists(statePath));
    EXPECT_TRUE(store.restorePrevious());
    EXPECT_EQ(currentStep(), 0);
    // Restoring removes the last saved line, and the file goes with it.
    EXPECT_FALSE(std::filesystem::exists(statePath));
}

TEST_F(DisplayScaleLinuxTest, MonitorsWithoutAPathOrOutsideTheStepsAreRefused) {
    const DisplayScaleAccess access = nativeDisplayScaleAccess();
    const auto target = access.findTarget(u"\\\\.\\DISPLAY1");
    ASSERT_TRUE(target.has_value());
    // Called on the table itself, because the store would clamp the step before it got this far.
    EXPECT_FALSE(access.writeScale(*target, 4));
    EXPECT_EQ(currentStep(), 0);
    EXPECT_EQ(access.findTarget(u"\\\\.\\DISPLAY9"), std::nullopt);
    changeSimulatedDisplays([](SimulatedDisplays& world) {
        world.targets.at(0).monitorPath.clear();
        return true;
    });
    EXPECT_EQ(access.findTarget(u"\\\\.\\DISPLAY1"), std::nullopt);
}

// display-scale.state is the user's own file: one that someone else could have written is not read.
TEST_F(DisplayScaleLinuxTest, StateFileOthersCouldWriteIsNotRead) {
    namespace fs = std::filesystem;
    DisplayScaleStore store(nativeDisplayScaleAccess());
    // Saves one line without changing a scale, so each row below expects either that one entry or
    // none.
    ASSERT_TRUE(store.savePrevious({u"\\\\?\\DISPLAY#SIM0001#1&1&0&UID0", -1}));
    const fs::path file = displayScaleStatePath();
    const fs::path folder = file.parent_path();
    struct Case {
        const char* name;
        fs::path path;
        fs::perms added;
        bool read;
    };
    const Case cases[] = {
        {"the user's own file", file, fs::perms::none, true},
        {"a file its group may write", file, fs::perms::group_write, false},
        {"a file anyone may write", file, fs::perms::others_write, false},
        {"a folder anyone may write", folder, fs::perms::others_write, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::perms before = fs::status(c.path).permissions();
        // Adds one bit to the existing permissions, so a refusal can be traced to that bit alone;
        // they are put back after the read so that the next row starts clean.
        fs::permissions(c.path, c.added, fs::perm_options::add);
        EXPECT_EQ(store.savedScales().size(), c.read ? 1u : 0u);
        fs::permissions(c.path, before, fs::perm_options::replace);
    }
    // Giving a file to another user needs root privileges, so the test has to run with them. The
    // group stays as it is, and 4321 is then neither the process user nor root.
    ASSERT_EQ(::chown(file.c_str(), 4321, static_cast<gid_t>(-1)), 0);
    EXPECT_TRUE(store.savedScales().empty()) << "another user's file";
}

}  // namespace
}  // namespace host
