#include "broker/status/broker_status_pipe.h"
#include "foundation/platform/error_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/time/wait_testing.h"
#include "pipe/local_pipe_server.h"

#include "foundation/platform/linux_root_testing.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <unistd.h>

#include "foundation/platform/linux/linux_root.h"
#include "pipe/linux/stale_socket_testing.h"
#include "foundation/platform/linux/owned_child_testing.h"
#endif

namespace host {
namespace {

std::u16string uniquePipeName() {
    static std::atomic<int> counter{0};
    BrokerStatusPipeAccess access = platformBrokerStatusPipeAccess();
    std::string name = "ZorvaneHost.BrokerStatus.test." + std::to_string(access.pipe.currentProcessId()) + "." +
                       std::to_string(counter++);
    return u"\\\\.\\pipe\\" + std::u16string(name.begin(), name.end());
}

class BrokerStatusPipe : public LinuxRootTest {
protected:
    BrokerStatusPipe() : access(platformBrokerStatusPipeAccess()), name(uniquePipeName()) {
        pid = access.pipe.currentProcessId();
        created = access.processCreationTime(access.openProcess(pid));
        tracker.status = BrokerStatus{kBrokerOnline, "", 1700000000000, 1700000000500, 0, 0, 0};
        stampFresh();
    }

    void stampFresh() {
        std::lock_guard<std::mutex> lock(tracker.mutex);
        const std::uint64_t now = access.tickMs();
        tracker.status.verifiedTick = now;
        tracker.status.heartbeatTick = now;
        tracker.status.attemptTick = now;
    }

    BrokerStatus read(const BrokerStatusPipeAccess& client) { return readBrokerStatus(name, pid, created, false, client); }

