#include "foundation/platform/linux/process_facts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "foundation/platform/linux/simulated_sessions.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

TEST(LinuxProcessFacts, ExecutablePathIsThisProgram) {
    const std::string path = toUtf8(hostExecutablePath());
    EXPECT_EQ(path.find('\0'), std::string::npos);
    EXPECT_TRUE(std::filesystem::path(path).is_absolute());
    EXPECT_EQ(std::filesystem::path(path).filename(), "foundation_tests");
    EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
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
