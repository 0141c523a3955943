// The connection locks across processes: a second process's 0 ms try gets nothing, the lock of
// a process that died is free, and a lock file a stranger could use is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "broker/requests/connection_request.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/linux/owned_child_testing.h"

namespace host {
namespace {

// A child that takes the lock, tells the parent through a pipe, then waits for the parent's
// word and ends without releasing anything.
struct Holder {
    pid_t pid = -1;
    int toParent[2] = {-1, -1};
    int toChild[2] = {-1, -1};

    explicit Holder(std::u16string_view name) {
        EXPECT_EQ(::pipe(toParent), 0);
        EXPECT_EQ(::pipe(toChild), 0);
        pid = testing::forkOwnedChild();
        if (pid == 0) {
            ConnectionGuardPtr guard = acquireConnectionLock(name, 0);
            const char held = guard ? 'y' : 'n';
            [[maybe_unused]] ssize_t n = ::write(toParent[1], &held, 1);
            char go = 0;
            n = ::read(toChild[0], &go, 1);
            ::_exit(0);  // the guard's destructor never runs
        }
        char held = 0;
        EXPECT_EQ(::read(toParent[0], &held, 1), 1);
        EXPECT_EQ(held, 'y');
    }
    void end() {
        const char go = 'x';
        [[maybe_unused]] ssize_t n = ::write(toChild[1], &go, 1);
        int status = 0;
        ::waitpid(pid, &status, 0);
        pid = -1;
    }
    ~Holder() {
        if (pid > 0) end();
        for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
    }
};

TEST_F(LinuxRootTest, ConnectionLockIsOneProcessAtATimeAndFreedByDeath) {
    Holder holder(kConnectionNetworkLockName);
    EXPECT_EQ(acquireConnectionLock(kConnectionNetworkLockName, 0), nullptr);
    EXPECT_EQ(acquireConnectionLock(kConnectionNetworkLockName, 30), nullptr) << "a bounded wait times out";
    EXPECT_NE(acquireConnectionLock(kConnectionStateLockName, 0), nullptr) << "the other lock is free";
    holder.end();
    ConnectionGuardPtr taken = acquireConnectionLock(kConnectionNetworkLockName, 0);
    EXPECT_NE(taken, nullptr) << "the dead holder's lock is taken";
    // Held in this process too: a second open of the lock is refused until the guard goes.
    EXPECT_EQ(acquireConnectionLock(kConnectionNetworkLockName, 0), nullptr);
    taken.reset();
    EXPECT_NE(acquireConnectionLock(kConnectionNetworkLockName, 0), nullptr);
}

TEST_F(LinuxRootTest, ConnectionLockUsableByOthersIsRefused) {
    ASSERT_NE(acquireConnectionLock(kConnectionStateLockName, 0), nullptr);
    const std::filesystem::path folder = linuxRunDir() / "connection-locks";
    const std::filesystem::path file = folder / "Global_ZorvaneHost.Connection.State.lock";
    ASSERT_TRUE(std::filesystem::exists(file));
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::function<void()> repair;
    };
    const Case cases[] = {
        {"file writable by everyone", [&] { ::chmod(file.c_str(), 0666); }, [&] { ::chmod(file.c_str(), 0600); }},
        {"file of another user", [&] { EXPECT_EQ(::chown(file.c_str(), 4242, 4242), 0); },
         [&] { EXPECT_EQ(::chown(file.c_str(), ::geteuid(), ::getegid()), 0); }},
        {"folder open to the group", [&] { ::chmod(folder.c_str(), 0770); }, [&] { ::chmod(folder.c_str(), 0700); }},
        {"a link in place of the file",
         [&] {
             std::filesystem::remove(file);
             std::filesystem::create_symlink(root.path() / "elsewhere", file);
         },
         [&] { std::filesystem::remove(file); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.spoil();
        try {
            acquireConnectionLock(kConnectionStateLockName, 0);
            ADD_FAILURE() << "taken";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Unsafe connection lock owner or ACL");
        }
        c.repair();
        EXPECT_NE(acquireConnectionLock(kConnectionStateLockName, 0), nullptr);
    }
}

}  // namespace
}  // namespace host
