// ZorvaneHost --service on a simulated machine with the host's virtual display driver and the
// native provider configured: the service binds the driver, leases its outputs, keeps the lease
// alive, and gives everything back when the control manager stops it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "display/virtual/native/native_display_state.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/machine/machine_file.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/time/wait_testing.h"
#include "host/service/linux/service_e2e_testing.h"
#include "servicecontrol/service_control.h"

namespace host {
namespace {

using testing::eventually;

// The published state, null while there is none or it is being replaced.
Json publishedState(const std::filesystem::path& root) {
    std::ifstream in(root / "ProgramData/Zorvane/Host/native-display-state.json", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    try {
        return parseControlJson(text.str());
    } catch (const std::exception&) {
        return Json();
    }
}

const JsonArray& leases(const Json& driver) {
    static const JsonArray none;
    const Json& member = jsonMember(&driver, "leases");
    return member.isArray() ? std::get<JsonArray>(member) : none;
}

class NativeDisplayServiceE2e : public LinuxRootTest {};

TEST_F(NativeDisplayServiceE2e, TheServiceLeasesTwoOutputsRenewsThemAndGivesThemBackOnStop) {
    const std::string tool = std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_machine.py";
    const ProgramRun laid = runProgram("/usr/bin/python3", {tool, root.path().string(), "--programs", ZORVANE_BIN_DIR,
                                                            "--replace", "--qemu-console", "--virtual-display"});
    ASSERT_EQ(laid.exitCode, 0) << laid.err;
    // The tool configures one monitor; an administrator asks for both.
    root.writeFile("ProgramData/Zorvane/Host/native-display.json",
                   R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0000","monitors":2})"
                   "\n");

    testing::ServiceProcess service({"--service"});
    Json state;
    ASSERT_TRUE(eventually([&] {
        state = publishedState(root.path());
        return jsonMember(&state, "leaseActive") == Json(true);
    }, std::chrono::seconds(30))) << serializeJson(&state);
    const std::vector<NativeDisplayTarget> targets = parseNativeDisplayTargets(state);
    ASSERT_EQ(targets.size(), 2u) << serializeJson(&state);

    // Each leased output is one of the virtual adapter's targets, with its monitor id.
    const std::vector<SimulatedMonitor> world = simulatedTargetEntries(readSimulatedDisplays());
    for (const NativeDisplayTarget& target : targets) {
        SCOPED_TRACE(target.id);
        bool shown = false;
        for (std::size_t i = 0; i < world.size(); ++i) {
            const DisplayConfigLuid adapter = simulatedMonitorAdapter(world[i], i);
            shown = shown || (adapter.LowPart == target.adapterLow && adapter.HighPart == target.adapterHigh &&
                              simulatedMonitorTarget(world[i], i) == target.target &&
                              world[i].hostMonitor == target.id);
        }
        EXPECT_TRUE(shown);
    }
    Json driver = readMachineJson("virtual-display-driver.json");
    ASSERT_EQ(leases(driver).size(), 1u);
    const Json& outputs = jsonMember(&leases(driver)[0], "outputs");
    ASSERT_TRUE(outputs.isArray());
    std::set<double> driverTargets;
    for (const Json& output : std::get<JsonArray>(outputs)) driverTargets.insert(jsonNumber(&jsonMember(&output, "target"), -1));
    EXPECT_EQ(driverTargets, (std::set<double>{0, 1}));

    // The lease outlives its first expiry only through the service's renewals.
    const double firstExpiry = jsonNumber(&jsonMember(&leases(driver)[0], "expiresAt"), 0);
    const std::string leaseId = jsonString(&jsonMember(&leases(driver)[0], "id"));
    ASSERT_TRUE(eventually([&] {
        driver = readMachineJson("virtual-display-driver.json");
        return leases(driver).size() == 1 &&
               jsonNumber(&jsonMember(&leases(driver)[0], "expiresAt"), 0) >= firstExpiry + 5000;
    }, std::chrono::seconds(30))) << serializeJson(&driver);
    EXPECT_EQ(jsonString(&jsonMember(&leases(driver)[0], "id")), leaseId) << "renewed, not leased again";
    state = publishedState(root.path());
    EXPECT_EQ(jsonMember(&state, "leaseActive"), Json(true));
    EXPECT_EQ(jsonMember(&state, "recoveryRequired"), Json(false));

    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    ASSERT_EQ(service.wait(std::chrono::seconds(30)), 0);
    driver = readMachineJson("virtual-display-driver.json");
    EXPECT_TRUE(leases(driver).empty()) << serializeJson(&driver);
    state = publishedState(root.path());
    EXPECT_EQ(jsonMember(&state, "leaseActive"), Json(false)) << serializeJson(&state);
    // The lock files of the simulated machine stay; no pipe or other file of the service does.
    std::vector<std::string> left;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(root.path() / "run", error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_directory() || (it->is_regular_file() && it->path().extension() == ".lock")) continue;
        left.push_back(it->path().lexically_relative(root.path()).string());
    }
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

}  // namespace
}  // namespace host
