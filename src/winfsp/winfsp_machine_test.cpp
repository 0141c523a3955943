/*
 * Drives the version parser, the DLL path helpers and Machine against FakeMachine, so no real
 * installer is started and no real package is opened. The Machine tests set fields on the fake,
 * build a Machine from its access table and a pin, make the calls, then read the counters and
 * lists the fake kept. The fake stands before the Machine because the table's callbacks point back
 * into it. For an install, verifyInstaller has to succeed on a path before runInstaller starts
 * msiexec for it, and the hold taken by the first lasts until the second returns.
 */
#include "winfsp/winfsp_machine.h"

#include <gtest/gtest.h>

#include "winfsp/winfsp_install.h"
#include "winfsp/winfsp_testing.h"

namespace zorvane::winfsp {
namespace {

TEST(WinFspVersionText, AcceptsThreeGroupsOrAFourthZero) {
    struct Case {
        const char* text;
        bool valid;
        std::uint32_t major, minor, build;
    };
    // A group has to fit 32 bits: 4294967295 is accepted and 4294967296 is refused rather than
    // wrapped. A fourth group may be present only as 0, so 2.1.25156.0 parses to the same numbers
    // as 2.1.25156. Leading blanks, empty groups and a trailing dot are refused.
    const Case cases[] = {
        {"2.1.25156", true, 2, 1, 25156},
        {"2.1.25156.0", true, 2, 1, 25156},
        {"4294967295.0.1", true, 4294967295u, 0, 1},
        {"2.1", false, 0, 0, 0},
        {"2.1.25156.1", false, 0, 0, 0},
        {"2..1", false, 0, 0, 0},
        {"2.1.x", false, 0, 0, 0},
        {"2.1.4294967296", false, 0, 0, 0},
        {" 2.1.25156", false, 0, 0, 0},
        {"2.1.25156.", false, 0, 0, 0},
        {"2.1.25156.0.0", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const WinFspVersion v = parseWinFspVersion(c.text);
        EXPECT_EQ(v.valid, c.valid);
        // For refused text only the valid flag is checked; the zeros in those rows are not
        // compared.
        if (c.valid) {
            EXPECT_EQ(v.major, c.major);
            EXPECT_EQ(v.minor, c.minor);
            EXPECT_EQ(v.build, c.build);
        }
    }
}

TEST(WinFspMachine, InstalledVersionFromProductsThenTheDll) {
    struct Case {
        const char* name;
        std::vector<std::optional<std::string>> products;
        PathKind dll;
        std::optional<WinFspVersion> dllVersion;
        bool present;
        bool valid;
        std::uint32_t build;
    };
    const WinFspVersion fileVersion{2, 1, 25156, true};
    // A listed product decides before the DLL does: with an unreadable product the result is
    // present but not valid, although the DLL beside it carries 2.1.25156. Among several products
    // the highest readable version wins in either order, and the unparsable "garbage" entry does
    // not spoil it. The DLL counts only when no product is listed and the path is a regular file.
    const Case cases[] = {
        {"nothing", {}, PathKind::Missing, std::nullopt, false, false, 0},
        {"unreadable product", {std::nullopt}, PathKind::File, fileVersion, true, false, 0},
        {"highest of two", {"2.0.23075", "2.1.25156"}, PathKind::Missing, std::nullopt, true, true, 25156},
        {"highest first", {"2.1.25156", "garbage", "2.0.23075"}, PathKind::Missing, std::nullopt, true, true, 25156},
        {"dll only", {}, PathKind::File, fileVersion, true, true, 25156},
        {"dll without version", {}, PathKind::File, std::nullopt, true, false, 0},
        {"dll is a folder", {}, PathKind::Directory, fileVersion, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine fake;
        fake.products = c.products;
        fake.installDir = u"C:\\Program Files (x86)\\WinFsp";
        fake.dllKind = c.dll;
        fake.dllVersion = c.dllVersion;
        Machine machine(fake.access(), fixturePin());
        bool present = false;
        WinFspVersion version;
        machine.installedVersion(present, version);
        EXPECT_EQ(present, c.present);
        EXPECT_EQ(version.valid, c.valid);
        // Compared for invalid versions too, so build has to come back as 0 when nothing could be
        // read.
        EXPECT_EQ(version.build, c.build);
    }
}

// A trailing backslash on the directory must not be doubled in the result, and an empty or absent
// directory gives an empty path rather than one relative to nowhere. Only a regular file at that
// path counts as installed; a reparse point does not.
TEST(WinFspMachine, DllPathFromTheInstallDirectory) {
    EXPECT_EQ(winFspDllPathFrom(u"C:\\WinFsp"), u"C:\\WinFsp\\bin\\winfsp-x64.dll");
    EXPECT_EQ(winFspDllPathFrom(u"C:\\WinFsp\\"), u"C:\\WinFsp\\bin\\winfsp-x64.dll");
    EXPECT_EQ(winFspDllPathFrom(u""), u"");
    EXPECT_EQ(winFspDllPathFrom(std::nullopt), u"");
    FakeMachine fake;
    fake.installDir = u"C:\\WinFsp";
    for (const PathKind kind : {PathKind::Missing, PathKind::Directory, PathKind::ReparsePoint, PathKind::File}) {
        fake.dllKind = kind;
        EXPECT_EQ(isWinFspInstalled(fake.access()), kind == PathKind::File);
    }
}

TEST(WinFspMachine, VerifyRefusesWhatIsNotThePinnedPackageWithoutHashingWhenItCan) {
    struct Case {
        const char* name;
        std::string bytes;
        bool directory, link, trusted;
        bool verified;
        bool hashed;
    };
    // The pin's size is 3, so "abcd" and "ab" are refused with no block read. "abd" has the right
    // size, and only reading its bytes can tell it from "abc". Directories and links are refused
    // before any read, even though their bytes, size and signature would pass.
    const Case cases[] = {
        {"pinned and signed", kFixturePackage, false, false, true, true, true},
        {"a directory", kFixturePackage, true, false, true, false, false},
        {"a link", kFixturePackage, false, true, true, false, false},
        {"one byte longer", "abcd", false, false, true, false, false},
        {"one byte shorter", "ab", false, false, true, false, false},
        {"same size, other bytes", "abd", false, false, true, false, true},
        {"signature not trusted", kFixturePackage, false, false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine fake;
        fake.package = c.bytes;
        fake.packageIsDirectory = c.directory;
        fake.packageIsLink = c.link;
        fake.signatureTrusted = c.trusted;
        Machine machine(fake.access(), fixturePin());
        EXPECT_EQ(machine.verifyInstaller(fake.packagePath), c.verified);
        EXPECT_EQ(fake.reads > 0, c.hashed);
        // Only a verified package stays held.
        EXPECT_EQ(fake.held, c.verified ? 1 : 0);
    }
    FakeMachine fake;
    fake.package = kFixturePackage;
    // An empty pin must refuse even the fixture package. The other two paths differ from
    // packagePath, and the fake opens no file for them.
    EXPECT_FALSE(Machine(fake.access(), PinnedPackage{}).verifyInstaller(fake.packagePath));
    EXPECT_FALSE(Machine(fake.access(), fixturePin()).verifyInstaller(u"C:\\elsewhere.msi"));
    EXPECT_FALSE(Machine(fake.access(), fixturePin()).verifyInstaller(u""));
}

TEST(WinFspMachine, ThePackageCannotBeSwappedBetweenVerifyAndTheInstall) {
    FakeMachine fake;
    fake.package = kFixturePackage;
    Machine machine(fake.access(), fixturePin());
    ASSERT_TRUE(machine.verifyInstaller(fake.packagePath));
    EXPECT_FALSE(fake.swapPackage("evil"));
    // With no scripted results the fake msiexec ends with 0.
    EXPECT_EQ(machine.runInstaller(fake.packagePath), 0u);
    EXPECT_EQ(fake.installedBytes, kFixturePackage);
    // The fake counts a run here only if the package is held when the process starts, so 1 after a
    // single run shows that the hold from verifyInstaller reached msiexec.
    EXPECT_EQ(fake.heldDuringRuns, 1);
    // Released once msiexec has ended.
    EXPECT_EQ(fake.held, 0);
    EXPECT_TRUE(fake.swapPackage("later"));
}

TEST(WinFspMachine, RunsOnlyThePackageItVerified) {
    FakeMachine fake;
    fake.package = kFixturePackage;
    Machine machine(fake.access(), fixturePin());
    // Nothing has been verified yet, so the right path alone is not enough.
    EXPECT_EQ(machine.runInstaller(fake.packagePath), kInstallerNotStarted);
    ASSERT_TRUE(machine.verifyInstaller(fake.packagePath));
    EXPECT_EQ(machine.runInstaller(u"C:\\other.msi"), kInstallerNotStarted);
    // The failed call let the verified package go: it must be checked again.
    EXPECT_EQ(machine.runInstaller(fake.packagePath), kInstallerNotStarted);
    EXPECT_TRUE(fake.commandLines.empty());
    EXPECT_EQ(fake.held, 0);
}

TEST(WinFspMachine, InstallerRunsRetriesAndItsLog) {
    struct Case {
        const char* name;
        std::deque<std::uint32_t> results;
        std::uint32_t expected;
        std::size_t runs;
        bool logDeleted;
    };
    // Only 1618, another installation in progress, is tried again, and at most three runs are made
    // before it is returned. 3010, success with a restart pending, is returned unchanged but
    // treated as success for the log. The value 0xFFFFFFFE makes the fake report that no process
    // started.
    const Case cases[] = {
        {"success", {0}, 0, 1, true},
        {"restart pending", {3010}, 3010, 1, true},
        {"busy three times", {1618, 1618, 1618}, 1618, 3, false},
        {"busy then done", {1618, 0}, 0, 2, true},
        {"failed", {1603}, 1603, 1, false},
        {"time limit", {kInstallerTimedOut}, kInstallerTimedOut, 1, false},
        {"not started", {0xFFFFFFFEu}, kInstallerNotStarted, 1, false},
    };
    // Made of the fake's log folder and its constant random name, which is what lets the test know
    // the whole path in advance.
    const std::u16string log = u"C:\\ProgramData\\Zorvane\\Host\\private\\winfsp-install-0123456789abcdef0123456789abcdef.log";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine fake;
        fake.package = kFixturePackage;
        fake.msiexecResults = c.results;
        Machine machine(fake.access(), fixturePin());
        ASSERT_TRUE(machine.verifyInstaller(fake.packagePath));
        EXPECT_EQ(machine.runInstaller(fake.packagePath), c.expected);
        // An assertion that stops the test, because the next check reads element 0.
        ASSERT_EQ(fake.commandLines.size(), c.runs);
        EXPECT_EQ(fake.commandLines[0],
                  u"\"C:\\Windows\\system32\\msiexec.exe\" /i \"" + fake.packagePath +
                      u"\" /qn /norestart REBOOT=ReallySuppress /l*v \"" + log + u"\"");
        // Pauses fall between runs and not after the last: three busy runs give two pauses, a
        // single run none.
        EXPECT_EQ(fake.pauses, std::vector<std::uint32_t>(c.runs - 1, kInstallerBusyPauseMs));
        // The log is deleted after 0 or 3010 and left in place after every other result in the
        // table.
        EXPECT_EQ(fake.deleted, c.logDeleted ? std::vector<std::u16string>{log} : std::vector<std::u16string>{});
    }
}

// Verification does not need the log folder, so it succeeds; the missing folder is what stops
// runInstaller before any process starts.
TEST(WinFspMachine, NoPrivateLogFolderStartsNoInstaller) {
    FakeMachine fake;
    fake.package = kFixturePackage;
    fake.logFolder.reset();
    Machine machine(fake.access(), fixturePin());
    ASSERT_TRUE(machine.verifyInstaller(fake.packagePath));
    EXPECT_EQ(machine.runInstaller(fake.packagePath), kInstallerNotStarted);
    EXPECT_TRUE(fake.commandLines.empty());
}

TEST(WinFspMachine, RuntimeAndRecord) {
    FakeMachine fake;
    Machine machine(fake.access(), fixturePin());
    // A fresh fake has no install directory, so the DLL is reported missing without dllCheck being
    // set.
    EXPECT_EQ(machine.checkRuntime(), "winfsp_dll_missing");
    fake.installDir = u"C:\\WinFsp";
    fake.dllKind = PathKind::File;
    // Once the DLL is found, the answer of the table's checkDll comes back unchanged. The Machine
    // sees these later changes because the callbacks read the fake's fields when called.
    fake.dllCheck = "winfsp_driver_missing";
    EXPECT_EQ(machine.checkRuntime(), "winfsp_driver_missing");
    machine.recordInstall("2.1.25156");
    // A lone 0xFF byte is not valid UTF-8. The record is still written, with empty text in place
    // of the version.
    machine.recordInstall("\xff");
    EXPECT_EQ(fake.records, (std::vector<std::u16string>{u"2.1.25156", u""}));
}

}  // namespace
}  // namespace zorvane::winfsp
