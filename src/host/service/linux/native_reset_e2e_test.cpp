// The administrator's native reset end to end on the simulated machine: the installed service
// whose display is held by a retirement marker a crash left behind, and the settings RPC of
// the installed console tool in alice's console session asking for the reset over the pipe.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/files/data_dir.h"
#include "foundation/files/file_text_testing.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/json.h"
#include "foundation/time/wait_testing.h"
#include "host/service/linux/service_e2e_testing.h"
#include "servicecontrol/linux/simulated_scm.h"
#include "servicecontrol/service_control.h"

namespace host {
namespace {

using testing::eventually;
using testing::fileText;

namespace fs = std::filesystem;

class NativeResetE2e : public LinuxRootTest {
protected:
    void SetUp() override {
        const fs::path bin = root.path() / "ProgramFiles" / "Zorvane" / "Host" / "1.0.0" / "bin";
        fs::create_directories(bin);
        for (const char* program : {"ZorvaneHost", "ZorvaneHostTool"}) fs::copy_file(builtProgram(program), bin / program);
        installedHost = bin / "ZorvaneHost";
        installedTool = bin / "ZorvaneHostTool";
        const ProgramRun laid = runProgram("/usr/bin/python3",
                                           {std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_machine.py",
                                            root.path().string(), "--programs", bin.string(), "--replace",
                                            "--qemu-console", "--virtual-display"});
        ASSERT_EQ(laid.exitCode, 0) << laid.err;
        installSimulatedService(u"ZorvaneHost", {installedHost.string(), "--service"});
        ensureHostDataDirectories();  // as setup leaves them
        // The native provider with the first display manager, whose stream profiles hold the display.
        root.writeFile("ProgramData/Zorvane/Host/native-display.json",
                       R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0000",)"
                       R"("displayManager":"v1"})" "\n");
    }

    Json state() const {
        try {
            return parseControlJson(fileText(data() / "native-display-state.json"));
        } catch (const std::exception&) {
            return Json();
        }
    }
    fs::path data() const { return root.path() / "ProgramData/Zorvane/Host"; }
    bool leaseActive() const {
        const Json s = state();
        return jsonMember(&s, "leaseActive") == Json(true);
    }

    // The settings RPC as the settings program starts it in alice's console session.
    ProgramRun settingsRpc(const std::string& request) const {
        ::setenv("ZORVANE_SIMULATED_SESSION", "1", 1);
        ProgramRun run = runProgram(installedTool, {"--settings-rpc-stdin"}, request);
        ::unsetenv("ZORVANE_SIMULATED_SESSION");
        return run;
    }

    fs::path installedHost;
    fs::path installedTool;
};

TEST_F(NativeResetE2e, TheConsoleToolResetsADisplayHeldByALeftOverRetirement) {
    {
        // A first run binds the driver, leases its output and gives it back at stop.
        testing::ServiceProcess service(installedHost, {"--service"});
        ASSERT_TRUE(eventually([&] { return leaseActive(); }, std::chrono::seconds(30))) << fileText(data() / "native-display-state.json") << fileText(data() / "events.jsonl");
        startOrStopService(u"ZorvaneHost", kServiceControlStop);
        ASSERT_EQ(service.wait(std::chrono::seconds(30)), 0);
    }
    ASSERT_TRUE(fs::exists(data() / "private/native-display-runtime.json"));
    // A retirement that crashed mid-write left its marker: the display is held from now on.
    std::ofstream(data() / "private/native-stream-retirement.json") << "{\"schema\":1,\"kind\":\"native-stream-retirement\"";

    testing::ServiceProcess service(installedHost, {"--service"});
    ASSERT_TRUE(eventually([&] {
        const Json s = state();
        return jsonMember(&s, "recoveryRequired") == Json(true) && jsonMember(&s, "leaseActive") == Json(false) &&
               !fs::is_empty(root.path() / "run/native-reset");
    }, std::chrono::seconds(30))) << fileText(data() / "native-display-state.json");

    const ProgramRun refused = settingsRpc(R"({"action":"resetNativeRecovery","confirmed":false})");
    EXPECT_EQ(refused.out,
              R"({"ok":true,"reset":{"type":"native.reset.result","ok":false,"code":"confirmation_required","moved":0,)"
              R"("steps":[{"step":"confirm","ok":false,"code":"confirmation_required"}]}})" "\n")
        << refused.err;

    const ProgramRun run = settingsRpc(R"({"action":"resetNativeRecovery","confirmed":true})");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Json reply = parseControlJson(run.out);
    const Json& reset = jsonMember(&reply, "reset");
    EXPECT_EQ(jsonString(&jsonMember(&reset, "code")), "reinitialized") << run.out;
    const Json& steps = jsonMember(&reset, "steps");
    ASSERT_TRUE(steps.isArray()) << run.out;
    std::vector<std::string> names;
    for (const Json& step : std::get<JsonArray>(steps)) names.push_back(jsonString(&jsonMember(&step, "step")));
    EXPECT_EQ(names, (std::vector<std::string>{"confirm", "session", "service", "sessions", "pending", "sdk", "console",
                                               "sessions", "archive", "reinitialize"}))
        << run.out;
    EXPECT_EQ(jsonMember(&reset, "moved"), Json(2.0)) << run.out;

    // Both journals lie in one archive folder; the owner record stays.
    std::vector<fs::path> archives;
    for (const auto& entry : fs::directory_iterator(data() / "private/native-recovery-reset")) archives.push_back(entry.path());
    ASSERT_EQ(archives.size(), 1u);
    EXPECT_TRUE(fs::exists(archives[0] / "native-stream-retirement.json"));
    EXPECT_TRUE(fs::exists(archives[0] / "native-display-runtime.json"));
    EXPECT_FALSE(fs::exists(data() / "private/native-stream-retirement.json"));
    EXPECT_TRUE(fs::exists(data() / "private/native-display.dpapi"));
    EXPECT_NE(fileText(data() / "events.jsonl").find(R"("event":"hostAction","values":{"action":210,"stage":7,"ok":true,"changed":true})"),
              std::string::npos)
        << fileText(data() / "events.jsonl");

    // Unbound and no longer held, the service binds and leases again, one generation on.
    ASSERT_TRUE(eventually([&] { return leaseActive(); }, std::chrono::seconds(30)))
        << fileText(data() / "native-display-state.json");
    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace host
