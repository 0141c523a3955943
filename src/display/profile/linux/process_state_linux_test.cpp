// What observeProcessState tells of a real child process through each part of its life.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "display/profile/process_identity.h"
#include "foundation/platform/linux/owned_child_testing.h"

namespace host {
namespace {

// A child that waits until its pipe is closed.
struct Child {
    pid_t pid = -1;
    int pipeWrite = -1;
    NativeStreamProcessIdentity identity;

    Child() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = testing::forkOwnedChild();
        if (pid == 0) {
            ::close(fds[1]);
            char byte;
            (void)!::read(fds[0], &byte, 1);
            ::_exit(0);
        }
        ::close(fds[0]);
        pipeWrite = fds[1];
        const long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd >= 0) {
            identity = processIdentity(static_cast<std::uintptr_t>(fd));
            ::close(static_cast<int>(fd));
        }
    }
    // Ends the child and waits, bounded, until it has exited; it stays unreaped.
    bool exitUnreaped() {
        const long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd < 0) return false;
        ::close(pipeWrite);
        pipeWrite = -1;
        pollfd entry{static_cast<int>(fd), POLLIN, 0};
        const bool exited = ::poll(&entry, 1, 10000) == 1;
        ::close(static_cast<int>(fd));
        return exited;
    }
    void reap() {
        if (pipeWrite >= 0) ::close(pipeWrite);
        pipeWrite = -1;
        if (pid > 0) ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Child() { reap(); }
};

// The state, with the handle the observation opened closed again; a process that exists is
// always answered with a handle.
NativeStreamProcessState observed(const NativeStreamProcessIdentity& identity) {
    const NativeStreamProcessObservation o = observeProcessState(identity);
    EXPECT_TRUE(o.handle.has_value());
    if (o.handle) closeProcessHandle(*o.handle);
    return o.state;
}

TEST(ProcessStateLinuxTest, ThroughAChildsLife) {
    Child child;
    ASSERT_GT(child.pid, 0);
    ASSERT_EQ(child.identity.processId, static_cast<std::uint32_t>(child.pid));
    ASSERT_NE(child.identity.creationTime, 0u);

    EXPECT_EQ(observed(child.identity), NativeStreamProcessState::running);
    EXPECT_EQ(processStateOf(child.identity), NativeStreamProcessState::running);
    NativeStreamProcessIdentity reused = child.identity;
    reused.creationTime += 1;
    EXPECT_EQ(observed(reused), NativeStreamProcessState::gone);
    struct Case {
        const char* name;
        NativeStreamProcessIdentity identity;
    };
    const Case unusable[] = {
        {"no id", {0, child.identity.creationTime}},
        {"id 0xFFFFFFFF", {0xFFFFFFFFu, child.identity.creationTime}},
        {"no creation time", {child.identity.processId, 0}},
    };
    for (const Case& c : unusable) {
        SCOPED_TRACE(c.name);
        const NativeStreamProcessObservation o = observeProcessState(c.identity);
        EXPECT_EQ(o.state, NativeStreamProcessState::unknown);
        EXPECT_FALSE(o.handle.has_value());
    }

    ASSERT_TRUE(child.exitUnreaped());
    EXPECT_EQ(processStateOf(child.identity), NativeStreamProcessState::gone);
    const NativeStreamProcessIdentity identity = child.identity;
    child.reap();
    EXPECT_EQ(processStateOf(identity), NativeStreamProcessState::gone);
}

}  // namespace
}  // namespace host
