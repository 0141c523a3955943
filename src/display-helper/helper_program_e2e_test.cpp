// ZorvaneDisplay as the host runs it: one process per command line, standard output and the
// exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "display-helper/helper_package.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"
#ifndef _WIN32
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#endif
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

namespace fs = std::filesystem;

// The console turns the line end into CR LF on Windows.
std::string oneLine(std::string out) {
    if (out.size() >= 2 && out.compare(out.size() - 2, 2, "\r\n") == 0) out.erase(out.size() - 2, 1);
    return out;
}

void expectOneAsciiObject(const std::string& out) {
    for (const char c : out) EXPECT_TRUE((c >= 0x20 && c <= 0x7E) || c == '\r' || c == '\n') << out;
    if (host::runningUnderWine()) return;
    // jq, an outside JSON reader, must see exactly one object.
    const host::ProgramRun jq = host::runProgram("/usr/bin/jq", {"-e", "-s", "length == 1 and (.[0] | type == \"object\")"}, out);
    EXPECT_EQ(jq.exitCode, 0) << out << jq.err;
}

class DisplayHelperProgram : public host::LinuxRootTest {};

TEST_F(DisplayHelperProgram, CommandLineEdges) {
    const std::string usage = "{\"error\":\"usage_status_verify_install_configure_name_remove_warp-test_plan-test\"}\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int exitCode;
    };
    const Case cases[] = {
        {{}, "{\"error\":\"invalid_command_arguments\"}\n", 1},
        {{"bogus"}, usage, 1},
        {{"status", "x"}, "{\"error\":\"invalid_command_arguments\"}\n", 1},
        {{"mode-catalog"}, usage, 1},
        {{"repair-install", "x"}, "{\"error\":\"invalid_command_arguments\"}\n", 1},
        {{"resize", "x", "1", "2"}, "{\"error\":\"invalid_resize_arguments\"}\n", 1},
        {{"resize", "\\\\.\\DISPLAY2", "+1920", "1080", "60"}, "{\"error\":\"invalid_resize_arguments\"}\n", 1},
        {{"resize", "\\\\.\\DISPLAY2", "3841", "1080", "60"}, "{\"error\":\"invalid_resize_arguments\"}\n", 1},
        {{"viewport", "\\\\.\\DISPLAY2", "1920", "1080", "59"}, "{\"error\":\"invalid_resize_arguments\"}\n", 1},
        {{"topology", "01"}, "{\"error\":\"invalid_topology_arguments\"}\n", 1},
        {{"viewport-recover", "x"}, "{\"error\":\"invalid_viewport_arguments\"}\n", 1},
        {{"json-test"},
         "{\"jsonOutputTestsPassed\":true,\"asciiEscapedUnicode\":true,\"invalidSurrogateReplacement\":true,"
         "\"fixture\":\"Microsoft \\uae30\\ubcf8 \\ub514\\uc2a4\\ud50c\\ub808\\uc774 \\uc5b4\\ub311\\ud130 "
         "\\\"quoted\\\" \\\\ path\\u000a\\u0009\\ud83d\\ude00\",\"operatingSystemChanged\":false,"
         "\"virtualDisplayRuntimeTest\":false}\n",
         0},
        {{"topology-test"},
         "{\"topologyPlanTestsPassed\":true,\"operatingSystemChanged\":false,\"virtualDisplayRuntimeTest\":false}\n",
         0},
        {{"Status"}, usage, 1},
        {{"topology", "3"}, "{\"error\":\"invalid_topology_arguments\"}\n", 1},
        {{"topology"}, "{\"error\":\"invalid_topology_arguments\"}\n", 1},
        {{"topology-status", "2"}, "{\"error\":\"invalid_topology_arguments\"}\n", 1},
        {{"resize", "\\\\.\\DISPLAY2", "1920", "1080", "0"}, "{\"error\":\"invalid_resize_arguments\"}\n", 1},
        // The number rule passes; the empty machine has no owned display.
        {{"resize", "\\\\.\\DISPLAY2", "0001920", "1080", "60"},
         "{\"error\":\"no_exclusive_owned_virtual_display\"}\n", 1},
        {{"topology", "2"}, "{\"error\":\"no_exclusive_owned_virtual_display\"}\n", 1},
        {{"viewport-test"},
         "{\"viewportPlanTestsPassed\":true,\"xmlPreservationTest\":true,\"journalRoundtripTest\":true,"
         "\"boundedCachePreservesActiveModes\":true,\"externalOverlapRejected\":true,\"singleCountPreserved\":true,"
         "\"ownedPrimaryCcdPlanTest\":true,\"externalCcdModesBytePreserved\":true,\"freshConnectorRemapTest\":true,"
         "\"operatingSystemChanged\":false,\"virtualDisplayRuntimeTest\":false}\n",
         0},
        {{"plan-test"},
         "{\"layoutTestsPassed\":true,\"ownershipTestsPassed\":true,\"diagnosticTestsPassed\":true,"
         "\"operatingSystemChanged\":false,\"virtualDisplayRuntimeTest\":false}\n",
         0},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        const host::ProgramRun run = host::runProgram(host::builtProgram("ZorvaneDisplay"), c.args);
        EXPECT_EQ(oneLine(run.out), c.out);
        EXPECT_EQ(run.exitCode, c.exitCode);
        EXPECT_EQ(run.err, "");
        expectOneAsciiObject(run.out);
    }
}

