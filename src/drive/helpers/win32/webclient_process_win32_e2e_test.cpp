// The WebClient service's process as the service control manager reports it, the identity the
// loopback WebDAV server serves: on a machine without the WebClient service (Wine) this test
// program stands in for it, installed and started under that service name; on one that has the
// service the stand-in cannot be installed and the test is skipped.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "drive/helpers/drive_availability.h"
#include "foundation/platform/process_facts.h"
#include "servicecontrol/service_control.h"
#include "servicecontrol/win32/stand_in_service_testing.h"

namespace host::drive {
namespace {

using namespace std::chrono_literals;

std::filesystem::path standInRecord() {
    return std::filesystem::path(hostExecutablePath()).parent_path() / "WebClientStandIn.pid.txt";
}

// The stand-in's service process: this program started by the manager as "WebClient". It writes
// its own process id, the truth the test compares with, and runs until stopped. Disabled, so a
// plain run of this program does not wait on a dispatcher that refuses (1063) only after seconds.
TEST(WebClientStandInChild, DISABLED_Run) {
    std::uint32_t error = 0;
    const bool ran = host::testing::runStandInService(u"WebClient", nullptr, [] {
        std::ofstream(standInRecord()) << ::GetCurrentProcessId();
    }, error);
    EXPECT_TRUE(ran) << error;
}

class WebClientStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!manager_) GTEST_SKIP() << "no service control manager here (" << ::GetLastError() << ")";
        std::error_code ignored;
        std::filesystem::remove(standInRecord(), ignored);
        const std::wstring command = L"\"" + std::filesystem::path(hostExecutablePath()).wstring() +
                                     L"\" --gtest_also_run_disabled_tests --gtest_filter=WebClientStandInChild.DISABLED_Run";
        service_ = ::CreateServiceW(manager_, L"WebClient", L"WebClient", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr,
                                    nullptr, nullptr, nullptr);
        // A machine with its own WebClient service keeps it untouched.
        if (!service_) GTEST_SKIP() << "the WebClient service cannot be stood in for here (" << ::GetLastError() << ")";
    }
    void TearDown() override {
        if (service_) {
            SERVICE_STATUS status{};
            ::ControlService(service_, SERVICE_CONTROL_STOP, &status);
            for (int i = 0; i < 200; ++i) {
                if (!::QueryServiceStatus(service_, &status) || status.dwCurrentState == SERVICE_STOPPED) break;
                std::this_thread::sleep_for(50ms);
            }
            ::DeleteService(service_);
            ::CloseServiceHandle(service_);
        }
        if (manager_) ::CloseServiceHandle(manager_);
        std::error_code ignored;
        std::filesystem::remove(standInRecord(), ignored);
    }

    // The process id the stand-in wrote once it runs; 0 when it did not within the wait.
    std::uint32_t standInProcess() {
        for (int i = 0; i < 600; ++i) {
            std::ifstream in(standInRecord());
            std::uint32_t pid = 0;
            if (in >> pid && pid != 0 && webClientProcessId() != 0) return pid;
            std::this_thread::sleep_for(50ms);
        }
        return 0;
    }

    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
};

TEST_F(WebClientStandIn, ProcessIdIsTheRunningServicesAndNoneOnceStopped) {
    EXPECT_EQ(webClientProcessId(), 0u) << "installed but stopped";
    ASSERT_TRUE(::StartServiceW(service_, 0, nullptr)) << ::GetLastError();
    const std::uint32_t pid = standInProcess();
    ASSERT_NE(pid, 0u);
    EXPECT_EQ(webClientProcessId(), pid);
    EXPECT_NE(pid, ::GetCurrentProcessId());
    SERVICE_STATUS status{};
    ASSERT_TRUE(::ControlService(service_, SERVICE_CONTROL_STOP, &status)) << ::GetLastError();
    bool gone = false;
    for (int i = 0; i < 600 && !gone; ++i) {
        gone = webClientProcessId() == 0;
        if (!gone) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "a stopped service has no process";
}

}  // namespace
}  // namespace host::drive
