// The request handlers' own decisions over fakes: relative paths of placed files, the WinFsp
// decision and exit-code table, the device handler's checks, the restart sequence and the
// tray relaunch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>

#include "setup/engine/native_display_package.h"
#include "setup/engine/payload_engine.h"
#include "setup/engine/restart_actions.h"
#include "setup/engine/setup_channel.h"
#include "setup/engine/shortcuts.h"
#include "setup/engine/winfsp_requests.h"
#include "winfsp/winfsp_testing.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

// A null expectation means the path is refused. The one change made to accepted paths is "/" to
// "\", which the first row pins; the rows after it pass through unaltered.
TEST(SetupRequests, RelativePathsOfPlacedFiles) {
    struct Case {
        std::u16string path;
        std::optional<std::u16string> normalized;
    };
    // Reserved device names are refused in either case, with an extension and in a later segment
    // (sub/Nul.txt, CoM0.log), while names that merely begin like one pass (COM10, LPT12.txt,
    // console.txt). A segment of 255 characters passes and one of 256 does not. The
    // control-character row is written as two literals because "\x01b" would be read as one hex
    // escape.
    const Case cases[] = {
        {u"bin/ZorvaneHost.exe", u"bin\\ZorvaneHost.exe"},
        {u"a\\b\\c.dll", u"a\\b\\c.dll"},
        {u"COM10", u"COM10"},
        {u"LPT12.txt", u"LPT12.txt"},
        {u"console.txt", u"console.txt"},
        {u"CONIN$x", u"CONIN$x"},
        {u"a//b", std::nullopt},
        {u"/a", std::nullopt},
        {u"\\a", std::nullopt},
        {u"a/", std::nullopt},
        {u"./a", std::nullopt},
        {u"a/../b", std::nullopt},
        {u"a /b", std::nullopt},
        {u"a./b", std::nullopt},
        {u" a", std::nullopt},
        {u"a:b", std::nullopt},
        {u"a?b", std::nullopt},
        {u"a\x01" u"b", std::nullopt},
        {u"con", std::nullopt},
        {u"sub/Nul.txt", std::nullopt},
        {u"CoM0.log", std::nullopt},
        {u"lpt9", std::nullopt},
        {u"CONOUT$", std::nullopt},
        {u"", std::nullopt},
        {std::u16string(1025, u'a'), std::nullopt},
        {std::u16string(256, u'a'), std::nullopt},
        {std::u16string(255, u'a'), std::u16string(255, u'a')},
    };
    for (const Case& c : cases) {
        // Narrows each UTF-16 unit to a char and shows at most 40 of them, so the rows of 255 and
        // more stay short in a failure message; min() keeps the end iterator inside the shorter
        // paths.
        SCOPED_TRACE(std::string(c.path.begin(), c.path.begin() + std::min<std::size_t>(c.path.size(), 40)));
        EXPECT_EQ(normalizeRelativePath(c.path), c.normalized);
    }
}

// The fourth member is set to true for a version whose numbers are given. Rows that write {}
// instead stand for a version without numbers.
zorvane::winfsp::WinFspVersion versionOf(std::uint32_t major, std::uint32_t minor, std::uint32_t build) {
    return zorvane::winfsp::WinFspVersion{major, minor, build, true};
}

// An absolute root in the form of the building platform. The other members keep their defaults, so
// a test that relies on another folder has to set it.
SetupPaths fakePaths() {
    SetupPaths paths;
#ifdef _WIN32
    paths.programFiles = L"C:\\Program Files";
#else
    paths.programFiles = "/ProgramFiles";
#endif
    return paths;
}