// Direct3D exists on Windows only: the Linux build's machine has no WARP device to make.
TEST_F(DisplayHelperProgram, WarpTestMakesASoftwareDevice) {
    const host::ProgramRun run = host::runProgram(host::builtProgram("ZorvaneDisplay"), {"warp-test"});
    expectOneAsciiObject(oneLine(run.out));
#ifdef _WIN32
    const std::string prefix = "{\"warpDeviceCreated\":true,\"featureLevel\":";
    const std::string suffix = ",\"virtualDisplayRuntimeTest\":false}\n";
    const std::string out = oneLine(run.out);
    ASSERT_EQ(out.rfind(prefix, 0), 0u) << out;
    ASSERT_GT(out.size(), prefix.size() + suffix.size());
    EXPECT_EQ(out.substr(out.size() - suffix.size()), suffix);
    const std::string level = out.substr(prefix.size(), out.size() - prefix.size() - suffix.size());
    // A D3D_FEATURE_LEVEL: 0x9100 (37120) and up.
    EXPECT_EQ(level.find_first_not_of("0123456789"), std::string::npos) << level;
    EXPECT_GE(std::stoul(level), 0x9100u);
    EXPECT_EQ(run.exitCode, 0);
#else
    EXPECT_EQ(run.out, "{\"error\":\"warp_unavailable\"}\n");
    EXPECT_EQ(run.exitCode, 1);
#endif
}

