#include "broker/requests/pending_connection_watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>

#include "foundation/platform/linux_root_testing.h"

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

// The real step on a fake request binding whose stored request is committed.
struct CommittedStore {
    struct NoGuard : ConnectionGuard {};
    std::mutex mutex;
    std::string hostId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    Observed seen;

    ConnectionAccess access() {
        ConnectionAccess access;
        access.acquireStateLock = [](std::uint32_t) { return std::make_unique<NoGuard>(); };
        // Every pass steps first: the count of passes begun.
        access.acquireNetworkLock = [this](std::uint32_t) {
            seen.add(seen.steps);
            return std::make_unique<NoGuard>();
        };
        access.loadRequest = [this]() -> std::optional<ConnectionRequest> {
            std::lock_guard<std::mutex> lock(mutex);
            ConnectionRequest committed;
            committed.status = "approved";
            committed.committed = true;
            committed.approvedCredentials.hostId = hostId;
            return committed;
        };
        access.nowMs = [] { return std::uint64_t{0}; };
        return access;
    }
};

// A file renamed into the folder: the watcher passes again.
void touch(const std::filesystem::path& folder, const char* name) {
    std::ofstream(folder / (std::string(name) + ".new")) << "x";
    std::filesystem::rename(folder / (std::string(name) + ".new"), folder / name);
}

// The commit the service found at start is the registration it loads: no start reloads it.
// A commit made elsewhere later (a new approved host id) is noticed, once.
TEST_F(LinuxRootTest, WatcherReloadsOnlyForACommitMadeAfterItStarted) {
    const std::filesystem::path folder = root.path() / "private";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "connection-request.dpapi") << "x";
    PendingConnectionSettings settings;
    settings.path = folder / "connection-request.dpapi";
    settings.pollInterval = 10;
    settings.retryInterval = 10;
    for (int start = 0; start < 10; ++start) {
        SCOPED_TRACE(start);
        CommittedStore store;
        PendingConnectionWatcher watcher([&] { store.seen.add(store.seen.notifies); }, settings, store.access());
        ASSERT_TRUE(store.seen.waitFor(store.seen.steps, 1));
        // A second pass begins only after the first one ended (and would have notified).
        touch(folder, "again");
        ASSERT_TRUE(store.seen.waitFor(store.seen.steps, 2));
        std::lock_guard<std::mutex> lock(store.seen.mutex);
        EXPECT_EQ(store.seen.notifies, 0);
    }
    CommittedStore store;
    {
        PendingConnectionWatcher watcher([&] { store.seen.add(store.seen.notifies); }, settings, store.access());
        ASSERT_TRUE(store.seen.waitFor(store.seen.steps, 1));
        {
            std::lock_guard<std::mutex> lock(store.mutex);
            store.hostId = "0f8fad5b-d9cb-469f-a165-70867728950e";
        }
        touch(folder, "more");
        ASSERT_TRUE(store.seen.waitFor(store.seen.notifies, 1));
        const int passes = store.seen.steps;
        touch(folder, "again");
        ASSERT_TRUE(store.seen.waitFor(store.seen.steps, passes + 1));
        touch(folder, "more");
        ASSERT_TRUE(store.seen.waitFor(store.seen.steps, passes + 2));
    }
    EXPECT_EQ(store.seen.notifies, 1);
}

}  // namespace
}  // namespace host
