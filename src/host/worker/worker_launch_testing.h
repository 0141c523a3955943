// Test help around the real worker launch: each started worker is shown to the test.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/worker/worker_launch.h"

namespace host::testing {

// Wraps access.launchSuspended so that `launched` sees each started worker's command line and
// process id.
inline void watchWorkerLaunches(WorkerLaunchAccess& access,
                                std::function<void(const std::u16string& commandLine, std::uint32_t processId)> launched) {
    auto launch = access.launchSuspended;
    access.launchSuspended = [launch, launched](const WorkerToken& token, const std::u16string& application,
                                                const std::u16string& commandLine, const std::u16string& directory) {
        const LaunchedWorker worker = launch(token, application, commandLine, directory);
        launched(commandLine, worker.processId);
        return worker;
    };
}

}  // namespace host::testing
