#include "host/worker/worker_launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

std::size_t openDescriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// The service retries a failed launch every few seconds for as long as the session lasts: a
// descriptor left by each try ends in the descriptor limit.
TEST(UserWorker, FailedLaunchesLeaveTheDescriptorCountAsItWas) {
    struct Case {
        const char* name;
        std::function<void(WorkerLaunchAccess&)> fail;
    };
    const Case cases[] = {
        {"no user token",
         [](WorkerLaunchAccess& a) {
             a.workerToken = [](std::uint32_t) -> WorkerToken { throw WindowsOperationError("Worker token", 1008); };
         }},
        {"launch refused after the pipe and the job",
         [](WorkerLaunchAccess& a) {
             a.workerToken = [](std::uint32_t) -> WorkerToken { return std::make_shared<int>(1); };
             a.userSidText = [](const WorkerToken&) { return std::string("S-1-5-21-1-2-3-1001"); };
             a.launchSuspended = [](const WorkerToken&, const std::u16string&, const std::u16string&,
                                    const std::u16string&) -> LaunchedWorker {
                 throw WindowsOperationError("Launch interactive worker", 5);
             };
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerLaunchAccess access = platformWorkerLaunchAccess();
        c.fail(access);
        const std::size_t before = openDescriptors();
        for (int attempt = 0; attempt < 20; ++attempt) {
            std::atomic<bool> stop{false};
            std::atomic<bool> launched{false};
            bool exited = false;
            KernelValue retained = 0;
            WorkerExitReport report;
            EXPECT_THROW(UserWorker(access, 1, stop, &exited, &launched, &retained, &report), std::runtime_error);
            EXPECT_FALSE(launched.load());
            EXPECT_EQ(retained, 0u);
        }
        EXPECT_EQ(openDescriptors(), before);
    }
}

// A worker pipe whose socket no path can name, not even through its folder, fails as a name out
// of range (206) at the pipe's step, so the session's failure record can say why.
TEST(UserWorker, APipeThatNoPathCanNameFailsAsANameOutOfRange) {
    ScopedLinuxRoot root;
    std::filesystem::path deep = root.path();
    while (deep.native().size() <= 4096) deep /= std::string(250, 'd');  // past PATH_MAX
    const std::optional<std::string> previous = exchangeLinuxRootVariable(deep.string());
    WorkerLaunchAccess access = platformWorkerLaunchAccess();
    access.workerToken = [](std::uint32_t) -> WorkerToken { return std::make_shared<int>(1); };
    access.userSidText = [](const WorkerToken&) { return std::string("S-1-5-21-1-2-3-1001"); };
    bool launchTried = false;
    access.launchSuspended = [&](const WorkerToken&, const std::u16string&, const std::u16string&,
                                 const std::u16string&) -> LaunchedWorker {
        launchTried = true;
        throw WindowsOperationError("Launch interactive worker", 5);
    };
    std::atomic<bool> stop{false};
    std::uint32_t code = 0;
    std::string what;
    try {
        UserWorker worker(access, 1, stop, nullptr, nullptr, nullptr, nullptr);
    } catch (const WindowsOperationError& error) {
        code = error.code;
        what = error.what();
    }
    exchangeLinuxRootVariable(previous);
    EXPECT_EQ(code, 206u) << what;
    EXPECT_NE(what.find("Worker pipe"), std::string::npos) << what;
    EXPECT_FALSE(launchTried);
}

}  // namespace
}  // namespace host