TEST(SetupRequests, WinFspStateAndInstallation) {
    zorvane::winfsp::FakeBackend fake;
    // The handler keeps working on this one fake, so the test steers it by changing the fake
    // between requests. The last argument is a path check that accepts whatever it is given.
    WinFspRequestHandler handler(fakePaths(), "1.0.0", &fake, [](const fs::path&) { return true; });
    // Taken from the handler because an install request must name exactly the package path the
    // handler itself works out.
    const std::string package = handler.packagePath().string();
    // Sends the fields and also expects handle() to return true, meaning the handler claimed the
    // request; an error reply counts as claimed too.
    const auto ask = [&](std::vector<std::string> fields) {
        std::string reply;
        EXPECT_TRUE(handler.handle(fields, reply));
        return reply;
    };
    struct StatusCase {
        bool present;
        zorvane::winfsp::WinFspVersion version;
        std::string reply;
    };
    // The border lies between 2.1.25155 (older) and 2.1.25156 (current). 1.99.99999 is older
    // although its minor and build are larger, so the major number decides first. A present WinFsp
    // without a version counts as current.
    const StatusCase states[] = {
        {false, {}, "payload-v1|ok|none\n"},
        {true, versionOf(2, 1, 25155), "payload-v1|ok|older\n"},
        {true, versionOf(1, 99, 99999), "payload-v1|ok|older\n"},
        {true, versionOf(2, 1, 25156), "payload-v1|ok|current\n"},
        {true, versionOf(2, 2, 0), "payload-v1|ok|current\n"},
        {true, {}, "payload-v1|ok|current\n"},
    };
    for (const StatusCase& c : states) {
        SCOPED_TRACE(c.reply);
        fake.present = c.present;
        fake.version = c.version;
        EXPECT_EQ(ask({"-6", "winfsp-status-v1"}), c.reply);
    }

    struct InstallCase {
        const char* name;
        bool present;
        zorvane::winfsp::WinFspVersion version;
        std::uint32_t exitCode;
        bool packageGood;
        // The error code the DLL check reports; empty means that the DLL loads.
        std::string runtime;
        std::string reply;
        bool ran;
        // Whether the installation was recorded. The rows expect it for a fresh install that ends
        // well, and not for an upgrade, a skip or an error.
        bool recorded;
    };
    // Exit codes 0 and 3010 both count as installed, and 3010 turns the last reply field to 1.
    // 1618 becomes busy, 1625 and 1643 blocked, 0xFFFFFFFF unavailable, and 1603, 1638 and 1460
    // the general failure. When the DLL check fails after a 3010, the error reply carries an extra
    // reboot-required-v1 field, so the restart request is not lost.
    const InstallCase installs[] = {
        {"current is skipped", true, versionOf(2, 1, 25156), 0, true, "", "payload-v1|ok|skipped|0\n", false, false},
        {"current with a broken DLL", true, versionOf(2, 2, 0), 0, true, "winfsp_load_failed",
         "payload-v1|error|winfsp_load_failed\n", false, false},
        {"fresh, restart asked", false, {}, 3010, true, "", "payload-v1|ok|installed|1\n", true, true},
        {"fresh", false, {}, 0, true, "", "payload-v1|ok|installed|0\n", true, true},
        {"upgrade is not recorded", true, versionOf(2, 1, 25155), 0, true, "", "payload-v1|ok|upgraded|0\n", true, false},
        {"fresh, DLL broken after a restart request", false, {}, 3010, true, "winfsp_driver_missing",
         "payload-v1|error|winfsp_driver_missing|reboot-required-v1\n", true, false},
        {"package mismatch runs nothing", false, {}, 0, false, "", "payload-v1|error|winfsp_package_mismatch\n", false,
         false},
        {"1603", false, {}, 1603, true, "", "payload-v1|error|winfsp_install_failed\n", true, false},
        {"1638", false, {}, 1638, true, "", "payload-v1|error|winfsp_install_failed\n", true, false},
        {"1460 time-out", false, {}, 1460, true, "", "payload-v1|error|winfsp_install_failed\n", true, false},
        {"1618", false, {}, 1618, true, "", "payload-v1|error|winfsp_busy\n", true, false},
        {"1625", false, {}, 1625, true, "", "payload-v1|error|winfsp_blocked\n", true, false},
        {"1643", false, {}, 1643, true, "", "payload-v1|error|winfsp_blocked\n", true, false},
        {"not started", false, {}, 0xFFFFFFFFu, true, "", "payload-v1|error|winfsp_unavailable\n", true, false},
    };
    for (const InstallCase& c : installs) {
        SCOPED_TRACE(c.name);
        // Assigned in place: the handler holds this object's address. The assignment also empties
        // the call log, without which a "run" from an earlier row would satisfy this one.
        fake = zorvane::winfsp::FakeBackend{};
        fake.present = c.present;
        fake.version = c.version;
        fake.installerResults = {c.exitCode};
        fake.packageMatches = c.packageGood;
        // The same result is set for before and after the installer, because the row that skips
        // the installation needs the first and the rows that run it need the second.
        fake.runtime = c.runtime;
        fake.runtimeAfterInstall = c.runtime;
        EXPECT_EQ(ask({"-6", "winfsp-install-v1", package}), c.reply);
        const auto has = [&](const std::string& call) {
            return std::find(fake.calls.begin(), fake.calls.end(), call) != fake.calls.end();
        };
        // Compared with the row's value instead of just expected, so a row with false proves that
        // the installer was not started, as for the package mismatch.
        EXPECT_EQ(has("run"), c.ran);
        EXPECT_EQ(has("record:2.1.25156"), c.recorded);
    }

    // A new fake has no WinFsp present, hence "installed" below. The upper-cased path shows that
    // the package path is compared without regard to case.
    fake = zorvane::winfsp::FakeBackend{};
    std::string upper = package;
    // toupper() is undefined for negative values other than EOF, which a plain char above 127 can
    // be; hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(ask({"-6", "winfsp-install-v1", upper}), "payload-v1|ok|installed|0\n");
    // Given for a wrong number of fields, for a field that is not UTF-8 and for an unknown
    // "winfsp-" request. A well-formed request with the wrong path gets winfsp_path_invalid
    // instead.
    const std::string invalid = "payload-v1|error|payload_request_invalid\n";
    EXPECT_EQ(ask({"-6", "winfsp-install-v1", package + "x"}), "payload-v1|error|winfsp_path_invalid\n");
    EXPECT_EQ(ask({"-6", "winfsp-status-v1", "x"}), invalid);
    EXPECT_EQ(ask({"-6", "winfsp-install-v1"}), invalid);
    EXPECT_EQ(ask({"-6", "winfsp-install-v1", package, "x"}), invalid);
    EXPECT_EQ(ask({"-6", "winfsp-install-v1", "\xff"}), invalid);
    EXPECT_EQ(ask({"-6", "winfsp-remove-v1"}), invalid);
    // Without the dash after "winfsp" the request is not this handler's: it returns false and must
    // leave the reply as it was.
    std::string untouched = "unchanged";
    EXPECT_FALSE(handler.handle({"-6", "winfspx"}, untouched));
    EXPECT_EQ(untouched, "unchanged");

    // With the two-part version "1.0" the handler answers payload_unavailable even for the package
    // path it names itself.
    WinFspRequestHandler noVersion(fakePaths(), "1.0", &fake, [](const fs::path&) { return true; });
    EXPECT_EQ(noVersion.installFromPackage(handler.packagePath().u16string()), "payload-v1|error|payload_unavailable\n");
}

