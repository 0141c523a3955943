// Two processes on one simulated machine: one changes the topology through applyNativeTopology,
// the other then finds the new monitors in the capture's monitor list (the world's GDI view).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "display/topology/topology_access.h"
#include "display/topology/topology_apply.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "media/selection/monitor_list.h"

namespace host {
namespace {

NativeDisplayTarget owned(std::uint32_t n, std::uint32_t width, std::uint32_t height) {
    return NativeDisplayTarget{std::to_string(n), 0x2000, 0, n, width, height};
}

std::string rectText(const capture::PixelRect& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

TEST(TopologyWorld, AnotherProcessCapturesTheAppliedMonitors) {
    ScopedLinuxRoot machine;
    // The machine command's world: the QEMU console's monitor and the virtual display's two
    // targets, not shown.
    const std::string tool =
        "python3 -c \"import sys, json; sys.path.insert(0, '" + std::string(ZORVANE_SOURCE_DIR) +
        "/tools'); import simulated_displays as s; "
        "s.write_displays(sys.argv[1], s.with_virtual_display(s.with_qemu_console("
        "s.default_displays())))\" '" + machine.path().string() + "'";
    ASSERT_EQ(std::system(tool.c_str()), 0);
    ASSERT_EQ(listCaptureMonitors().size(), 1u);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const NativeDisplayTarget targets[] = {owned(0, 1920, 1080), owned(1, 1280, 720)};
        const NativeTopologyResult r =
            applyNativeTopology(targets, platformNativeTopologyAccess([] { return true; }), 5000, {}, nullptr, {}, {});
        _exit(r.ok ? 0 : 1 + static_cast<int>(r.reason.size() % 100));
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const std::vector<CaptureMonitor> monitors = listCaptureMonitors();
    ASSERT_EQ(monitors.size(), 3u);
    EXPECT_EQ(rectText(monitors[0].rect), "0,0,1920,1080");
    EXPECT_TRUE(monitors[0].primary);
    EXPECT_EQ(monitors[1].name, u"\\\\.\\DISPLAY2");
    EXPECT_EQ(rectText(monitors[1].rect), "1920,0,3840,1080");
    EXPECT_EQ(monitors[2].name, u"\\\\.\\DISPLAY3");
    EXPECT_EQ(rectText(monitors[2].rect), "3840,0,5120,720");
    EXPECT_FALSE(monitors[2].identity.empty());
}

}  // namespace
}  // namespace host
