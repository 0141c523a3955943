// The autologon start-up recovery as the installed service runs it: a driver applying autologon
// is killed between the LSA step and the final step, and the next service start puts the
// machine back through the installed ZorvaneHostTool.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "accounts/autologon/autologon_controller.h"
#include "accounts/autologon/autologon_status.h"
#include "accounts/autologon/native_access.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "host/service/linux/service_e2e_testing.h"
#include "servicecontrol/linux/simulated_scm.h"
#include "servicecontrol/service_control.h"

namespace host {
namespace {

namespace fs = std::filesystem;
using autologon::AutologonRequest;
using autologon::NativeAccess;
using autologon::Secret;

constexpr char kWinlogon[] = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon";

class AutologonServiceE2e : public LinuxRootTest {
protected:
    void SetUp() override {
        root.writeFile("machine/computer-name", "PC\n");
        root.writeFile("machine/registry.json",
                       R"({"keys":{"HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon":{"DefaultUserName":{"type":"REG_SZ","data":"someone"}}}})");
        root.writeFile("machine/accounts.json",
                       R"({"lockoutThreshold":10,"users":[{"name":"alice","sid":"S-1-5-21-1-2-3-1001","password":"pw-alice","passwordSetAt":1700000000,"flags":65536}]})");
        ensureHostDataDirectories();
        // The layout setup leaves: the service starts the tool only from its own installation.
        const fs::path version = root.path() / "ProgramFiles" / "Zorvane" / "Host" / "1.0.0";
        fs::create_directories(version / "bin");
        for (const char* program : {"ZorvaneHost", "ZorvaneHostTool"})
            fs::copy_file(builtProgram(program), version / "bin" / program);
        root.writeFile("ProgramFiles/Zorvane/Host/1.0.0/zorvane-host.json",
                       R"({"product":"ZorvaneHost","version":"1.0.0","service":"ZorvaneHost"})");
        installedHost = version / "bin" / "ZorvaneHost";
        installSimulatedService(u"ZorvaneHost", {installedHost.string(), "--service"});
    }

    static std::string status() {
        NativeAccess access;
        return autologon::autologonStatusJson(autologon::autologonStatus(access, ""));
    }

    fs::path installedHost;
};

TEST_F(AutologonServiceE2e, TheServiceStartRepairsAnApplyKilledMidWay) {
    const pid_t driver = ::fork();
    ASSERT_GE(driver, 0);
    if (driver == 0) {
        // Dies by SIGKILL right before automatic logon would be switched on: every earlier step,
        // the LSA secret included, is on the machine and journalled.
        struct Dying : NativeAccess {
            void writeWinlogonValue(std::size_t index, const autologon::WinlogonValue& value) override {
                if (index == autologon::kAutoAdminLogon && value == autologon::winlogonStringValue(u"1"))
                    ::kill(::getpid(), SIGKILL);
                NativeAccess::writeWinlogonValue(index, value);
            }
        };
        try {
            Dying access;
            AutologonRequest request;
            request.operationId = "11111111-2222-4333-8444-555555555555";
            request.expectedRevision = autologon::autologonStatus(access, "").revision;
            request.confirmed = true;
            request.username = u"alice";
            request.password = Secret(u"pw-alice");
            request.passwordConfirmation = Secret(u"pw-alice");
            autologon::controlAutologon(access, request, "apply");
        } catch (...) {
        }
        ::_exit(3);  // the apply finished: the kill never came
    }
    int wait = 0;
    ASSERT_EQ(::waitpid(driver, &wait, 0), driver);
    ASSERT_TRUE(WIFSIGNALED(wait) && WTERMSIG(wait) == SIGKILL) << "driver status " << wait;
    {
        NativeAccess access;
        ASSERT_TRUE(access.readSnapshot().lsaPresent) << "the driver died before the LSA step";
    }
    ASSERT_NE(status().find(R"("state":"failed","reason":"repair_required")"), std::string::npos) << status();

    testing::ServiceProcess service(installedHost, {"--service"});
    ASSERT_TRUE(testing::waitForHostServiceState(kServiceRunning));
    // The service's owner runs the installed tool once. Its run takes the autologon lock without
    // waiting, so the test watches the record without the lock until the repair has ended.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto recordState = [] {
        NativeAccess access;
        const auto record = access.readRecord();
        return record ? record->state : std::string("none");
    };
    while (recordState() == "changing" && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(recordState(), "disabled");
    // The record's last write comes before the tool lets the lock go.
    std::string now = status();
    while (now.find("operation_busy") != std::string::npos && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        now = status();
    }
    EXPECT_NE(now.find(R"("state":"off")"), std::string::npos) << now;
    EXPECT_FALSE(readSimulatedRegistryValue(kWinlogon, "AutoAdminLogon"));
    const auto user = readSimulatedRegistryValue(kWinlogon, "DefaultUserName");
    ASSERT_TRUE(user);
    EXPECT_EQ(std::get<std::string>(user->data), "someone");
    {
        NativeAccess access;
        EXPECT_FALSE(access.readSnapshot().lsaPresent);
    }

    startOrStopService(u"ZorvaneHost", kServiceControlStop);
    EXPECT_EQ(service.wait(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace host
