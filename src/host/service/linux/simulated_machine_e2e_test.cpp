// The machine tools/simulated_machine.py lays out, read back through the Linux bindings' own
// readers: the names and bytes the tool writes must be the ones the product reads, and the
// service it registers must start as the service control manager starts it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "broker/enrollment/enrollment.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/display_status.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/simulated_display_config.h"
#include "foundation/platform/linux/simulated_registry.h"
#include "foundation/platform/linux/simulated_machine_testing.h"
#include "foundation/platform/linux/simulated_sessions.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "host/service/linux/service_e2e_testing.h"
#include "servicecontrol/service_control.h"

namespace host {
namespace {

using testing::fileText;
using testing::waitForHostServiceState;

class SimulatedMachineTool : public LinuxRootTest {};

TEST_F(SimulatedMachineTool, TheDefaultMachineReadsBackThroughTheBindings) {
    ASSERT_TRUE(testing::layOutSimulatedMachine(
        root, {.computerName = "LAYOUT-7", .uuid = "0f1e2d3c-4b5a-4968-8778-a5b4c3d2e1f0", .user = "bob"}));

    std::u16string name;
    EXPECT_EQ(linuxMachineIdentityAccess().computerName(name), 0u);
    EXPECT_EQ(name, u"LAYOUT-7");
    EXPECT_EQ(readSmbiosUuid(), "0f1e2d3c-4b5a-4968-8778-a5b4c3d2e1f0");

    const std::vector<SimulatedSession> sessions = readSimulatedSessions();
    EXPECT_EQ(simulatedConsoleSessionId(sessions), 1u);
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1].userName, "bob");
    EXPECT_EQ(sessions[1].state, SessionState::Active);
    EXPECT_FALSE(sessions[1].locked);
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "users/bob/AppData/Local"));

    // Registered stopped; the manager's start runs ZorvaneHost --service, and its stop ends it.
    EXPECT_EQ(queryServiceRunning(u"ZorvaneHost").state, kServiceStopped);
    EXPECT_EQ(hostServiceName(), u"ZorvaneHost");
    startOrStopService(u"ZorvaneHost", 0);  // any control but stop starts it
    ASSERT_TRUE(waitForHostServiceState(kServiceRunning));
    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_TRUE(waitForHostServiceState(kServiceStopped));
}

// The default desktop is one monitor the host does not own; the display options add to it.
TEST_F(SimulatedMachineTool, TheDisplayOptionsShapeTheDesktop) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> gdi;  // the GDI view: each monitor's name and host monitor id
        SimulatedAdapterKind console;
        bool ownedReady;
        bool vendorPath;
    };
    const Case cases[] = {
        {{}, {"\\\\.\\DISPLAY1/"}, SimulatedAdapterKind::Foreign, false, false},
        {{"--qemu-console"}, {"\\\\.\\DISPLAY1/"}, SimulatedAdapterKind::Console, false, false},
        {{"--qemu-console", "--virtual-display"}, {"\\\\.\\DISPLAY1/"}, SimulatedAdapterKind::Console, false, true},
        {{"--owned-monitor"}, {"\\\\.\\DISPLAY2/0"}, SimulatedAdapterKind::Foreign, true, false},
        // The native display provider is on: until a running service publishes its lease the
        // owned monitor on the desktop is not yet a ready display.
        {{"--qemu-console", "--virtual-display", "--owned-monitor"}, {"\\\\.\\DISPLAY2/0"},
         SimulatedAdapterKind::Console, false, true},
    };
    const std::string tool = std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_machine.py";
    for (const Case& c : cases) {
        std::vector<std::string> arguments = {tool, root.path().string(), "--programs", ZORVANE_BIN_DIR, "--replace"};
        std::string trace;
        for (const std::string& option : c.options) {
            arguments.push_back(option);
            trace += option + " ";
        }
        SCOPED_TRACE(trace);
        // Each case lays the machine out anew over the one before: what an earlier case's options
        // wrote (the native provider's configuration) does not carry over.
        const ProgramRun run = runProgram("/usr/bin/python3", arguments);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const SimulatedDisplays world = readSimulatedDisplays();
        ASSERT_TRUE(isSimulatedWorldTables(world));
        EXPECT_EQ(world.adapters.front().kind, c.console);
        std::vector<std::string> gdi;
        for (const SimulatedMonitor& m : simulatedGdiMonitors(world)) gdi.push_back(m.name + "/" + m.hostMonitor);
        EXPECT_EQ(gdi, c.gdi);
        const DisplayState state = displayStatus();
        EXPECT_EQ(virtualDisplayReady(state), c.ownedReady);
        if (c.ownedReady) {
            ASSERT_EQ(state.monitors.size(), 1u);
            EXPECT_EQ(state.monitors[0].id, "0");
            EXPECT_TRUE(state.monitors[0].primary);
            EXPECT_EQ(state.width, 1920u);
        }
        const auto vddPath = readSimulatedRegistryValue("HKLM\\SOFTWARE\\Hollowquill\\VirtualDisplayDriver", "VDDPATH");
        EXPECT_EQ(vddPath.has_value(), c.vendorPath);
        if (vddPath) {
            const std::filesystem::path folder = jsonString(&vddPath->data);
            EXPECT_NE(fileText(folder / "vdd_settings.xml").find("</resolutions>"), std::string::npos);
        }
    }
}

