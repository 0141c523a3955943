// The simulated machine's logons give the digest Windows' logon facts would.
#include <gtest/gtest.h>

#include <stdexcept>

#include "display/profile/logon_scope.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

class LogonScopeLinuxTest : public LinuxRootTest {};

std::string logonScopeErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST_F(LogonScopeLinuxTest, SessionsListTheirLogons) {
    SimulatedSession alice;
    alice.id = 2;
    alice.state = SessionState::Active;
    alice.userName = "alice";
    alice.console = true;
    alice.logonId = 77;
    alice.logonTime = 13350000000000;
    SimulatedSession bob = alice;
    bob.id = 3;
    bob.console = false;
    bob.userName = "bob";
    bob.logonType = 3;
    SimulatedSession carol = alice;
    carol.id = 4;
    carol.console = false;
    carol.userName = "carol";
    carol.logonTime = 0;
    writeSimulatedSessions({alice, bob, carol});
    EXPECT_EQ(parseSimulatedSessions(formatSimulatedSessions({alice, bob}))[1].logonType, 3u);

    const NativeRecoveryScope scope = recoveryScopeForSession(2);
    NativeLogonFacts facts;
    facts.tokenSession = facts.logonSession = 2;
    facts.authenticationLow = 77;
    facts.logonTime = 13350000000000;
    facts.logonType = 2;
    facts.sidMatchesToken = true;
    facts.sid = simulatedUserSid("alice");
    EXPECT_EQ(scope.logon, logonScopeFromFacts(2, facts, 1).logon);
    EXPECT_GT(scope.tick, 0u);
    struct Case {
        const char* name;
        std::uint32_t session;
    };
    const Case refused[] = {{"network logon", 3}, {"no logon time", 4}, {"no such session", 9}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(logonScopeErrorOf([&] { recoveryScopeForSession(c.session); }), "native_recovery_scope_unavailable");
    }
}

}  // namespace
}  // namespace host
