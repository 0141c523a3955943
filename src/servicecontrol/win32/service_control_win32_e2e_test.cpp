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

namespace host {
namespace {

using namespace std::chrono_literals;

constexpr wchar_t kServiceName[] = L"ZorvaneHostTest";

std::filesystem::path controlLog() {
    return std::filesystem::path(hostExecutablePath()).parent_path() / "ZorvaneHostTest.controls.txt";
}

// The service process: this program started by the manager. Run by hand, the dispatcher
// refuses at once (1063) and the test is skipped.
TEST(WindowsServiceChild, Run) {
    const ServiceHostAccess host = platformServiceHostAccess();
    std::atomic<bool> stop{false};
    std::uint32_t error = 0;
    const bool ran = host.runDispatcher(u"ZorvaneHostTest", [&](const std::u16string& name) {
        std::uint32_t e = 0;
        ServiceStatusHandle status;
        status = host.registerHandler(name, [&](const ServiceControlEvent& event) -> std::uint32_t {
            if (event.control == kServiceControlStop) {
                ServiceStatusProcess pending;
                pending.currentState = kServiceStopPending;
                pending.waitHint = 5000;
                std::uint32_t ignored = 0;
                host.setStatus(status, pending, ignored);
                stop = true;
                return 0;
            }
            if (event.control >= 128) {
                std::ofstream(controlLog(), std::ios::app) << event.control << "\n";
                return 0;
            }
            if (event.control == kServiceControlInterrogate) return 0;
            return ERROR_CALL_NOT_IMPLEMENTED;
        }, e);
        ServiceStatusProcess running;
        running.currentState = kServiceRunning;
        running.controlsAccepted = kServiceAcceptStop;
        host.setStatus(status, running, e);
        for (int i = 0; i < 1200 && !stop; ++i) std::this_thread::sleep_for(50ms);
        ServiceStatusProcess stopped;
        stopped.currentState = kServiceStopped;
        host.setStatus(status, stopped, e);
    }, error);
    if (!ran && error == kErrorFailedServiceControllerConnect) GTEST_SKIP() << "not started as a service";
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
                                     L"\" --gtest_filter=WindowsServiceChild.Run";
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
    EXPECT_TRUE(requestServiceCheck(access));
    setRunningServiceName(u"");
    std::ifstream log(controlLog());
    const std::string seen((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, "128\n129\n");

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
    setRunningServiceName(u"");
}

}  // namespace
}  // namespace host
