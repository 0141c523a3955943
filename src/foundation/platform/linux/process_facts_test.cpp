#include "foundation/platform/linux/process_facts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/platform/linux/simulated_sessions.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"
#include "foundation/time/wait_testing.h"

namespace host {
namespace {

TEST(LinuxProcessFacts, ExecutablePathIsThisProgram) {
    const std::string path = toUtf8(hostExecutablePath());
    EXPECT_EQ(path.find('\0'), std::string::npos);
    EXPECT_TRUE(std::filesystem::path(path).is_absolute());
    EXPECT_EQ(std::filesystem::path(path).filename(), "foundation_tests");
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
}

// A program whose file was replaced while it ran, as an update replaces the host's, and then put
// back: its image is still the path it was started from (the kernel's link adds " (deleted)"),
// so that a new start of that path, the worker's launch, finds the program there.
TEST(LinuxProcessFacts, TheImageOfAProgramReplacedWhileItRunsIsItsPath) {
    ScopedLinuxRoot root;
    const std::filesystem::path program = root.path() / "program";
    std::filesystem::copy_file("/bin/sleep", program);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(program.c_str(), "program", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{child};
    const std::string entry = std::to_string(child);
    std::error_code error;
    ASSERT_TRUE(testing::eventually([&] { return linuxProcessImage(entry, error) == program; }))
        << "the child runs the program";
    // Replaced by a new file moved into its place, then put back the same way.
    for (const char* step : {"replaced", "put back"}) {
        SCOPED_TRACE(step);
        const std::filesystem::path next = root.path() / "program.new";
        std::filesystem::copy_file("/bin/sleep", next);
        std::filesystem::rename(next, program);
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + entry + "/exe").string(), program.string() + " (deleted)")
            << "the kernel names the file the child runs as gone";
        EXPECT_EQ(linuxProcessImage(entry, error), program);
        EXPECT_FALSE(error);
    }
    EXPECT_EQ(linuxProcessImage("self", error), std::filesystem::read_symlink("/proc/self/exe"));
    EXPECT_TRUE(linuxProcessImage("0", error).empty());
    EXPECT_TRUE(error) << "no process 0";
}

TEST(LinuxProcessFacts, AdministratorMeansRoot) {
    EXPECT_EQ(isProcessAdministrator(), ::geteuid() == 0);
}

TEST_F(LinuxRootTest, ActiveUserSessionFromTheSimulatedList) {
    using S = SessionState;
    // No list: enumeration fails, so there is no user session.
    EXPECT_EQ(activeUserSessionId(), kNoSessionId);
    EXPECT_EQ(linuxProcessFactsAccess().activeConsoleSessionId(), kNoSessionId);

    struct Case {
        const char* name;
        std::vector<SimulatedSession> sessions;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {"console active among others",
         {{0, S::Disconnected, "", false, false},
          {1, S::Active, "alice", true, false},
          {3, S::Active, "bob", false, false}},
         1},
        {"only a remote session active",
         {{1, S::Connected, "", true, false}, {3, S::Active, "bob", false, false}},
         3},
        {"none active",
         {{0, S::Disconnected, "", false, false}, {1, S::Disconnected, "alice", true, false}},
         kNoSessionId},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeSimulatedSessions(c.sessions);
        EXPECT_EQ(activeUserSessionId(), c.expected);
    }

    root.writeFile("machine/sessions.json", "not json");
    EXPECT_EQ(activeUserSessionId(), kNoSessionId);
    EXPECT_FALSE(linuxProcessFactsAccess().enumerateSessions().has_value());
}

}  // namespace
}  // namespace host