// The package that was verified stays held until msiexec has ended: a writer that tries to swap
// it while the installer runs is refused, and msiexec reads the verified bytes.
TEST(SetupRequests, WinFspPackageCannotBeSwappedUnderTheInstaller) {
    zorvane::winfsp::FakeMachine machine;
    machine.package = zorvane::winfsp::kFixturePackage;
    machine.installDir = u"C:\\Program Files (x86)\\WinFsp";
    zorvane::winfsp::MachineAccess access = machine.access();
    // Starts as true so that the check at the end also fails if the installer step, which sets it,
    // is never reached.
    bool swapped = true;
    // Wraps the fake's own process runner. The init-capture copies the old function before the
    // assignment replaces it; calling access.runProcess from inside would not reach the fake's
    // version.
    access.runProcess = [&machine, &swapped, run = access.runProcess](const std::u16string& application,
                                                                     const std::u16string& commandLine,
                                                                     const std::u16string& directory, std::uint32_t limit) {
        // The swap is tried first, at the moment the installer is about to read the package, when
        // the hold has to be in force already.
        swapped = machine.swapPackage("xyz");
        const std::optional<std::uint32_t> result = run(application, commandLine, directory, limit);
        // Makes the DLL appear once the installer has ended, as a real installation would, so that
        // the check which follows finds it.
        machine.dllKind = zorvane::winfsp::PathKind::File;
        return result;
    };
    zorvane::winfsp::Machine backend(access, zorvane::winfsp::fixturePin());
    WinFspRequestHandler handler(fakePaths(), "1.0.0", &backend, [](const fs::path&) { return true; });
    // The path comes from the handler, so it can be set no earlier than here, and it must be in
    // place before the request opens the package.
    machine.packagePath = handler.packagePath().u16string();
    std::string reply;
    ASSERT_TRUE(handler.handle({"-6", "winfsp-install-v1", handler.packagePath().string()}, reply));
    EXPECT_EQ(reply, "payload-v1|ok|installed|0\n");
    EXPECT_FALSE(swapped);
    EXPECT_EQ(machine.installedBytes, zorvane::winfsp::kFixturePackage);
    // Counts the holds still open: the package must be released again once the request is
    // answered.
    EXPECT_EQ(machine.held, 0);
}

