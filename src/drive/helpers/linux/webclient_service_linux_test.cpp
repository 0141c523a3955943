// Preparing the WebClient against the simulated service manager, with tools/simulated_webclient.py
// as the service and the real "--drive-mount" asking each session for other WebDAV drives.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "drive/helpers/drive_availability.h"
#include "drive/helpers/user_helper.h"
#include "drive/helpers/webclient_service.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/machine_file.h"
#include "foundation/platform/linux/simulated_registry.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"
#include "servicecontrol/service_control.h"

namespace host::drive {
namespace {

const std::string kParameters = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\Parameters";

class WebClientLinux : public LinuxRootTest {
protected:
    void SetUp() override {
        root.writeFile("machine/sessions.json",
                       R"({"sessions":[{"id":0,"state":"disconnected","userName":""},)"
                       R"({"id":1,"state":"active","userName":"alice","console":true},)"
                       R"({"id":2,"state":"active","userName":"bob"}]})");
        writeSimulatedRegistryValue("HKLM\\SYSTEM\\CurrentControlSet\\Services\\WebClient\\NetworkProvider", "Name",
                                    "REG_SZ", Json("Web Client Network"));
        access = platformWebClientAccess();
        const UserHelperStarter start =
            platformUserHelperStarter((std::filesystem::path(ZORVANE_BIN_DIR) / "ZorvaneHost").u16string());
        access.connections = [this, start](std::uint32_t session) {
            ++helperRuns;
            return launchUserHelperProcess(session, "{\"op\":\"connections\"}", kConnectionsHelperTimeoutMs,
                                           u"--drive-mount", start);
        };
    }
    void TearDown() override {
        // The stand-in runs detached; stop it through the manager, or end it.
        if (const std::uint32_t pid = access.processId(); pid != 0) {
            if (!access.control(false)) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    void installWebClient(int startType) {
        root.writeFile("machine/services.json",
                       R"({"services":{"WebClient":{"command":["/usr/bin/python3",")" + std::string(ZORVANE_SOURCE_DIR) +
                           R"(/tools/simulated_webclient.py"],"startType":)" + std::to_string(startType) +
                           R"(,"state":1}}})");
    }
    WebClientAccess access;
    int helperRuns = 0;
};

// The same machine under a root so long that the service's sockets (its control socket and the
// redirector's) pass what a socket address holds.
class WebClientLongRoot : public WebClientLinux {
protected:
    void SetUp() override {
        root.deepen(120);
        WebClientLinux::SetUp();
    }
};

TEST_F(WebClientLinux, AnAbsentOrDisabledServiceIsUnavailableWithoutAHelper) {
    struct Case {
        const char* name;
        int startType;  // 0: not installed
    };
    for (const Case& c : {Case{"absent", 0}, Case{"disabled", 4}}) {
        SCOPED_TRACE(c.name);
        if (c.startType != 0) installWebClient(c.startType);
        WindowsWebClient web(access);
        const WebClientPreparation p = prepareWebClient(web);
        EXPECT_EQ(p.stage, 7u);
        EXPECT_EQ(p.error, "drive_webclient_unavailable");
        EXPECT_EQ(helperRuns, 0);
        EXPECT_FALSE(readSimulatedRegistryValue(kParameters, "FileSizeLimitInBytes"));
    }
}

TEST_F(WebClientLinux, AStoppedServiceIsStartedWithRaisedLimits) {
    installWebClient(3);
    WindowsWebClient web(access);
    const WebClientPreparation p = prepareWebClient(web);
    EXPECT_EQ(p.stage, 6u);
    EXPECT_EQ(p.error, "");
    EXPECT_TRUE(p.started);
    EXPECT_EQ(queryWebClientServiceState(), 3u);
    EXPECT_NE(access.processId(), 0u);
    EXPECT_TRUE(access.startRecord());
    EXPECT_TRUE(readSimulatedRegistryValue(kParameters, "FileSizeLimitInBytes"));
    EXPECT_EQ(helperRuns, 0);
    // Stopping goes through the service's own control and leaves the manager's record stopped.
    EXPECT_TRUE(access.control(false));
    EXPECT_TRUE(web.waitState(2));
}

TEST_F(WebClientLinux, ADriveOfAnotherUserKeepsTheRunningServiceAndItsOldLimits) {
    installWebClient(3);
    ASSERT_TRUE(WindowsWebClient(access).start());
    const std::uint32_t before = access.processId();
    ASSERT_NE(before, 0u);
    root.writeFile("machine/wnet.json",
                   R"({"users":{"bob":[{"local":"W:","remote":"\\\\files.example@SSL\\DavWWWRoot\\team",)"
                   R"("provider":"Web Client Network"}]}})");
    WindowsWebClient web(access);
    const WebClientPreparation p = prepareWebClient(web);
    EXPECT_EQ(p.stage, 10u);
    EXPECT_EQ(p.error, "");
    EXPECT_TRUE(p.oldLimit);
    EXPECT_FALSE(p.restarted);
    EXPECT_GE(helperRuns, 1);
    EXPECT_EQ(access.processId(), before);

    // Without the foreign drive the limits are already raised, and nothing is needed.
    root.writeFile("machine/wnet.json", "{}");
    const WebClientPreparation again = prepareWebClient(web);
    EXPECT_EQ(again.stage, 8u);
    EXPECT_FALSE(again.oldLimit);
}

TEST_F(WebClientLongRoot, TheServiceStartsServesAReadAndStops) {
    ASSERT_GT((root.path() / "run" / "webclient-redirector.sock").native().size(), 107u);
    installWebClient(3);
    WindowsWebClient web(access);
    const WebClientPreparation p = prepareWebClient(web);
    EXPECT_EQ(p.error, "");
    ASSERT_TRUE(p.started);
    // A program of the session reads through the redirector; no WebDAV server answers on port 1.
    const std::string tool = std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_webclient.py";
    const ProgramRun read = runProgram("/usr/bin/python3", {tool, "--read", "\\\\localhost@1\\tok\\f.txt"});
    EXPECT_EQ(read.exitCode, 0) << read.err;
    EXPECT_EQ(read.out, "0\n") << "the service answered that the server gave nothing";
    EXPECT_TRUE(access.control(false));
    EXPECT_TRUE(web.waitState(2));
}

}  // namespace
}  // namespace host::drive
