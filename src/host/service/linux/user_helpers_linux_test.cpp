#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "host/service/user_helpers.h"
#include "print/linux/simulated_spooler.h"
#include "print/print_action.h"
#include "print/print_default.h"
#include "print/spooler_access.h"

namespace host {
namespace {

std::string defaultOf(const std::string& user) {
    const Json spooler = readSimulatedSpooler();
    return jsonString(&jsonMember(&jsonMember(&spooler, "defaults"), user));
}

// The service's default-printer switch, through the launcher the service installs, running the
// real ZorvaneHost "--print-default" as the session's user.
TEST(UserHelperPrinting, ASessionsDefaultPrinterSwitchesAndComesBack) {
    ScopedLinuxRoot root;
    root.writeFile("machine/sessions.json",
                   R"({"sessions":[{"id":0,"state":"disconnected","userName":""},)"
                   R"({"id":1,"state":"active","userName":"alice","console":true}]})");
    const std::string sessionPrinter = toUtf8(kSessionPrinterDisplayName);
    root.writeFile("machine/spooler.json", R"({"service":{"state":4,"startType":2},"printers":[{"name":")" +
                                               sessionPrinter + R"("},{"name":"Office"}],)"
                                               R"("defaults":{"alice":"Office","bob":"Office"}})");
    const std::filesystem::path host = std::filesystem::path(ZORVANE_BIN_DIR) / "ZorvaneHost";
    installUserHelperLauncher(drive::platformUserHelperStarter(host.u16string()));

    EXPECT_EQ(runDefaultPrinterHelper(1, "claim"), kPrintDefaultClaimed);
    EXPECT_EQ(defaultOf("alice"), sessionPrinter);
    EXPECT_EQ(defaultOf("bob"), "Office");
    EXPECT_EQ(runDefaultPrinterHelper(1, "release"), kPrintDefaultReleased);
    EXPECT_EQ(defaultOf("alice"), "Office");

    // No user in the session: the launcher's refusal, not "no launcher" (reason 8).
    EXPECT_EQ(runDefaultPrinterHelper(0, "claim"), kPrintDefaultFailed);
    EXPECT_EQ(threadDefaultPrinterResult().reason, kPrintDefaultNoSession);
    setUserHelperLauncher({});
}

}  // namespace
}  // namespace host