// Notes which instance ids and INF paths get through to it, so a test can prove that a request was
// refused before the backend was asked.
class FakeDevices final : public pnp::Backend {
public:
    pnp::DeviceStatus status(const std::u16string& id) override {
        asked.push_back(id);
        return {};
    }
    pnp::DeviceInspection inspect(const std::u16string& id) override {
        asked.push_back(id);
        pnp::DeviceInspection inspection;
        inspection.state = state;
        return inspection;
    }
    // Would report success with an id and a reboot, so an INF that slips past the handler's check
    // shows up both in the reply and in the installs list.
    std::string install(const fs::path& inf, std::u16string& id, bool& reboot) override {
        installs.push_back(inf);
        id = u"ROOT\\DISPLAY\\0001";
        reboot = true;
        return {};
    }
    // A non-empty text is an error code, and the handler puts it into its error reply.
    std::string label(const std::u16string&) override { return "pnp_device_unowned"; }
    bool remove(const std::u16string&) override { return false; }

    // The state inspect() reports. "absent" is passed on in the reply, while "gone" is turned into
    // pnp_inspection_invalid.
    std::string state = "absent";
    std::vector<std::u16string> asked;
    std::vector<fs::path> installs;
};

TEST(SetupRequests, DeviceRequestsAreCheckedBeforeTheBackend) {
    FakeDevices devices;
    PayloadFileAccess files;
    // Accepts each path, so the root used on other platforms, which has no drive letter, does not
    // stop the handler early.
    files.isCanonicalDrivePath = [](const fs::path&) { return true; };
    DeviceRequestHandler handler(fakePaths(), "1.0.0", &devices, files, DriverPackagePins{});
    const auto ask = [&](std::vector<std::string> fields) {
        std::string reply;
        EXPECT_TRUE(handler.handle(fields, reply));
        return reply;
    };
    // The last part of the id may not have two or nine digits; four are accepted, in lower case
    // too. The empty asked list then shows that both refusals came before the backend.
    EXPECT_EQ(ask({"-6", "pnp-inspect-v1", "ROOT\\DISPLAY\\00"}), "payload-v1|error|pnp_instance_invalid\n");
    EXPECT_EQ(ask({"-6", "pnp-inspect-v1", "ROOT\\DISPLAY\\000000000"}), "payload-v1|error|pnp_instance_invalid\n");
    EXPECT_TRUE(devices.asked.empty());
    EXPECT_EQ(ask({"-6", "pnp-inspect-v1", "root\\display\\00ab"}), "payload-v1|ok|absent|0|4294967295\n");
    devices.state = "gone";
    EXPECT_EQ(ask({"-6", "pnp-inspect-v1", "ROOT\\DISPLAY\\0000"}), "payload-v1|error|pnp_inspection_invalid\n");
    // A status request does not demand a well-formed instance id: "nonsense" reaches the backend,
    // and its default status gives 0 and 4294967295.
    EXPECT_EQ(ask({"-6", "pnp-status-v1", "nonsense"}), "payload-v1|ok|0|4294967295\n");
    EXPECT_EQ(ask({"-6", "pnp-label-v1", "ROOT\\DISPLAY\\0000"}), "payload-v1|error|pnp_device_unowned\n");
    EXPECT_EQ(ask({"-6", "pnp-remove-v1", "ROOT\\DISPLAY\\0000"}), "payload-v1|ok|0\n");
    // Covers an extra field, a bare "pnp-" and "\xc3", a UTF-8 lead byte with nothing after it.
    const std::string invalid = "payload-v1|error|payload_request_invalid\n";
    EXPECT_EQ(ask({"-6", "pnp-status-v1", "ROOT\\DISPLAY\\0000", "x"}), invalid);
    EXPECT_EQ(ask({"-6", "pnp-", "x"}), invalid);
    EXPECT_EQ(ask({"-6", "pnp-status-v1", "\xc3"}), invalid);
    std::string untouched = "unchanged";
    EXPECT_FALSE(handler.handle({"-6", "pnpx-status-v1", "x"}, untouched));
    EXPECT_EQ(untouched, "unchanged");
    // The INF lies outside the handler's own package folder, so it is refused by its path, and the
    // empty installs list confirms that no installation began.
    EXPECT_EQ(ask({"-6", "pnp-install-v1", "C:\\elsewhere\\LarkspurVirtualDisplayDriver.inf"}),
              "payload-v1|error|pnp_inf_invalid\n");
    EXPECT_TRUE(devices.installs.empty());
}

