#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/text/text.h"
#include "host/bridge/session/launch_identity.h"
#include "foundation/platform/linux/owned_child_testing.h"

namespace host {
namespace {

TEST(LaunchIdentityLinux, ImagesAndProcessesOfThisMachine) {
    const LaunchIdentityAccess access = linuxLaunchIdentityAccess();
    EXPECT_TRUE(access.selfImageMatches(toWide(std::filesystem::read_symlink("/proc/self/exe").string())));
    EXPECT_EQ(access.runsAsLocalSystem(), ::getuid() == 0 && ::geteuid() == 0);

    const pid_t child = testing::forkOwnedChild();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const long fd = ::syscall(SYS_pidfd_open, child, 0);
    if (fd < 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        FAIL() << "pidfd_open";
    }
    const auto process = static_cast<std::uintptr_t>(fd);
    EXPECT_TRUE(access.processRunning(process));
    EXPECT_EQ(access.processIdentity(process).processId, static_cast<std::uint32_t>(child));
    ::kill(child, SIGKILL);
    siginfo_t info{};
    EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(access.processRunning(process));
    ::waitpid(child, nullptr, 0);
    ::close(static_cast<int>(fd));
}

}  // namespace
}  // namespace host