TEST_F(DisplayHelperProgram, StatusOfAMachineWithoutTheDriver) {
    const host::ProgramRun run = host::runProgram(host::builtProgram("ZorvaneDisplay"), {"status"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.rfind("{\"helperVersion\":\"0.1.6\",", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("\"reason\":\"virtual_display_not_installed\""), std::string::npos) << run.out;
    expectOneAsciiObject(run.out);
}

// "verify" reads the package beside the program, so the program runs from a copy with the
// stand-in package in its "driver" folder.
TEST_F(DisplayHelperProgram, VerifyRefusesATamperedPackage) {
    const fs::path bin = root.path() / "bin";
    fs::create_directories(bin / "driver");
    const fs::path program = host::builtProgram("ZorvaneDisplay");
    fs::copy_file(program, bin / program.filename());
    const fs::path shipped = fs::path(ZORVANE_SOURCE_DIR) / "tools" / "virtual_display_package";
    for (const auto name : kPackageFiles) fs::copy_file(shipped / host::toUtf8(name), bin / "driver" / host::toUtf8(name));
    std::string catalogDigest, dllDigest;
    {
        std::ifstream cat(shipped / "qrvvdd.cat", std::ios::binary), dll(shipped / "QrvVDD.dll", std::ios::binary);
        catalogDigest = host::sha256Hex(std::string(std::istreambuf_iterator<char>(cat), {}));
        dllDigest = host::sha256Hex(std::string(std::istreambuf_iterator<char>(dll), {}));
    }
    root.writeFile("machine/trust.json", "{\"signers\":{\"" + catalogDigest + "\":\"SignPath Foundation\",\"" + dllDigest +
                                             "\":\"SignPath Foundation\"}}\n");
    host::ProgramRun run = host::runProgram(bin / program.filename(), {"verify"});
    if (host::runningUnderWine()) {
        // The stand-in files carry no Authenticode signature that Windows could trust.
        EXPECT_EQ(oneLine(run.out), "{\"error\":\"driver_signature_untrusted\"}\n");
    } else {
        EXPECT_EQ(oneLine(run.out), std::string(kVerifiedObject));
        EXPECT_EQ(run.exitCode, 0);
    }
    std::ofstream(bin / "driver" / "QrvVDD.inf", std::ios::app) << "; tampered\n";
    run = host::runProgram(bin / program.filename(), {"verify"});
    EXPECT_EQ(oneLine(run.out), "{\"error\":\"driver_hash_mismatch\"}\n");
    EXPECT_EQ(run.exitCode, 1);
}

#ifndef _WIN32
// The simulated machine is the Linux build's: Windows runs the helper against its own devices.

// The owned device with two host monitors beside a 2560 x 1440 console display, in the
// simulated machine's files.
void writeOwnedWorld(const host::ScopedLinuxRoot& root) {
    root.writeFile("machine/devices.json",
                   R"({"nodes":[{"instanceId":"ROOT\\ZORVANEVIRTUALDISPLAY\\0000",)"
                   R"("class":"{4D36E968-E325-11CE-BFC1-08002BE10318}","hardwareIds":["Root\\QrvVDD"],)"
                   R"("present":true,"started":true,"interfaces":[{"path":"\\\\?\\ROOT#ZORVANEVIRTUALDISPLAY#0000"}]}]})");
    root.writeFile("machine/registry.json",
                   R"({"keys":{"HKLM\\SOFTWARE\\Zorvane\\Display":{)"
                   R"("DeviceInstance":{"type":"REG_SZ","data":"ROOT\\ZORVANEVIRTUALDISPLAY\\0000"},)"
                   R"("PackagePath":{"type":"REG_SZ","data":"C:\\Zorvane\\driver"}},)"
                   R"("HKLM\\SOFTWARE\\Hollowquill\\VirtualDisplayDriver":{)"
                   R"("VDDPATH":{"type":"REG_SZ","data":"C:\\Zorvane\\driver"}}}})");
    root.writeFile("machine/sessions.json",
                   R"({"sessions":[{"id":1,"state":"active","userName":"alice","console":true}]})");
    root.writeFile("machine/displays.json",
                   R"({"monitors":[{"name":"\\\\.\\DISPLAY1","left":0,"top":0,"width":2560,"height":1440,"primary":true},)"
                   R"({"name":"\\\\.\\DISPLAY2","left":-1024,"top":0,"width":1024,"height":768,"hostMonitor":"0",)"
                   R"("connector":1,"adapterPath":"\\\\?\\ROOT#ZORVANEVIRTUALDISPLAY#0000"},)"
                   R"({"name":"\\\\.\\DISPLAY3","left":-2048,"top":0,"width":1024,"height":768,"hostMonitor":"1",)"
                   R"("connector":2,"adapterPath":"\\\\?\\ROOT#ZORVANEVIRTUALDISPLAY#0000"}]})");
}

std::string machineFile(const host::ScopedLinuxRoot& root, const char* name) {
    std::ifstream in(root.path() / "machine" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

host::ProgramRun runHelper(const std::vector<std::string>& args) {
    host::ProgramRun run = host::runProgram(host::builtProgram("ZorvaneDisplay"), args);
    run.out = oneLine(run.out);
    expectOneAsciiObject(run.out);
    return run;
}

TEST_F(DisplayHelperProgram, ConfigureThenRemoveOnTheSimulatedMachine) {
    writeOwnedWorld(root);
    host::ProgramRun run = runHelper({"configure"});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.rfind(R"({"configured":true,"configurationPending":false,"rebootRequired":false,"reason":"",)"
                            R"("displayCountRequested":2,"state":{)",
                            0),
              0u)
        << run.out;
    const host::SimulatedDisplays displays = host::readSimulatedDisplays();
    ASSERT_EQ(displays.monitors.size(), 3u);
    EXPECT_EQ(displays.monitors[1].left, 2560);
    EXPECT_EQ(displays.monitors[2].left, 4480);
    EXPECT_EQ(displays.monitors[2].width, 1920);
    EXPECT_TRUE(displays.monitors[0].primary);

    // The simulated monitor offers its current mode only.
    run = runHelper({"resize", R"(\\.\DISPLAY2)", "2560", "1440", "60"});
    EXPECT_EQ(run.out, "{\"error\":\"unsupported_display_mode\"}\n");
    EXPECT_EQ(run.exitCode, 1);

    run = runHelper({"remove"});
    EXPECT_EQ(run.out, "{\"removed\":true,\"driverStoreRetained\":true}\n");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(machineFile(root, "devices.json").find("ZORVANEVIRTUALDISPLAY\\\\0000\""), std::string::npos);
    const std::string registry = machineFile(root, "registry.json");
    EXPECT_EQ(registry.find("VDDPATH"), std::string::npos) << registry;
    EXPECT_EQ(registry.find("DeviceInstance"), std::string::npos) << registry;

    run = runHelper({"remove"});
    EXPECT_EQ(run.out, "{\"error\":\"no_owned_virtual_display\"}\n");
    EXPECT_EQ(run.exitCode, 1);
}

TEST_F(DisplayHelperProgram, NameFindsTheMonitorsBelowTheOwnedAdapter) {
    writeOwnedWorld(root);
    root.writeFile("machine/devices.json",
                   R"({"nodes":[{"instanceId":"ROOT\\ZORVANEVIRTUALDISPLAY\\0000",)"
                   R"("class":"{4D36E968-E325-11CE-BFC1-08002BE10318}","hardwareIds":["Root\\QrvVDD"],)"
                   R"("present":true,"started":true},)"
                   R"({"instanceId":"DISPLAY\\QRV0001\\UID1","class":"{4D36E96E-E325-11CE-BFC1-08002BE10318}",)"
                   R"("parent":"ROOT\\ZORVANEVIRTUALDISPLAY\\0000"},)"
                   R"({"instanceId":"DISPLAY\\DEL4100\\UID0","class":"{4D36E96E-E325-11CE-BFC1-08002BE10318}",)"
                   R"("parent":"PCI\\VEN_1234&DEV_1111\\0"},)"
                   R"({"instanceId":"DISPLAY\\QRV0001\\UID0","class":"{4D36E96E-E325-11CE-BFC1-08002BE10318}",)"
                   R"("parent":"ROOT\\ZORVANEVIRTUALDISPLAY\\0000"}]})");
    const host::ProgramRun run = runHelper({"name"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.rfind(R"({"adapterNamed":true,"monitorNamesApplied":2,"ownedMonitorCount":2,"namingError":0,)"
                            R"("reason":"","state":{)",
                            0),
              0u)
        << run.out;
    const host::Json tree = host::parseControlJson(machineFile(root, "devices.json"));
    const host::JsonArray& nodes = std::get<host::JsonArray>(host::jsonMember(&tree, "nodes"));
    EXPECT_EQ(host::jsonString(&host::jsonMember(&nodes[0], "friendlyName")), "Zorvane Virtual Display Adapter");
    EXPECT_EQ(host::jsonString(&host::jsonMember(&nodes[1], "friendlyName")), "Zorvane Display2");
    EXPECT_EQ(host::jsonString(&host::jsonMember(&nodes[2], "friendlyName")), "");
    EXPECT_EQ(host::jsonString(&host::jsonMember(&nodes[3], "friendlyName")), "Zorvane Display1");
}

TEST_F(DisplayHelperProgram, TopologyDetachesAndAttachesAnOwnedDisplay) {
    writeOwnedWorld(root);
    root.writeFile("machine/displays.json",
                   R"({"monitors":[{"name":"\\\\.\\DISPLAY1","left":0,"top":0,"width":2560,"height":1440,"primary":true},)"
                   R"({"name":"\\\\.\\DISPLAY2","left":2560,"top":0,"width":1920,"height":1080,"hostMonitor":"0",)"
                   R"("connector":1,"adapterPath":"\\\\?\\ROOT#ZORVANEVIRTUALDISPLAY#0000"},)"
                   R"({"name":"\\\\.\\DISPLAY3","left":4480,"top":0,"width":1920,"height":1080,"hostMonitor":"1",)"
                   R"("connector":2,"adapterPath":"\\\\?\\ROOT#ZORVANEVIRTUALDISPLAY#0000"}]})");
    const auto shown = [] {
        std::vector<std::string> names;
        for (const host::SimulatedMonitor& monitor : host::simulatedGdiMonitors(host::readSimulatedDisplays())) {
            names.push_back(monitor.name + "@" + std::to_string(monitor.left));
        }
        return names;
    };
    host::ProgramRun run = runHelper({"topology-status"});
    EXPECT_EQ(run.out.rfind(R"({"topologySupported":true,"ownedSourceCount":2,"displayModesApplied":false,"state":{)", 0), 0u)
        << run.out;
    run = runHelper({"topology", "1"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.rfind(R"({"topologyApplied":true,"activeDisplayCountRequested":1,"configurationPending":false,)", 0), 0u)
        << run.out;
    EXPECT_EQ(shown(), (std::vector<std::string>{"\\\\.\\DISPLAY1@0", "\\\\.\\DISPLAY2@2560"}));
    run = runHelper({"topology", "2"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(shown(), (std::vector<std::string>{"\\\\.\\DISPLAY1@0", "\\\\.\\DISPLAY2@2560",
                                                 "\\\\.\\DISPLAY3@4480"}));
}

// install runs from a copy of the program with the stand-in package beside it; the simulated
// driver makes no monitors, so the new device waits for its displays.
TEST_F(DisplayHelperProgram, InstallThenRemoveOnTheSimulatedMachine) {
    const fs::path bin = root.path() / "bin";
    fs::create_directories(bin / "driver");
    const fs::path program = host::builtProgram("ZorvaneDisplay");
    fs::copy_file(program, bin / program.filename());
    const fs::path shipped = fs::path(ZORVANE_SOURCE_DIR) / "tools" / "virtual_display_package";
    for (const auto name : kPackageFiles) fs::copy_file(shipped / host::toUtf8(name), bin / "driver" / host::toUtf8(name));
    const auto digest = [&](const char* name) {
        std::ifstream in(shipped / name, std::ios::binary);
        return host::sha256Hex(std::string(std::istreambuf_iterator<char>(in), {}));
    };
    root.writeFile("machine/trust.json", "{\"signers\":{\"" + digest("qrvvdd.cat") + "\":\"SignPath Foundation\",\"" +
                                             digest("QrvVDD.dll") + "\":\"SignPath Foundation\"}}\n");
    root.writeFile("machine/sessions.json",
                   R"({"sessions":[{"id":1,"state":"active","userName":"alice","console":true}]})");
    root.writeFile("machine/displays.json", R"({"monitors":[{"name":"\\\\.\\DISPLAY1","left":0,"top":0,"width":2560,"height":1440,"primary":true}]})");

    host::ProgramRun run = host::runProgram(bin / program.filename(), {"install"});
    expectOneAsciiObject(run.out);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.rfind(R"({"configured":false,"configurationPending":true,"rebootRequired":false,)"
                            R"("reason":"virtual_display_count_not_two","displayCountRequested":2,"state":{)",
                            0),
              0u)
        << run.out;
    const std::string registry = machineFile(root, "registry.json");
    EXPECT_NE(registry.find(R"("DeviceInstance":{"data":"ROOT\\ZORVANEVIRTUALDISPLAY\\0000")"), std::string::npos)
        << registry;
    EXPECT_NE(registry.find("VDDPATH"), std::string::npos) << registry;
    EXPECT_NE(machineFile(root, "devices.json").find("Zorvane Virtual Display Adapter"), std::string::npos);

    run = host::runProgram(bin / program.filename(), {"remove"});
    EXPECT_EQ(oneLine(run.out), "{\"removed\":true,\"driverStoreRetained\":true}\n");
    EXPECT_EQ(machineFile(root, "devices.json").find("ZORVANEVIRTUALDISPLAY"), std::string::npos);
    EXPECT_EQ(machineFile(root, "registry.json").find("VDDPATH"), std::string::npos);
}
#endif

}  // namespace
}  // namespace display_helper