    BrokerStatusPipeAccess access;
    std::u16string name;
    std::uint32_t pid = 0;
    std::uint64_t created = 0;
    BrokerStatusTracker tracker;
};

TEST_F(BrokerStatusPipe, ServesTheCurrentRecordToAVerifiedClient) {
    ASSERT_NE(created, 0u);
    BrokerStatusServer server(tracker, name, u"", access);
    ASSERT_TRUE(server.waitUntilListening(5000));
    BrokerStatus status = read(access);
    EXPECT_EQ(status.phase, kBrokerOnline);
    EXPECT_EQ(status.readyUtc, 1700000000000u);
    EXPECT_EQ(status.heartbeatUtc, 1700000000500u);

    resetBrokerStatus(tracker, "unregistered");
    status = read(access);
    EXPECT_EQ(status.phase, kBrokerWaitingRegistration);
    EXPECT_EQ(status.reason, "unregistered");
}

// A name another instance holds at the service's start (anyone may create it first) is taken
// once it is free, and the record is served from then on.
TEST_F(BrokerStatusPipe, ANameHeldAtTheStartIsServedOnceItIsFree) {
    LocalPipeAccess::Server holder = access.pipe.createServer(name, kDefaultBrokerStatusSecurity);
    ASSERT_TRUE(holder);
    BrokerStatusServer server(tracker, name, u"", access);
    ASSERT_TRUE(testing::eventually([&] { return server.failedCreates() >= 1; }, std::chrono::seconds(30)));
    holder.reset();
    ASSERT_TRUE(server.waitUntilListening(30000));
    stampFresh();
    EXPECT_EQ(read(access).phase, kBrokerOnline);
}

TEST_F(BrokerStatusPipe, SilentClientIsCutAndTheNextOneServed) {
    BrokerStatusServer server(tracker, name, u"", access);
    ASSERT_TRUE(server.waitUntilListening(5000));
    LocalPipeOpen opened = LocalPipeOpen::unavailable;
    PipeHandle silent = access.pipe.openClient(name, 1000, opened);
    ASSERT_TRUE(silent);
    // The silent client never acknowledges; the server gives up after 750 ms and disconnects.
    std::uint8_t length[4] = {};
    ASSERT_TRUE(transferPipeBytes(access.pipe.io, silent, false, length, sizeof length, nullptr));
    std::string text(length[0] | (length[1] << 8), '\0');
    ASSERT_TRUE(transferPipeBytes(access.pipe.io, silent, false, text.data(), static_cast<std::uint32_t>(text.size()), nullptr));
    // A read that waits far longer than the server's 750 ms ends when the server cuts.
    const auto start = std::chrono::steady_clock::now();
    std::uint8_t more = 0;
    EXPECT_FALSE(transferLocalPipeBytes(access.pipe.io, silent, false, &more, 1, 30000, nullptr));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
        << "the server cut the silent client";
    access.pipe.io.cancelAndClose(silent);
    stampFresh();
    EXPECT_EQ(read(access).phase, kBrokerOnline);
}

TEST_F(BrokerStatusPipe, StaleSnapshotIsRefused) {
    BrokerStatusPipeAccess slowClock = access;
    const auto real = access.tickMs;
    slowClock.tickMs = [real] { return real() - 3000; };
    {
        std::lock_guard<std::mutex> lock(tracker.mutex);
        tracker.status.verifiedTick = tracker.status.heartbeatTick = tracker.status.attemptTick = 1;
    }
    BrokerStatusServer server(tracker, name, u"", slowClock);
    ASSERT_TRUE(server.waitUntilListening(5000));
    EXPECT_EQ(errorOf([&] { read(access); }), "Stale local broker status");
    // A client whose clock is behind the server's sees a snapshot from the future.
    BrokerStatusPipeAccess behind = access;
    behind.tickMs = [real] { return real() - 6000; };
    EXPECT_EQ(errorOf([&] { read(behind); }), "Stale local broker status");
}

TEST_F(BrokerStatusPipe, PipeServedByAnotherProcessIsRefused) {
    BrokerStatusServer server(tracker, name, u"", access);
    ASSERT_TRUE(server.waitUntilListening(5000));
    // The client believes the service is process 424242; the pipe's server is this process.
    const std::uint32_t foreign = 424242;
    BrokerStatusPipeAccess client = access;
    client.openProcess = [](std::uint32_t id) -> BrokerStatusPipeAccess::Process {
        return std::make_shared<std::uint32_t>(id);
    };
    client.processCreationTime = [](const BrokerStatusPipeAccess::Process&) -> std::uint64_t { return 77; };
    client.processIsRunning = [](const BrokerStatusPipeAccess::Process&) { return true; };
    std::optional<std::uint32_t> reported;
    auto realServerId = access.pipe.serverProcessId;
    client.pipe.serverProcessId = [&](const PipeHandle& pipe) {
        reported = realServerId(pipe);
        return reported;
    };
    EXPECT_EQ(errorOf([&] { readBrokerStatus(name, foreign, 77, false, client); }), "Local broker status peer changed");
    if (!reported) GTEST_SKIP() << "the platform does not report the pipe's server process";
    EXPECT_EQ(*reported, pid);
}

TEST_F(BrokerStatusPipe, PeerChecksComeFirst) {
    BrokerStatusServer server(tracker, name, u"", access);
    ASSERT_TRUE(server.waitUntilListening(5000));
    struct Case {
        const char* name;
        std::uint32_t pid;
        std::uint64_t creation;
        bool requireSystem;
        bool running;
        bool system;
        const char* error;
    };
    const Case cases[] = {
        {"wrong creation time", pid, created + 1, false, true, false, "Local broker status peer is unavailable"},
        {"zero creation time", pid, 0, false, true, false, "Local broker status peer is unavailable"},
        {"pid zero", 0, created, false, true, false, "Local broker status peer is unavailable"},
        {"not running", pid, created, false, false, false, "Local broker status peer is unavailable"},
        {"not LocalSystem", pid, created, true, true, false, "Local broker status peer is unavailable"},
        {"LocalSystem", pid, created, true, true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrokerStatusPipeAccess client = access;
        client.processIsRunning = [&](const BrokerStatusPipeAccess::Process&) { return c.running; };
        client.processRunsAsLocalSystem = [&](const BrokerStatusPipeAccess::Process&) { return c.system; };
        stampFresh();
        EXPECT_EQ(errorOf([&] { readBrokerStatus(name, c.pid, c.creation, c.requireSystem, client); }), c.error);
    }
    EXPECT_EQ(errorOf([&] { readBrokerStatus(uniquePipeName(), pid, created, false, access); }),
              "Local broker status is unavailable");
}

#ifndef _WIN32
TEST_F(BrokerStatusPipe, LinuxForeignProcessAndOwnerOnlySocket) {
    BrokerStatusServer server(tracker, name, u"", access);
    ASSERT_TRUE(server.waitUntilListening(5000));
    const std::string leaf(name.begin() + 9, name.end());
    struct stat info {};
    ASSERT_EQ(::stat(linuxRunFile(leaf).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A real other process, alive and with its own creation time, is not the pipe's server.
    pid_t child = testing::forkOwnedChild();
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    const auto childId = static_cast<std::uint32_t>(child);
    BrokerStatusPipeAccess::Process process = access.openProcess(childId);
    ASSERT_TRUE(process);
    const std::uint64_t childCreated = access.processCreationTime(process);
    EXPECT_NE(childCreated, 0u);
    EXPECT_TRUE(access.processIsRunning(process));
    EXPECT_EQ(errorOf([&] { readBrokerStatus(name, childId, childCreated, false, access); }),
              "Local broker status peer changed");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(errorOf([&] { readBrokerStatus(name, childId, childCreated, false, access); }),
              "Local broker status peer is unavailable");
}
#endif

#ifndef _WIN32
// Services killed without their clean stop left their sockets; the next server start removes
// those of processes that are gone and leaves a live one alone.
TEST_F(BrokerStatusPipe, LinuxServerStartRemovesSocketsOfEndedServices) {
    std::filesystem::create_directories(linuxRunDir());
    const testing::StaleSocketOwners owners;
    const auto stale = linuxRunFile("ZorvaneHost.BrokerStatus." + std::to_string(owners.ended));
    const auto live = linuxRunFile("ZorvaneHost.BrokerStatus." + std::to_string(owners.alive));
    ASSERT_TRUE(testing::makeLeftSocket(stale));
    ASSERT_TRUE(testing::makeLeftSocket(live));
    BrokerStatusServer server(tracker, name, u"", access);
    ASSERT_TRUE(server.waitUntilListening(5000));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(live));
}
#endif

TEST(BrokerStatusPipeName, CarriesTheProcessId) {
    EXPECT_EQ(brokerStatusPipeName(1234), u"\\\\.\\pipe\\ZorvaneHost.BrokerStatus.1234");
}

}  // namespace
}  // namespace host
