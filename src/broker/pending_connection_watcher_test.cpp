#include "broker/pending_connection_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "foundation/linux_root_testing.h"

namespace host {
namespace {

// Counts what the watcher did and lets the test wait for a count.
struct Observed {
    std::mutex mutex;
    std::condition_variable changed;
    int steps = 0;
    int notifies = 0;

    void add(int& counter) {
        std::lock_guard<std::mutex> lock(mutex);
        ++counter;
        changed.notify_all();
    }
    bool waitFor(const int& counter, int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return counter >= count; });
    }
};

TEST_F(LinuxRootTest, WatcherStepsWhenTheRequestFileAppearsAndNotifies) {
    const std::filesystem::path folder = root.path() / "private";
    std::filesystem::create_directories(folder);
    Observed seen;
    std::atomic<bool> retry{false};
    PendingConnectionSettings settings;
    settings.path = folder / "connection-request.dpapi";
    settings.stepHook = [&] {
        seen.add(seen.steps);
        return std::make_pair(true, retry.load());
    };
    settings.pollInterval = 10;
    // A retry interval far beyond the test: only the change notification can wake the watcher.
    settings.retryInterval = 600000;
    {
        PendingConnectionWatcher watcher([&] { seen.add(seen.notifies); }, settings);
        // Without the file nothing is stepped; the file renamed into place wakes the watcher.
        std::ofstream(folder / "connection-request.dpapi.new") << "x";
        std::filesystem::rename(folder / "connection-request.dpapi.new", settings.path);
        ASSERT_TRUE(seen.waitFor(seen.notifies, 1));
        EXPECT_GE(seen.steps, 1);
        // While the step asks to retry, the watcher polls.
        retry = true;
        std::ofstream(folder / "other.new") << "x";
        std::filesystem::rename(folder / "other.new", folder / "other");
        const int before = seen.steps;
        EXPECT_TRUE(seen.waitFor(seen.steps, before + 3));
    }  // stops and joins at once, whatever it waited for
    SUCCEED();
}

// The real step on a fake request binding: a commit made by another process is noticed once.
TEST_F(LinuxRootTest, WatcherNoticesACommitMadeElsewhereOnce) {
    const std::filesystem::path folder = root.path() / "private";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "connection-request.dpapi") << "x";
    struct NoGuard : ConnectionGuard {};
    std::mutex storedMutex;
    ConnectionRequest committed;
    committed.status = "approved";
    committed.committed = true;
    committed.approvedCredentials.hostId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    ConnectionAccess access;
    access.acquireStateLock = [](std::uint32_t) { return std::make_unique<NoGuard>(); };
    access.acquireNetworkLock = [](std::uint32_t) { return std::make_unique<NoGuard>(); };
    access.loadRequest = [&]() -> std::optional<ConnectionRequest> {
        std::lock_guard<std::mutex> lock(storedMutex);
        return committed;
    };
    access.nowMs = [] { return std::uint64_t{0}; };
    Observed seen;
    PendingConnectionSettings settings;
    settings.path = folder / "connection-request.dpapi";
    settings.pollInterval = 10;
    settings.retryInterval = 10;
    {
        PendingConnectionWatcher watcher([&] { seen.add(seen.notifies); }, settings, access);
        ASSERT_TRUE(seen.waitFor(seen.notifies, 1));
        // Another approval (a new registration) is noticed too; the same one is not again.
        std::ofstream(folder / "again.new") << "x";
        std::filesystem::rename(folder / "again.new", folder / "again");
        {
            std::lock_guard<std::mutex> lock(storedMutex);
            committed.approvedCredentials.hostId = "0f8fad5b-d9cb-469f-a165-70867728950e";
        }
        std::ofstream(folder / "more.new") << "x";
        std::filesystem::rename(folder / "more.new", folder / "more");
        ASSERT_TRUE(seen.waitFor(seen.notifies, 2));
    }
    EXPECT_EQ(seen.notifies, 2);
}

}  // namespace
}  // namespace host
