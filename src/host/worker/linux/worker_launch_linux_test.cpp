#include "host/worker/worker_launch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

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

}  // namespace
}  // namespace host