// Throws the two kinds of failure the channel has to tell apart: a payload::Failure with a code of
// its own, and an ordinary exception.
class ThrowingDevices final : public pnp::Backend {
public:
    pnp::DeviceStatus status(const std::u16string&) override { throw payload::Failure{"payload_identity_unavailable"}; }
    pnp::DeviceInspection inspect(const std::u16string&) override { throw std::runtime_error("device tree gone"); }
    std::string install(const fs::path&, std::u16string&, bool&) override { return {}; }
    std::string label(const std::u16string&) override { return {}; }
    bool remove(const std::u16string&) override { return false; }
};

TEST(SetupRequests, EscapingFailureBecomesAReply) {
    ThrowingDevices devices;
    PayloadFileAccess files;
    files.isCanonicalDrivePath = [](const fs::path&) { return true; };
    // Null is passed in two handler places, leaving the device handler to take the "pnp-" lines.
    RequestChannel channel(PayloadEngine(fakePaths(), files, sharedCryptoAccess()), nullptr,
                           std::make_unique<DeviceRequestHandler>(fakePaths(), "1.0.0", &devices, files, DriverPackagePins{}),
                           nullptr);
    // The code inside a Failure becomes the reply's code. Other exceptions become payload_failed,
    // so their message ("device tree gone") does not reach the pipe.
    EXPECT_EQ(channel.handleLine("-6|pnp-status-v1|ROOT\\DISPLAY\\0000"),
              "payload-v1|error|payload_identity_unavailable\n");
    EXPECT_EQ(channel.handleLine("-6|pnp-inspect-v1|ROOT\\DISPLAY\\0000"), "payload-v1|error|payload_failed\n");
    // A line without the "-6|" prefix is no request and gets no reply at all, which leaves it to
    // be read as progress.
    EXPECT_EQ(channel.handleLine("3|still going"), std::nullopt);
}

