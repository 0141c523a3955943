// "viewport-status" as the host's worker runs it, on the simulated machine: the owned device
// installed from a package folder that the driver reads its settings from.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "display-helper/helper_package.h"
#include "display-helper/viewport/viewport_transaction.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/linux_root_testing.h"
#ifndef _WIN32
#include "display/virtual/linux/owned_display_device_testing.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "foundation/platform/linux/owned_child_testing.h"
#endif
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"

namespace display_helper {
namespace {

using host::testing::eventually;
using host::testing::fileText;

namespace fs = std::filesystem;

#ifndef _WIN32
// The simulated machine is the Linux build's: Windows has no owned device to ask about.

// The owned device bound from <root>/driver, two of its displays (1024 x 768 unless told) right
// of a 2560 x 1440 console display, none primary; otherMonitors (each followed by a comma) come
// before the console display.
fs::path writeViewportWorld(const host::ScopedLinuxRoot& root, int ownedWidth = 1024, int ownedHeight = 768,
                            const std::string& otherMonitors = "") {
    const fs::path folder = host::installOwnedDisplayDevice(root);
    const std::string size = ",\"width\":" + std::to_string(ownedWidth) + ",\"height\":" + std::to_string(ownedHeight);
    root.writeFile("machine/displays.json",
                   R"({"monitors":[)" + otherMonitors +
                       R"({"name":"\\\\.\\DISPLAY1","left":0,"top":0,"width":2560,"height":1440,"primary":true},)"
                   R"({"name":"\\\\.\\DISPLAY2","left":2560,"top":0)" + size + R"(,"hostMonitor":"0",)"
                   R"("connector":1,"adapterPath":"\\\\?\\ROOT#ZORVANEVIRTUALDISPLAY#0000"},)"
                   R"({"name":"\\\\.\\DISPLAY3","left":)" + std::to_string(2560 + ownedWidth) + R"(,"top":0)" + size +
                       R"(,"hostMonitor":"1",)"
                   R"("connector":2,"adapterPath":"\\\\?\\ROOT#ZORVANEVIRTUALDISPLAY#0000"}]})");
    return folder;
}

TEST(ViewportProgram, StatusChecksEverythingAViewportChangeWouldNeed) {
    const std::string supported =
        "{\"viewportProvisioningSupported\":true,\"deviceRestartRequiredForNewMode\":true,\"minWidth\":320,"
        "\"maxWidth\":3840,\"minHeight\":180,\"maxHeight\":2160,\"widthAlignment\":2,\"heightAlignment\":2,"
        "\"refreshRate\":60,\"maxRefreshRate\":60,\"displayModesApplied\":false,\"state\":{";
    const auto refused = [](bool recovery, const char* error) {
        return std::string("{\"viewportProvisioningSupported\":false,\"displayModesApplied\":false,\"recoveryRequired\":") +
               (recovery ? "true" : "false") + ",\"error\":\"" + error + "\",\"state\":{";
    };
    const std::string block = "<!-- Zorvane viewport modes begin -->\n"
                              "<resolution><width>2200</width><height>1100</height><refresh_rate>60</refresh_rate>"
                              "</resolution>\n<!-- Zorvane viewport modes end -->\n";
    struct Case {
        const char* name;
        std::function<void(const host::ScopedLinuxRoot&, const fs::path&)> change;
        std::string prefix;
        int exitCode;
    };
    const Case cases[] = {
        {"the shipped settings", [](const host::ScopedLinuxRoot&, const fs::path&) {}, supported, 0},
        {"a modes block beside the original copy",
         [&](const host::ScopedLinuxRoot&, const fs::path& folder) {
             const std::string original = fileText(folder / "vdd_settings.xml");
             std::ofstream(folder / "zorvane-viewport-original.xml", std::ios::binary) << original;
             const std::size_t at = original.find("</resolutions>");
             std::string live = original;
             live.insert(at, block);
             std::ofstream(folder / "vdd_settings.xml", std::ios::binary | std::ios::trunc) << live;
         },
         supported, 0},
        {"a pending journal",
         [](const host::ScopedLinuxRoot&, const fs::path& folder) {
             std::ofstream(folder / "zorvane-viewport-pending.txt") << "ZORVANE-VIEWPORT-2\n";
         },
         refused(true, "viewport_recovery_required"), 1},
        {"settings edited beside the original copy",
         [](const host::ScopedLinuxRoot&, const fs::path& folder) {
             const std::string original = fileText(folder / "vdd_settings.xml");
             std::ofstream(folder / "zorvane-viewport-original.xml", std::ios::binary) << original;
             std::ofstream(folder / "vdd_settings.xml", std::ios::binary | std::ios::app) << " ";
         },
         refused(false, "viewport_settings_modified_externally"), 1},
        {"the shipped settings edited",
         [](const host::ScopedLinuxRoot&, const fs::path& folder) {
             std::ofstream(folder / "vdd_settings.xml", std::ios::binary | std::ios::app) << " ";
         },
         refused(false, "viewport_original_settings_modified"), 1},
        {"a package folder that anybody may change",
         [](const host::ScopedLinuxRoot&, const fs::path& folder) { ::chmod(folder.c_str(), 0777); },
         refused(false, "viewport_package_not_administrator_controlled"), 1},
        {"a settings file behind a link",
         [](const host::ScopedLinuxRoot& root, const fs::path& folder) {
             fs::rename(folder / "vdd_settings.xml", root.path() / "elsewhere.xml");
             fs::create_symlink(root.path() / "elsewhere.xml", folder / "vdd_settings.xml");
         },
         refused(false, "viewport_settings_untrusted"), 1},
        {"a driver bound from no INF",
         [](const host::ScopedLinuxRoot& root, const fs::path&) {
             std::string devices = fileText(root.path() / "machine" / "devices.json");
             devices.replace(devices.find("\"driverInf\""), 11, "\"otherInf\"");
             root.writeFile("machine/devices.json", devices);
         },
         refused(false, "viewport_installed_driver_unavailable"), 1},
        {"an installed INF that differs from the package's",
         [](const host::ScopedLinuxRoot& root, const fs::path&) {
             const fs::path store = root.path() / "store";
             fs::create_directories(store);
             std::ofstream(store / "oem7.inf") << "; another driver\n";
             std::string devices = fileText(root.path() / "machine" / "devices.json");
             const std::size_t at = devices.find("\"driverInf\":\"") + 13;
             devices.replace(at, devices.find('"', at) - at, (store / "oem7.inf").string());
             root.writeFile("machine/devices.json", devices);
         },
         refused(false, "viewport_installed_driver_mismatch"), 1},
        {"a console session that is locked",
         [](const host::ScopedLinuxRoot& root, const fs::path&) {
             root.writeFile("machine/sessions.json",
                            R"({"sessions":[{"id":1,"state":"active","userName":"alice","console":true,"locked":true}]})");
         },
         refused(false, "interactive_console_required"), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::ScopedLinuxRoot world;
        const fs::path folder = writeViewportWorld(world);
        c.change(world, folder);
        const host::ProgramRun run = host::runProgram(host::builtProgram("ZorvaneDisplay"), {"viewport-status"});
        EXPECT_EQ(run.out.rfind(c.prefix, 0), 0u) << run.out;
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
        EXPECT_EQ(run.out.back(), '\n');
        // Nothing is written: the settings file is as the case left it and no journal appears.
        EXPECT_EQ(fs::exists(folder / "zorvane-viewport-pending.txt"), c.prefix.find("recovery_required") != std::string::npos);
    }
}
struct Shown {
    std::int32_t left;
    std::int32_t width;
    std::int32_t height;
};

// The simulated desktop's monitors by name as Windows shows them (the active paths, once the
// display configuration was applied): left, width, height.
std::map<std::string, Shown> desktop() {
    std::map<std::string, Shown> shown;
    for (const host::SimulatedMonitor& monitor : host::simulatedGdiMonitors(host::readSimulatedDisplays())) {
        shown[monitor.name] = {monitor.left, monitor.width, monitor.height};
    }
    return shown;
}

bool operator==(const Shown& a, const Shown& b) { return a.left == b.left && a.width == b.width && a.height == b.height; }

void setNodeMember(const host::ScopedLinuxRoot& root, const std::string& member) {
    std::string devices = fileText(root.path() / "machine" / "devices.json");
    devices.insert(devices.find("\"present\""), member + ",");
    root.writeFile("machine/devices.json", devices);
}

host::ProgramRun helper(const std::vector<std::string>& args) {
    return host::runProgram(host::builtProgram("ZorvaneDisplay"), args);
}

const std::string kDisplay2 = "\\\\.\\DISPLAY2";

TEST(ViewportProgram, ANewModeGoesIntoTheSettingsAndTheDeviceRestarts) {
    host::ScopedLinuxRoot world;
    const fs::path folder = writeViewportWorld(world);
    const std::string shipped = fileText(folder / "vdd_settings.xml");

    // The current mode is offered already: nothing to write, nothing to restart.
    host::ProgramRun run = helper({"viewport", kDisplay2, "1024", "768", "60"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.rfind(R"({"viewportApplied":true,"deviceRestarted":false,"targetDisplayDeviceName":"\\\\.\\DISPLAY2",)", 0), 0u)
        << run.out;
    EXPECT_EQ(fileText(folder / "vdd_settings.xml"), shipped);
    EXPECT_FALSE(fs::exists(folder / "zorvane-viewport-pending.txt"));

    run = helper({"viewport", kDisplay2, "1280", "720", "60"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.rfind(R"({"viewportApplied":true,"deviceRestarted":true,"targetDisplayDeviceName":"\\\\.\\DISPLAY2",)"
                            R"("targetMonitorId":"0","width":1280,"height":720,"refreshRate":60,"configurationPending":false,)"
                            R"("rebootRequired":false,"error":"","rollbackAttempted":false,"rollbackSucceeded":false,)"
                            R"("recovered":false,"recoveryRequired":false,"state":{)",
                            0),
              0u)
        << run.out;
    const std::map<std::string, Shown> shown = desktop();
    EXPECT_EQ(shown.at("\\\\.\\DISPLAY2"), (Shown{2560, 1280, 720}));
    // The neighbour gives way to the enlarged target.
    EXPECT_EQ(shown.at("\\\\.\\DISPLAY3"), (Shown{3840, 1024, 768}));
    const std::string settings = fileText(folder / "vdd_settings.xml");
    EXPECT_NE(settings.find("<!-- Zorvane viewport modes begin -->\n<resolution><width>1280</width><height>720</height>"
                            "<refresh_rate>60</refresh_rate></resolution>\n<!-- Zorvane viewport modes end -->\n"),
              std::string::npos)
        << settings;
    EXPECT_EQ(fileText(folder / "zorvane-viewport-original.xml"), shipped);
    EXPECT_FALSE(fs::exists(folder / "zorvane-viewport-pending.txt"));
    // An outside XML reader accepts what was written.
    const host::ProgramRun lint = host::runProgram("/usr/bin/xmllint", {"--noout", (folder / "vdd_settings.xml").string()});
    EXPECT_EQ(lint.exitCode, 0) << lint.err;
}

TEST(ViewportProgram, AFailedChangeIsRolledBackOrLeftForRecovery) {
    struct Case {
        const char* name;
        int restartFailures;
        bool rolledBack;
    };
    const Case cases[] = {
        {"the first restart fails, the rollback's succeeds", 1, true},
        {"every restart fails", 9, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::ScopedLinuxRoot world;
        const fs::path folder = writeViewportWorld(world);
        const std::string shipped = fileText(folder / "vdd_settings.xml");
        setNodeMember(world, "\"restartFailures\":" + std::to_string(c.restartFailures));
        const std::map<std::string, Shown> before = desktop();

        host::ProgramRun run = helper({"viewport", kDisplay2, "1280", "720", "60"});
        EXPECT_EQ(run.exitCode, 1) << run.out;
        const std::string expected =
            std::string(R"({"viewportApplied":false,"deviceRestarted":)") + (c.rolledBack ? "true" : "false") +
            R"(,"targetDisplayDeviceName":"","targetMonitorId":null,"width":1280,"height":720,"refreshRate":60,)"
            R"("configurationPending":)" + (c.rolledBack ? "false" : "true") + R"(,"rebootRequired":false,"error":")" +
            (c.rolledBack ? "owned_device_restart_failed" : "viewport_rollback_incomplete") +
            R"(","rollbackAttempted":true,"rollbackSucceeded":)" + (c.rolledBack ? "true" : "false") +
            R"(,"recovered":false,"recoveryRequired":)" + (c.rolledBack ? "false" : "true") + R"(,"state":{)";
        EXPECT_EQ(run.out.rfind(expected, 0), 0u) << run.out;
        EXPECT_EQ(fileText(folder / "vdd_settings.xml"), shipped);
        EXPECT_EQ(desktop(), before);
        EXPECT_EQ(fs::exists(folder / "zorvane-viewport-pending.txt"), !c.rolledBack);
        if (c.rolledBack) continue;

        // The journal stands in the way until "viewport-recover" has run.
        run = helper({"status"});
        EXPECT_NE(run.out.find("\"reason\":\"viewport_recovery_required\""), std::string::npos) << run.out;
        run = helper({"viewport", kDisplay2, "1280", "720", "60"});
        EXPECT_EQ(run.out, "{\"error\":\"viewport_recovery_required\"}\n");
        std::string devices = fileText(world.path() / "machine" / "devices.json");
        devices.replace(devices.find("\"restartFailures\""), 17, "\"restartFailed\"");
        world.writeFile("machine/devices.json", devices);
        run = helper({"viewport-recover"});
        EXPECT_EQ(run.exitCode, 0) << run.out;
        EXPECT_EQ(run.out.rfind(R"({"viewportApplied":false,"deviceRestarted":false,"targetDisplayDeviceName":"",)"
                                R"("targetMonitorId":null,"width":0,"height":0,"refreshRate":0,"configurationPending":false,)"
                                R"("rebootRequired":false,"error":"","rollbackAttempted":true,"rollbackSucceeded":true,)"
                                R"("recovered":true,"recoveryRequired":false,"state":{)",
                                0),
                  0u)
            << run.out;
        EXPECT_FALSE(fs::exists(folder / "zorvane-viewport-pending.txt"));
        run = helper({"viewport-recover"});
        EXPECT_EQ(run.out, "{\"error\":\"viewport_no_recovery_pending\"}\n");
    }
}

// Faults of one run of the helper, each firing once: the n-th settings replace, device restart
// or display change (a test call does not count) is refused, the journal's deletion fails, or
// the console display moves once the owned displays have been changed.
struct StepFaults {
    int replaceRefused = 0;
    int restartRefused = 0;
    int changeRefused = 0;
    bool journalKept = false;
    bool consoleMoves = false;
    bool changeThrows = false;  // the first display change fails with a text that is no reason code
    // The process ends at once (as if killed) on the n-th settings replace, device restart or
    // display change, or at the journal's deletion.
    int exitAtReplace = 0;
    int exitAtRestart = 0;
    int exitAtChange = 0;
    bool exitAtJournalDeletion = false;
    // The process ends inside the n-th private file it writes (1: the original settings copy,
    // 2: the journal, 3: the settings text on its way to the driver) once the bytes that
    // bytesWritten keeps of it are on disk, or right after the n-th file moved into place.
    int exitInWrite = 0;
    std::function<std::size_t(std::size_t size)> bytesWritten{};
    int exitAfterMove = 0;
};

HelperRun viewportRunWith(const StepFaults& faults, bool recover) {
    HelperSystem system = platformHelperSystem();
    PackageSystem package = platformPackageSystem();
    // replaces, restarts, changes, deletions, private writes, moves
    const auto counts = std::make_shared<std::array<int, 6>>();
    package.writePrivateFile = [counts, faults, real = package.writePrivateFile](
                                   std::u16string_view path, std::string_view bytes, bool readable) {
        if (++(*counts)[4] != faults.exitInWrite) return real(path, bytes, readable);
        real(path, bytes.substr(0, faults.bytesWritten(bytes.size())), readable);
        std::_Exit(9);
    };
    package.moveFile = [counts, faults, real = package.moveFile](std::u16string_view from, std::u16string_view to) {
        const bool moved = real(from, to);
        if (++(*counts)[5] == faults.exitAfterMove) std::_Exit(9);
        return moved;
    };
    package.replaceFile = [counts, faults, real = package.replaceFile](std::u16string_view target,
                                                                        std::u16string_view replacement) {
        const int call = ++(*counts)[0];
        if (call == faults.exitAtReplace) std::_Exit(9);
        return call != faults.replaceRefused && real(target, replacement);
    };
    system.restartDevice = [counts, faults, real = system.restartDevice](std::u16string_view id) {
        const int call = ++(*counts)[1];
        if (call == faults.exitAtRestart) std::_Exit(9);
        return call == faults.restartRefused ? DeviceRestart::failed : real(id);
    };
    system.changeDisplaySettings = [counts, faults, real = system.changeDisplaySettings](
                                       std::u16string_view name, const ModeRequest& mode, std::uint32_t flags) {
        if ((flags & kChangeTest) != 0) return real(name, mode, flags);
        const int call = ++(*counts)[2];
        if (call == faults.changeRefused) return kChangeFailed;
        if (call == faults.exitAtChange) std::_Exit(9);
        if (faults.changeThrows && call == 1) throw std::runtime_error("display \"driver\" gone");
        const std::int32_t result = real(name, mode, flags);
        if (faults.consoleMoves && call == 2) {
            host::changeSimulatedDisplays([](host::SimulatedDisplays& displays) {
                displays.monitors[0].left -= 8;
                return true;
            });
        }
        return result;
    };
    package.deleteFile = [counts, faults, real = package.deleteFile](std::u16string_view path) {
        const bool journal = path.ends_with(kViewportJournalName);
        if (journal && faults.exitAtJournalDeletion) std::_Exit(9);
        if (journal && faults.journalKept && ++(*counts)[3] == 1) return false;
        return real(path);
    };
    const PackagePins pins = shippedPackagePins();
    ViewportRun run{system, package, pins};
    run.pollMilliseconds = 20;
    return recover ? runViewport(run, u"", RequestedMode{}, true)
                   : runViewport(run, u"\\\\.\\DISPLAY2", RequestedMode{2200, 1100, 60}, false);
}

// "viewport-recover" puts back the recorded settings and displays and removes the journal.
void expectRecovered(const fs::path& folder, const std::string& shipped, const std::map<std::string, Shown>& before) {
    const host::ProgramRun run = helper({"viewport-recover"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(run.out.find(R"("error":"","rollbackAttempted":true,"rollbackSucceeded":true,"recovered":true,)"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(fileText(folder / "vdd_settings.xml"), shipped);
    EXPECT_EQ(desktop(), before);
    EXPECT_FALSE(fs::exists(folder / "zorvane-viewport-pending.txt"));
}

// Every step after the journal is written fails once in turn: the run puts back the recorded
// settings and displays and removes the journal, or, when the displays cannot be put back,
// leaves the journal for "viewport-recover".
TEST(ViewportProgram, AFailureAtEachStepAfterTheJournalIsRolledBack) {
    struct Case {
        const char* name;
        StepFaults faults;
        const char* error;
        bool restarted;
        bool rolledBack;
    };
    const Case cases[] = {
        {"the settings replace is refused", {.replaceRefused = 1}, "viewport_settings_replace_failed", false, true},
        {"the device restart is refused", {.restartRefused = 1}, "owned_device_restart_failed", true, true},
        {"the first display change is refused", {.changeRefused = 1}, "viewport_mode_apply_failed", true, true},
        {"the second display change is refused after the first took effect", {.changeRefused = 2},
         "viewport_mode_apply_failed", true, true},
        {"the journal cannot be deleted", {.journalKept = true}, "viewport_journal_cleanup_failed", true, true},
        {"the console display moves during the change", {.consoleMoves = true}, "viewport_rollback_incomplete", true,
         false},
        // The result stays one valid object.
        {"a failure that is no reason code", {.changeThrows = true}, R"(display \"driver\" gone)", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::ScopedLinuxRoot world;
        const fs::path folder = writeViewportWorld(world, 1920, 1080);
        const std::string shipped = fileText(folder / "vdd_settings.xml");
        const std::map<std::string, Shown> before = desktop();

        HelperRun run = viewportRunWith(c.faults, false);
        EXPECT_EQ(run.exitCode, 1) << run.output;
        const std::string expected =
            std::string(R"({"viewportApplied":false,"deviceRestarted":)") + (c.restarted ? "true" : "false") +
            R"(,"targetDisplayDeviceName":"","targetMonitorId":null,"width":2200,"height":1100,"refreshRate":60,)"
            R"("configurationPending":)" + (c.rolledBack ? "false" : "true") + R"(,"rebootRequired":false,"error":")" +
            c.error + R"(","rollbackAttempted":true,"rollbackSucceeded":)" + (c.rolledBack ? "true" : "false") +
            R"(,"recovered":false,"recoveryRequired":)" + (c.rolledBack ? "false" : "true") + R"(,"state":{)";
        EXPECT_EQ(run.output.rfind(expected, 0), 0u) << run.output;
        EXPECT_EQ(fs::exists(folder / "zorvane-viewport-pending.txt"), !c.rolledBack);
        if (c.rolledBack) {
            EXPECT_EQ(fileText(folder / "vdd_settings.xml"), shipped);
            EXPECT_EQ(desktop(), before);
            continue;
        }
        // The console display goes back where it was; the journal then undoes the change.
        host::changeSimulatedDisplays([](host::SimulatedDisplays& displays) {
            displays.monitors[0].left += 8;
            return true;
        });
        expectRecovered(folder, shipped, before);
    }
}

// The helper dies at each step after the journal is written: the journal it leaves makes the
// machine wait for "viewport-recover", which puts back the recorded settings and displays.
TEST(ViewportProgram, AKillAtEachStepAfterTheJournalIsRecovered) {
    struct Case {
        const char* name;
        StepFaults faults;
    };
    const Case cases[] = {
        {"at the settings replace", {.exitAtReplace = 1}},
        {"at the device restart", {.exitAtRestart = 1}},
        {"at the first display change", {.exitAtChange = 1}},
        {"after the first display change took effect", {.exitAtChange = 2}},
        {"at the journal's deletion", {.exitAtJournalDeletion = true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::ScopedLinuxRoot world;
        const fs::path folder = writeViewportWorld(world, 1920, 1080);
        const std::string shipped = fileText(folder / "vdd_settings.xml");
        const std::map<std::string, Shown> before = desktop();
        EXPECT_EXIT(viewportRunWith(c.faults, false), ::testing::ExitedWithCode(9), "");
        ASSERT_TRUE(fs::exists(folder / "zorvane-viewport-pending.txt"));
        host::ProgramRun run = helper({"status"});
        EXPECT_NE(run.out.find("\"reason\":\"viewport_recovery_required\""), std::string::npos) << run.out;
        run = helper({"viewport", kDisplay2, "2200", "1100", "60"});
        EXPECT_EQ(run.out, "{\"error\":\"viewport_recovery_required\"}\n");
        expectRecovered(folder, shipped, before);
    }
}

// The names in the package folder of the temporary files a viewport change writes.
std::vector<std::string> temporaryFiles(const fs::path& folder) {
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("zorvane-viewport-write-", 0) == 0) names.push_back(name);
    }
    return names;
}

// The helper dies inside each file it writes, with none, some or all of the file's bytes on
// disk, or right after a file moved into place: the original copy and the journal are either
// absent or whole, what the killed run left behind is cleared by the next run, and the
// machine works again without anybody deleting a file.
TEST(ViewportProgram, AKillInsideEachWriteLeavesWhatTheNextRunRepairs) {
    const auto none = [](std::size_t) -> std::size_t { return 0; };
    const auto half = [](std::size_t size) { return size / 2; };
    const auto allButOne = [](std::size_t size) { return size - 1; };
    const auto all = [](std::size_t size) { return size; };
    struct Case {
        const char* name;
        StepFaults faults;
        bool journalLeft;
        bool copyLeft;
    };
    const Case cases[] = {
        {"in the original copy, nothing written", {.exitInWrite = 1, .bytesWritten = none}, false, false},
        {"in the original copy, half written", {.exitInWrite = 1, .bytesWritten = half}, false, false},
        {"in the original copy, all but its last byte", {.exitInWrite = 1, .bytesWritten = allButOne}, false, false},
        {"after the original copy was written", {.exitInWrite = 1, .bytesWritten = all}, false, false},
        {"after the original copy moved into place", {.exitAfterMove = 1}, false, true},
        {"in the journal, nothing written", {.exitInWrite = 2, .bytesWritten = none}, false, true},
        {"in the journal, half written", {.exitInWrite = 2, .bytesWritten = half}, false, true},
        {"in the journal, all but its last byte", {.exitInWrite = 2, .bytesWritten = allButOne}, false, true},
        {"after the journal was written", {.exitInWrite = 2, .bytesWritten = all}, false, true},
        {"after the journal moved into place", {.exitAfterMove = 2}, true, true},
        {"in the new settings, half written", {.exitInWrite = 3, .bytesWritten = half}, true, true},
        {"after the new settings were written", {.exitInWrite = 3, .bytesWritten = all}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::ScopedLinuxRoot world;
        const fs::path folder = writeViewportWorld(world, 1920, 1080);
        const std::string shipped = fileText(folder / "vdd_settings.xml");
        const std::map<std::string, Shown> before = desktop();
        EXPECT_EXIT(viewportRunWith(c.faults, false), ::testing::ExitedWithCode(9), "");
        EXPECT_EQ(fs::exists(folder / "zorvane-viewport-pending.txt"), c.journalLeft);
        EXPECT_EQ(fs::exists(folder / "zorvane-viewport-original.xml"), c.copyLeft);
        if (c.copyLeft) {
            EXPECT_EQ(fileText(folder / "zorvane-viewport-original.xml"), shipped);
        }
        EXPECT_EQ(fileText(folder / "vdd_settings.xml"), shipped);

        host::ProgramRun run = helper({"viewport-status"});
        EXPECT_EQ(run.exitCode, c.journalLeft ? 1 : 0) << run.out;
        if (c.journalLeft) expectRecovered(folder, shipped, before);
        run = helper({"viewport", kDisplay2, "2200", "1100", "60"});
        EXPECT_EQ(run.exitCode, 0) << run.out;
        EXPECT_EQ(fileText(folder / "zorvane-viewport-original.xml"), shipped);
        EXPECT_FALSE(fs::exists(folder / "zorvane-viewport-pending.txt"));
        EXPECT_EQ(temporaryFiles(folder), std::vector<std::string>{});
    }
}

// Temporary files that a run did not finish are removed by the next run that holds the
// machine, and only names of their own pattern; a status run, which holds nothing, leaves them.
TEST(ViewportProgram, TheNextChangeRemovesOnlyItsOwnLeftovers) {
    host::ScopedLinuxRoot world;
    const fs::path folder = writeViewportWorld(world);
    const std::vector<std::string> ours = {"zorvane-viewport-write-4242-18446744073709551615.tmp",
                                           "zorvane-viewport-write-1-0.tmp"};
    const std::vector<std::string> others = {"zorvane-viewport-write-4242-12ab.tmp", "zorvane-viewport-write-.tmp",
                                             "zorvane-viewport-write-1-2.tmp.keep", "zorvane-viewport-write-1.tmp",
                                             "notes.tmp"};
    for (const std::string& name : ours) std::ofstream(folder / name) << "<vdd_settings>";
    for (const std::string& name : others) std::ofstream(folder / name) << "kept";
    EXPECT_EQ(helper({"viewport-status"}).exitCode, 0);
    for (const std::string& name : ours) EXPECT_TRUE(fs::exists(folder / name)) << name;

    const host::ProgramRun run = helper({"viewport", kDisplay2, "1280", "720", "60"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    for (const std::string& name : ours) EXPECT_FALSE(fs::exists(folder / name)) << name;
    for (const std::string& name : others) EXPECT_EQ(fileText(folder / name), "kept") << name;
}

// Foreign displays of any size stand beside the owned ones: the journal records them as they
// are, and a run killed after writing it is recovered.
TEST(ViewportProgram, ForeignDisplaysOfAnySizeAreRecoveredAfterAKill) {
    struct Case {
        const char* name;
        StepFaults faults;
    };
    const Case cases[] = {
        {"at the settings replace", {.exitAtReplace = 1}},
        {"after the first display change took effect", {.exitAtChange = 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::ScopedLinuxRoot world;
        const fs::path folder = writeViewportWorld(
            world, 1920, 1080,
            R"({"name":"\\\\.\\DISPLAY4","left":-240,"top":0,"width":240,"height":240},)"
            R"({"name":"\\\\.\\DISPLAY5","left":-2160,"top":0,"width":1920,"height":17000},)");
        const std::string shipped = fileText(folder / "vdd_settings.xml");
        const std::map<std::string, Shown> before = desktop();
        ASSERT_EQ(before.at("\\\\.\\DISPLAY4"), (Shown{-240, 240, 240}));
        ASSERT_EQ(before.at("\\\\.\\DISPLAY5"), (Shown{-2160, 1920, 17000}));
        EXPECT_EXIT(viewportRunWith(c.faults, false), ::testing::ExitedWithCode(9), "");
        ASSERT_TRUE(fs::exists(folder / "zorvane-viewport-pending.txt"));
        expectRecovered(folder, shipped, before);
    }
}

// An owned display is the primary one: the change goes through the whole display configuration,
// which keeps the console display's path and moves the owned ones; a failed apply is undone the
// same way.
TEST(ViewportProgram, AnOwnedPrimaryDisplayChangesThroughTheDisplayConfiguration) {
    for (const bool applyFails : {false, true}) {
        SCOPED_TRACE(applyFails ? "the apply fails" : "applied");
        host::ScopedLinuxRoot world;
        const fs::path folder = writeViewportWorld(world, 1920, 1080);
        host::changeSimulatedDisplays([&](host::SimulatedDisplays& displays) {
            displays.monitors[0].left = -2560;
            displays.monitors[0].primary = false;
            displays.monitors[1].left = 0;
            displays.monitors[1].primary = true;
            displays.monitors[2].left = 1920;
            if (applyFails) displays.faults.errors["apply"] = 31;
            return true;
        });
        const std::string shipped = fileText(folder / "vdd_settings.xml");
        const std::map<std::string, Shown> before = desktop();
        const host::ProgramRun run = helper({"viewport", kDisplay2, "2200", "1100", "60"});
        EXPECT_EQ(run.exitCode, applyFails ? 1 : 0) << run.out;
        if (applyFails) {
            EXPECT_EQ(run.out.rfind(R"({"viewportApplied":false,"deviceRestarted":true,)", 0), 0u) << run.out;
            EXPECT_NE(run.out.find(R"("error":"viewport_ccd_apply_failed","rollbackAttempted":true,"rollbackSucceeded":true,)"),
                      std::string::npos)
                << run.out;
            EXPECT_EQ(fileText(folder / "vdd_settings.xml"), shipped);
            EXPECT_EQ(desktop(), before);
        } else {
            EXPECT_EQ(run.out.rfind(R"({"viewportApplied":true,"deviceRestarted":true,"targetDisplayDeviceName":"\\\\.\\DISPLAY2",)", 0), 0u)
                << run.out;
            const std::map<std::string, Shown> shown = desktop();
            EXPECT_EQ(shown.at("\\\\.\\DISPLAY1"), (Shown{-2560, 2560, 1440}));
            EXPECT_EQ(shown.at("\\\\.\\DISPLAY2"), (Shown{0, 2200, 1100}));
            EXPECT_EQ(shown.at("\\\\.\\DISPLAY3"), (Shown{2200, 1920, 1080}));
            // The restarted adapter came back under a new identifier: its paths were taken from
            // the configuration of the moment, not from the snapshot.
            std::size_t owned = 0;
            for (const host::DisplayConfigPath& path : host::simulatedCcd(host::readSimulatedDisplays()).paths) {
                if (!(path.flags & 1u) || path.targetInfo.adapterId.LowPart != host::kSimulatedVirtualAdapterLow) continue;
                EXPECT_EQ(path.targetInfo.adapterId.HighPart, 1);
                ++owned;
            }
            EXPECT_EQ(owned, 2u);
        }
        EXPECT_FALSE(fs::exists(folder / "zorvane-viewport-pending.txt"));
    }
}

// The run is killed while it waits for the restarted device: the journal it left is what
// the next runs go by.
TEST(ViewportProgram, AKilledChangeIsRecovered) {
    host::ScopedLinuxRoot world;
    const fs::path folder = writeViewportWorld(world);
    const std::string shipped = fileText(folder / "vdd_settings.xml");
    setNodeMember(world, "\"restartStops\":true");
    const std::map<std::string, Shown> before = desktop();

    const std::string program = host::builtProgram("ZorvaneDisplay").string();
    const int nothing = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = host::testing::startOwnedProgram(
        {.argv = {program, "viewport", kDisplay2, "1280", "720", "60"}, .output = nothing});
    ::close(nothing);
    ASSERT_GT(pid, 0);
    // The device has been restarted (and stays stopped) once its node says so.
    ASSERT_TRUE(eventually([&] {
        return fileText(world.path() / "machine" / "devices.json").find("\"started\":false") != std::string::npos;
    }, std::chrono::seconds(25)));
    // The machine is held by the waiting run: a second one (a recovery, which a device that is
    // not ready does not stop) is refused and changes nothing.
    host::ProgramRun second = helper({"viewport-recover"});
    EXPECT_EQ(second.out, "{\"error\":\"viewport_busy\"}\n");
    EXPECT_EQ(second.exitCode, 1);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(fs::exists(folder / "zorvane-viewport-pending.txt"));
    EXPECT_NE(fileText(folder / "vdd_settings.xml"), shipped);

    host::ProgramRun run = helper({"status"});
    EXPECT_NE(run.out.find("\"reason\":\"viewport_recovery_required\""), std::string::npos) << run.out;
    run = helper({"viewport-status"});
    EXPECT_EQ(run.exitCode, 1);

    // The device works again.
    std::string devices = fileText(world.path() / "machine" / "devices.json");
    devices.replace(devices.find("\"restartStops\":true"), 19, "\"restartStops\":false");
    devices.replace(devices.find("\"started\":false"), 15, "\"started\":true");
    world.writeFile("machine/devices.json", devices);
    run = helper({"viewport-recover"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out.rfind(R"({"viewportApplied":false,"deviceRestarted":true,"targetDisplayDeviceName":"",)"
                            R"("targetMonitorId":null,"width":0,"height":0,"refreshRate":0,"configurationPending":false,)"
                            R"("rebootRequired":false,"error":"","rollbackAttempted":true,"rollbackSucceeded":true,)"
                            R"("recovered":true,"recoveryRequired":false,"state":{)",
                            0),
              0u)
        << run.out;
    EXPECT_EQ(fileText(folder / "vdd_settings.xml"), shipped);
    EXPECT_EQ(desktop(), before);
    EXPECT_FALSE(fs::exists(folder / "zorvane-viewport-pending.txt"));
}

TEST(ViewportProgram, ASecondRunIsRefusedWhileOneHoldsTheMachine) {
    host::ScopedLinuxRoot world;
    const fs::path folder = writeViewportWorld(world);
    const int held = ::open((world.path() / "machine" / "viewport.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    host::ProgramRun run = helper({"viewport", kDisplay2, "1280", "720", "60"});
    EXPECT_EQ(run.out, "{\"error\":\"viewport_busy\"}\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(fs::exists(folder / "zorvane-viewport-original.xml"));
    ::close(held);
    run = helper({"viewport", kDisplay2, "1280", "720", "60"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
}

// A lock that another user could open (and hold for as long as they like) is refused as such,
// never answered as a "viewport_busy" that would last.
TEST(ViewportProgram, ALockOthersCouldHoldIsRefusedAsUntrusted) {
    host::ScopedLinuxRoot world;
    const fs::path folder = writeViewportWorld(world);
    const fs::path lock = world.path() / "machine" / "viewport.lock";
    const int held = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ::fchmod(held, 0666);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    host::ProgramRun run = helper({"viewport", kDisplay2, "1280", "720", "60"});
    EXPECT_EQ(run.out, "{\"error\":\"viewport_mutex_untrusted\"}\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(fs::exists(folder / "zorvane-viewport-original.xml"));
    // The run put a lock for itself alone in its place, which the holder of the old one cannot hold.
    run = helper({"viewport", kDisplay2, "1280", "720", "60"});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    ::close(held);
}

// A folder in the lock's place is someone else's object under that name, as a file others may
// open is: refused as untrusted, never a "viewport_busy" that would last.
TEST(ViewportProgram, AFolderInTheLocksPlaceIsRefusedAsUntrusted) {
    host::ScopedLinuxRoot world;
    const fs::path folder = writeViewportWorld(world);
    fs::create_directories(world.path() / "machine" / "viewport.lock");
    const host::ProgramRun run = helper({"viewport", kDisplay2, "1280", "720", "60"});
    EXPECT_EQ(run.out, "{\"error\":\"viewport_mutex_untrusted\"}\n");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_FALSE(fs::exists(folder / "zorvane-viewport-original.xml"));
}
#endif

}  // namespace
}  // namespace display_helper
