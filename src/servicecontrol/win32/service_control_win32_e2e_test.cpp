// The real service control manager: this test program installed as a service, started,
// controlled with user controls, queried and stopped through the Windows bindings.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "foundation/platform/process_facts.h"
#include "foundation/text/win32/wide_text.h"
#include "foundation/platform/windows_error.h"
#include "servicecontrol/service_control.h"
#include "servicecontrol/win32/stand_in_service_testing.h"

namespace host {
namespace {

using namespace std::chrono_literals;

constexpr wchar_t kServiceName[] = L"ZorvaneHostTest";

std::filesystem::path controlLog() {
    return std::filesystem::path(hostExecutablePath()).parent_path() / "ZorvaneHostTest.controls.txt";
}

// The service process: this program started by the manager, writing each user control it gets.
// Disabled, so a plain run of this program does not wait on a dispatcher that refuses (1063) only
// after seconds.
TEST(WindowsServiceChild, DISABLED_Run) {
    std::uint32_t error = 0;
    const bool ran = host::testing::runStandInService(u"ZorvaneHostTest", [](std::uint32_t control) {
        std::ofstream(controlLog(), std::ios::app) << control << "\n";
    }, nullptr, error);
    EXPECT_TRUE(ran) << error;
}

class WindowsServiceManager : public ::testing::Test {
protected:
    void SetUp() override {
        manager_ = ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (!manager_) GTEST_SKIP() << "no service control manager here (" << ::GetLastError() << ")";
        removeService();
        std::error_code ignored;
        std::filesystem::remove(controlLog(), ignored);
        const std::wstring command = L"\"" + std::filesystem::path(hostExecutablePath()).wstring() +
                                     L"\" --gtest_also_run_disabled_tests --gtest_filter=WindowsServiceChild.DISABLED_Run";
        SC_HANDLE service = ::CreateServiceW(manager_, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                             SERVICE_ERROR_IGNORE, command.c_str(), nullptr, nullptr,
                                             nullptr, nullptr, nullptr);
        if (!service) GTEST_SKIP() << "cannot install a service here (" << ::GetLastError() << ")";
        ::CloseServiceHandle(service);
    }
    void TearDown() override {
        if (!manager_) return;
        removeService();
        ::CloseServiceHandle(manager_);
        std::error_code ignored;
        std::filesystem::remove(controlLog(), ignored);
    }

    void removeService() {
        SC_HANDLE service = ::OpenServiceW(manager_, kServiceName, SERVICE_ALL_ACCESS);
        if (!service) return;
        SERVICE_STATUS status{};
        ::ControlService(service, SERVICE_CONTROL_STOP, &status);
        for (int i = 0; i < 200; ++i) {
            if (!::QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED) break;
            std::this_thread::sleep_for(50ms);
        }
        ::DeleteService(service);
        ::CloseServiceHandle(service);
    }

    bool waitForState(const ServiceControlAccess& access, std::uint32_t state) {
        for (int i = 0; i < 600; ++i) {
            if (queryServiceRunning(access, u"ZorvaneHostTest").state == state) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    SC_HANDLE manager_ = nullptr;
};

TEST_F(WindowsServiceManager, StartControlQueryAndStopThroughTheBindings) {
    ServiceControlAccess access = platformServiceControlAccess();
    startOrStopService(access, u"ZorvaneHostTest", 0);
    ASSERT_TRUE(waitForState(access, kServiceRunning));
    EXPECT_NO_THROW(startOrStopService(access, u"ZorvaneHostTest", 0));

    // The service process tells who it is by its process id, whatever its name.
    std::uint32_t error = 0;
    const ScHandle scm = access.openManager(kScManagerConnect, error);
    const ScHandle service = access.openService(scm, u"ZorvaneHostTest", kServiceQueryStatus, error);
    ASSERT_TRUE(service);
    ServiceStatusProcess status;
    ASSERT_TRUE(access.queryStatus(service, status, error));
    const auto found = serviceOfProcess(access, status.processId);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->name, u"ZorvaneHostTest");

    setRunningServiceName(u"ZorvaneHostTest");  // address the test service as the host service
    requestServiceReload(access);
    EXPECT_TRUE(requestRunningServiceReload(access));
    EXPECT_TRUE(requestServiceCheck(access));
    setRunningServiceName(u"");
    std::ifstream log(controlLog());
    const std::string seen((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "128\n128\n129\n");

    startOrStopService(access, u"ZorvaneHostTest", kServiceControlStop);
    ASSERT_TRUE(waitForState(access, kServiceStopped));
    EXPECT_NO_THROW(startOrStopService(access, u"ZorvaneHostTest", kServiceControlStop));
    setRunningServiceName(u"ZorvaneHostTest");
    try {
        requestServiceReload(access);
        ADD_FAILURE() << "reload of a stopped service";
    } catch (const WindowsOperationError& e) {
        EXPECT_EQ(e.code, kErrorServiceNotActive);
    }
    // What was stored for the service is loaded as it starts: a stopped one is owed no reload.
    EXPECT_FALSE(requestRunningServiceReload(access));
    setRunningServiceName(u"");
}

}  // namespace
}  // namespace host