TEST(SetupRequests, RestartSequenceBranches) {
    struct Case {
        const char* name;
        bool requested, confirm;
        std::uint32_t privilege, restart, restore;
        int kind;
        std::uint32_t error, restoreError;
        int privilegeCalls, restartCalls, restoreCalls;
    };
    // Once the restart is confirmed, the privilege is restored exactly once, even if it could not
    // be obtained (1300) or the restart failed (1115). With 1300 the restart is not tried. A
    // failed restore leaves kind 4 and error 0 as they are and shows in restoreError alone.
    const Case cases[] = {
        {"not requested", false, true, 0, 0, 0, 0, 0, 0, 0, 0, 0},
        {"declined", true, false, 0, 0, 0, 1, 0, 0, 0, 0, 0},
        {"privilege not held", true, true, 1300, 0, 0, 2, 1300, 0, 1, 0, 1},
        {"shutdown in progress", true, true, 0, 1115, 0, 3, 1115, 0, 1, 1, 1},
        {"requested, restore failed", true, true, 0, 0, 5, 4, 0, 5, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRestartActions fake;
        fake.confirm = c.confirm;
        fake.privilegeError = c.privilege;
        fake.restartError = c.restart;
        fake.restoreError = c.restore;
        const RestartOutcome outcome = runRestartSequence(c.requested, fake);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.error, c.error);
        EXPECT_EQ(outcome.restoreError, c.restoreError);
        EXPECT_EQ(fake.privilegeCalls, c.privilegeCalls);
        EXPECT_EQ(fake.restartCalls, c.restartCalls);
        EXPECT_EQ(fake.restoreCalls, c.restoreCalls);
        // The flags and the reason are recorded by the restart call, so they mean something just
        // in the rows that make it.
        if (c.restartCalls == 1) {
            EXPECT_EQ(fake.lastFlags, 2u);
            EXPECT_EQ(fake.lastReason, 0x80040002u);
        }
    }
    FakeRestartActions refused;
    refused.confirm = true;
    refused.privilegeError = 1300;
    const std::optional<std::u16string> text = restartStatusText(runRestartSequence(true, refused));
    ASSERT_TRUE(text);
    // The Korean words mean "error code 1300"; the space after the number keeps a longer one such
    // as 13001 from matching.
    EXPECT_NE(text->find(u"\uC624\uB958 \uCF54\uB4DC 1300 "), std::u16string::npos);
    // Kind 1 is the declined restart, which has no status text.
    EXPECT_FALSE(restartStatusText(RestartOutcome{1, 0, 0}));
    EXPECT_TRUE(restartSequenceSelfCheck());
}

TEST(SetupRequests, TrayRelaunchOnlyWhenItRanAndIsGone) {
    struct Case {
        const char* name;
        bool wasRunning, runsNow, installed, plainFile;
        bool started;
    };
    // The first row meets each condition and starts the tray; each later row changes one of the
    // four, so each condition is shown to be needed by itself.
    const Case cases[] = {
        {"ran and is gone", true, false, true, true, true},
        {"runs again already", true, true, true, true, false},
        {"did not run before", false, false, true, true, false},
        {"no installed host", true, false, false, true, false},
        {"program missing", true, false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::u16string> launches;
        std::vector<std::string> looked;
        TrayRelaunchAccess access;
        access.isTrayRunning = [&] { return c.runsNow; };
        access.installedProgramFolder = [&](const std::string& version) -> std::optional<fs::path> {
            looked.push_back(version);
            if (!c.installed) return std::nullopt;
            return fs::path("host") / "bin";
        };
        // Also checks the name, so a relaunch that looked for another program would find no file.
        access.isPlainFile = [&](const fs::path& path) { return c.plainFile && path.filename() == "ZorvaneHost.exe"; };
        access.launchAsDesktopUser = [&](const fs::path&, const std::u16string& arguments, const fs::path&) {
            launches.push_back(arguments);
            return true;
        };
        EXPECT_EQ(relaunchTray(access, c.wasRunning, "1.0.0"), c.started);
        // Comparing the whole list catches a second launch or a wrong argument, not just a missing
        // launch.
        EXPECT_EQ(launches, c.started ? std::vector<std::u16string>{u"--tray"} : std::vector<std::u16string>{});
    }
}

}  // namespace
}  // namespace host::setup
