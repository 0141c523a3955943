// Console readiness and the settings program's transfer on the simulated machine's sessions.
#include <gtest/gtest.h>

#include <cstdlib>

#include "accounts/console_readiness.h"
#include "accounts/console_sessions.h"
#include "accounts/console_transfer.h"
#include "accounts/local_accounts.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

class SimulatedConsoleSessions : public LinuxRootTest {
protected:
    void SetUp() override {
        root.writeFile("machine/accounts.json", R"({"users":[{"name":"alice","sid":")" + simulatedUserSid("alice") +
                                                    R"("},{"name":"bob","sid":")" + simulatedUserSid("bob") + R"("}]})");
        ::setenv("ZORVANE_SIMULATED_SESSION", "2", 1);
    }
    void TearDown() override { ::unsetenv("ZORVANE_SIMULATED_SESSION"); }

    void sessions(const std::string& list) { root.writeFile("machine/sessions.json", R"({"sessions":[)" + list + "]}"); }

    WindowsSessionReadiness readiness() {
        ConsoleDisplayStatus status;
        status.nativeProviderEnabled = status.displayInstalled = status.displayDeviceReady = true;
        const ConsoleSessionApi api = platformConsoleSessionApi();
        status.consoleSessionId = static_cast<std::int32_t>(api.activeConsoleSessionId());
        status.identity = lookupStreamConsoleIdentity(static_cast<std::uint32_t>(status.consoleSessionId), api,
                                                      platformLocalAccountApi(), [] {
                                                          return *sidFromText(toWide(simulatedUserSid("alice")));
                                                      });
        return windowsSessionReadiness(status);
    }

    ConsoleTransferResult transferOwnSession() {
        const ConsoleSessionApi api = platformConsoleSessionApi();
        const LocalAccountApi accounts = platformLocalAccountApi();
        DisplayState display;
        display.installed = display.deviceReady = 1;
        return requestOwnConsoleTransfer(2, 1, true, api,
                                         [&] { return observeConsoleTransfer(display, true, api, accounts, true); });
    }

    static constexpr char kEmptyConsole[] = R"({"id":0,"state":"disconnected","userName":""},)"
                                            R"({"id":1,"state":"active","userName":"","console":true},)";
};

TEST_F(SimulatedConsoleSessions, AccountInAnRdpSessionMovesOntoTheConsole) {
    sessions(std::string(kEmptyConsole) + R"({"id":2,"state":"active","userName":"alice","logonId":77})");
    WindowsSessionReadiness before = readiness();
    EXPECT_EQ(before.reason, "rdp_session_active");
    EXPECT_TRUE(before.eligible);
    EXPECT_EQ(before.binding.sessionId, 2u);
    EXPECT_EQ(before.binding.authenticationLow, 77u);

    const ConsoleTransferResult result = transferOwnSession();
    EXPECT_TRUE(result.requested);
    EXPECT_TRUE(result.completed);
    const std::vector<SimulatedSession> after = readSimulatedSessions();
    EXPECT_EQ(simulatedConsoleSessionId(after), 2u);

    const WindowsSessionReadiness ready = readiness();
    EXPECT_TRUE(ready.ready);
    EXPECT_TRUE(sameSourceBinding(ready.binding, before.binding));
}

TEST_F(SimulatedConsoleSessions, AnotherUserAtTheConsole) {
    sessions(R"({"id":1,"state":"active","userName":"bob","console":true},)"
             R"({"id":2,"state":"active","userName":"alice"})");
    EXPECT_EQ(readiness().reason, "console_in_use");
    try {
        transferOwnSession();
        ADD_FAILURE() << "transfer ran";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "console_transfer_console_in_use");
    }
    EXPECT_EQ(simulatedConsoleSessionId(readSimulatedSessions()), 1u);
}

TEST_F(SimulatedConsoleSessions, RefusedAndStalledConnects) {
    sessions(std::string(kEmptyConsole) + R"({"id":2,"state":"active","userName":"alice","connectError":5})");
    EXPECT_EQ(platformConsoleSessionApi().connectSession(2, 1), 5u);
    EXPECT_THROW(transferOwnSession(), std::runtime_error);

    sessions(std::string(kEmptyConsole) + R"({"id":2,"state":"active","userName":"alice","connectStays":true})");
    const ConsoleTransferResult stalled = transferOwnSession();
    EXPECT_TRUE(stalled.requested);
    EXPECT_FALSE(stalled.completed);
}

}  // namespace
}  // namespace host
