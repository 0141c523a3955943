/*
 * Checks the install decision at three levels. A table runs ensureWinFsp on FakeBackend and
 * compares the outcome with the exact sequence of backend calls; a second table checks the JSON of
 * the settings action; the last test puts a real Machine over FakeMachine, so verification,
 * retries and pauses run as in the product.
 */
#include "winfsp/winfsp_install.h"

#include <gtest/gtest.h>

#include "winfsp/winfsp_testing.h"

namespace zorvane::winfsp {
namespace {

TEST(WinFspInstall, DecisionTable) {
    using Calls = std::vector<std::string>;
    // One row: the state the backend starts in, then the outcome and the calls expected from it.
    struct Case {
        const char* name;
        bool present;
        WinFspVersion version;
        bool packageMatches;
        // Left empty in rows where the installer must not run.
        std::deque<std::uint32_t> results;
        // What checkRuntime answers before and after an installer run. The "older" row starts with
        // a missing DLL and ends without an error, so the answer must come from after the upgrade.
        std::string runtime, runtimeAfter;
        const char* error;
        const char* action;
        bool restart;
        Calls calls;
    };
    const WinFspVersion none;
    // One build below the required 25156, the smallest step that still has to trigger an upgrade.
    const WinFspVersion older{2, 1, 25155, true};
    const WinFspVersion same{2, 1, 25156, true};
    // A higher minor with build 0: it must not look older just because 0 is below 25156.
    const WinFspVersion newer{2, 2, 0, true};
    // Its zeros would compare as older than 2.1.25156, so this row shows that validity is tested
    // before the comparison.
    const WinFspVersion unreadable{0, 0, 0, false};
    // Shared by the rows whose installer run fails: no runtime check and no record may follow.
    const Calls fresh{"installedVersion", "verify", "run"};
    const Case cases[] = {
        {"fresh, restart pending", false, none, true, {3010}, "", "", "", "installed", true,
         {"installedVersion", "verify", "run", "checkRuntime", "record:2.1.25156"}},
        {"fresh", false, none, true, {0}, "", "", "", "installed", false,
         {"installedVersion", "verify", "run", "checkRuntime", "record:2.1.25156"}},
        {"older: upgraded, not recorded", true, older, true, {0}, "winfsp_dll_missing", "", "", "upgraded", false,
         {"installedVersion", "verify", "run", "checkRuntime"}},
        {"current", true, same, true, {}, "", "", "", "skipped", false, {"installedVersion", "checkRuntime"}},
        {"newer", true, newer, true, {}, "", "", "", "skipped", false, {"installedVersion", "checkRuntime"}},
        {"unreadable version", true, unreadable, true, {}, "winfsp_load_failed", "", "winfsp_load_failed", "skipped",
         false, {"installedVersion", "checkRuntime"}},
        {"package mismatch", false, none, false, {}, "", "", "winfsp_package_mismatch", "skipped", false,
         {"installedVersion", "verify"}},
        {"installed, driver not yet running", false, none, true, {0}, "", "winfsp_driver_missing",
         "winfsp_driver_missing", "installed", false, {"installedVersion", "verify", "run", "checkRuntime"}},
        {"busy", false, none, true, {1618}, "", "", "winfsp_busy", "skipped", false, fresh},
        {"blocked 1625", false, none, true, {1625}, "", "", "winfsp_blocked", "skipped", false, fresh},
        {"blocked 1643", false, none, true, {1643}, "", "", "winfsp_blocked", "skipped", false, fresh},
        {"failed 1603", false, none, true, {1603}, "", "", "winfsp_install_failed", "skipped", false, fresh},
        {"failed 1638", false, none, true, {1638}, "", "", "winfsp_install_failed", "skipped", false, fresh},
        {"time limit", true, older, true, {1460}, "", "", "winfsp_install_failed", "skipped", false, fresh},
        {"not started", false, none, true, {kInstallerNotStarted}, "", "", "winfsp_unavailable", "skipped", false, fresh},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        backend.present = c.present;
        backend.version = c.version;
        backend.packageMatches = c.packageMatches;
        backend.installerResults = c.results;
        backend.runtime = c.runtime;
        backend.runtimeAfterInstall = c.runtimeAfter;
        // The file need not exist, as ensureWinFsp only hands the path to the backend.
        const WinFspInstallOutcome outcome = ensureWinFsp(backend, u"C:\\pkg.msi");
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.action, c.action);
        EXPECT_EQ(outcome.restart, c.restart);
        // Comparing the whole list catches a wrong order and an extra call as well as a missing
        // one.
        EXPECT_EQ(backend.calls, c.calls);
    }
}

TEST(WinFspInstall, ActionAnswers) {
    struct Case {
        const char* name;
        bool installed, confirmed;
        const char* json;
        bool ran;
    };
    // The two refusals must leave the backend alone; only the last row reaches the installer.
    const Case cases[] = {
        {"not confirmed", false, false, R"({"action":"skipped","restart":false,"error":"confirmation_required"})", false},
        {"already installed", true, true, R"({"action":"skipped","restart":false,"error":"winfsp_already_installed"})",
         false},
        {"installed now", false, true, R"({"action":"installed","restart":true,"error":""})", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeBackend backend;
        // Code 3010 is success with a restart pending, hence "restart":true in the last row.
        backend.installerResults = {3010};
        // Compared as text, so the order of the fields and the absence of spaces are fixed too.
        EXPECT_EQ(installWinFspAction(backend, u"C:\\pkg.msi", c.installed, c.confirmed), c.json);
        EXPECT_EQ(std::find(backend.calls.begin(), backend.calls.end(), "run") != backend.calls.end(), c.ran);
    }
}

// The whole path over the machine table: three busy runs 5 s apart, the log kept.
TEST(WinFspInstall, BusyInstallerOnTheMachine) {
    FakeMachine fake;
    fake.package = kFixturePackage;
    // As many busy answers as kInstallerRuns allows, so the last one becomes the final result.
    fake.msiexecResults = {1618, 1618, 1618};
    // The fixture package passes verification against this pin; otherwise the outcome would be
    // "winfsp_package_mismatch" and nothing would run.
    Machine machine(fake.access(), fixturePin());
    const WinFspInstallOutcome outcome = ensureWinFsp(machine, fake.packagePath);
    EXPECT_EQ(outcome.error, "winfsp_busy");
    EXPECT_EQ(fake.commandLines.size(), 3u);
    // Pauses fall between runs only: three runs leave two gaps, and nothing waits after the last.
    EXPECT_EQ(fake.pauses, (std::vector<std::uint32_t>{5000, 5000}));
    EXPECT_TRUE(fake.deleted.empty());
    EXPECT_TRUE(fake.records.empty());
    // The machine object is still alive here, so the package was let go by the run itself and not
    // by the destructor.
    EXPECT_EQ(fake.held, 0);
}

}  // namespace
}  // namespace zorvane::winfsp