TEST_F(SimulatedMachineTool, AMachineIsLaidOutOnceUnlessReplaced) {
    ASSERT_TRUE(testing::layOutSimulatedMachine(root, {.uuid = "0f1e2d3c-4b5a-4968-8778-a5b4c3d2e1f0"}));
    root.writeFile("machine/computer-name", "CHANGED\n");
    const std::string tool = std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_machine.py";
    const std::vector<std::string> again = {tool, root.path().string(), "--programs", ZORVANE_BIN_DIR};

    ProgramRun run = runProgram("/usr/bin/python3", again);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("already holds machine/computer-name"), std::string::npos) << run.err;
    EXPECT_EQ(fileText(root.path() / "machine/computer-name"), "CHANGED\n");
    EXPECT_EQ(readSmbiosUuid(), "0f1e2d3c-4b5a-4968-8778-a5b4c3d2e1f0");

    std::vector<std::string> replace = again;
    replace.push_back("--replace");
    run = runProgram("/usr/bin/python3", replace);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(fileText(root.path() / "machine/computer-name"), "ZORVANE-HOST\n");
    EXPECT_NE(readSmbiosUuid(), "0f1e2d3c-4b5a-4968-8778-a5b4c3d2e1f0") << "a fresh random UUID";

    // What only an option wrote goes with a layout without it; the rest of the data stays.
    struct Case {
        const char* file;
        std::vector<std::string> options;
    };
    const Case cases[] = {
        {"ProgramData/Zorvane/Host/native-display.json", {"--virtual-display"}},
        {"ProgramFiles/Zorvane/Host/driver/vdd_settings.xml", {"--virtual-display"}},
        {"WinFsp/bin/winfsp-x64.dll", {"--winfsp"}},
    };
    root.writeFile("ProgramData/Zorvane/Host/events.jsonl", "{}\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> with = replace;
        with.insert(with.end(), c.options.begin(), c.options.end());
        run = runProgram("/usr/bin/python3", with);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        ASSERT_TRUE(std::filesystem::exists(root.path() / c.file));
        run = runProgram("/usr/bin/python3", replace);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_FALSE(std::filesystem::exists(root.path() / c.file)) << "laid out anew without " << c.options[0];
    }
    EXPECT_EQ(fileText(root.path() / "ProgramData/Zorvane/Host/events.jsonl"), "{}\n");
}

}  // namespace
}  // namespace host
