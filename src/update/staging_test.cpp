#include "update/staging.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "foundation/platform/linux_root_testing.h"
#include "foundation/platform/program_runner_testing.h"
#include "foundation/text/text.h"

namespace host {
namespace {

namespace fs = std::filesystem;

std::vector<std::u16string> entriesOf(const std::u16string& block) {
    std::vector<std::u16string> entries;
    std::size_t start = 0;
    while (start < block.size() && block[start] != u'\0') {
        const std::size_t end = block.find(u'\0', start);
        entries.push_back(block.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_EQ(start + 1, block.size()) << "one NUL ends the block";
    return entries;
}

TEST(InstallerLaunch, EnvironmentBlock) {
    const fs::path temp = fs::path(u"C:\\ProgramData\\Zorvane-Updates\\{6B29FC40-CA47-1067-B31D-00DD010662DA}\\temp");
    const std::u16string folder = temp.u16string();
    const std::vector<std::u16string> service = {
        u"=C:=C:\\Windows", u"Path=C:\\Windows", u"Temp=C:\\Windows\\Temp", u"TEMPDIR=x",
        u"zorvane_host_update_result_protocol=1", u"tmp=y", u"ALLUSERSPROFILE=C:\\ProgramData", u"TEMP=z",
    };
    EXPECT_EQ(entriesOf(installerEnvironmentBlock(service, temp)),
              (std::vector<std::u16string>{u"=C:=C:\\Windows", u"ALLUSERSPROFILE=C:\\ProgramData", u"Path=C:\\Windows",
                                           u"TEMP=" + folder, u"TEMPDIR=x", u"TMP=" + folder,
                                           u"ZORVANE_HOST_UPDATE_RESULT_PROTOCOL=2"}));
}

TEST(InstallerLaunch, CommandLine) {
    const fs::path installer = fs::path(u"C:\\P\\{G}\\Zorvane-Host-1.2.3-windows-x64.exe");
    EXPECT_EQ(installerCommandLine(installer, false), u"\"" + installer.u16string() + u"\" /ZorvaneUpdate /ZorvaneService");
    EXPECT_EQ(installerCommandLine(installer, true),
              u"\"" + installer.u16string() + u"\" /ZorvaneUpdate /ZorvaneService /ZorvaneDowngrade");
}

// A file system of paths and kinds, with protection and failures set per path.
struct FakeStaging {
    std::map<fs::path, StagedPathKind> paths;
    std::set<fs::path> unprotected;  // exists but is not protected
    std::set<fs::path> stuck;        // cannot be removed or deleted
    std::set<fs::path> nonEmpty;     // a folder with something in it
    std::vector<std::string> calls;
    std::vector<std::pair<bool, fs::path>> processes;
    std::uint32_t processError = 0;
    std::uint32_t breakawayError = 0;
    int guids = 0;

    StagingAccess access() {
        StagingAccess a;
        a.createDirectory = [this](const fs::path& p, StagingProtection) -> std::uint32_t {
            calls.push_back("create " + p.filename().string());
            if (paths.count(p)) return kWindowsAlreadyExists;
            paths[p] = StagedPathKind::Directory;
            return 0;
        };
        a.isProtectedDirectory = [this](const fs::path& p) {
            return paths.count(p) && paths[p] == StagedPathKind::Directory && !unprotected.count(p);
        };
        a.removeDirectory = [this](const fs::path& p) {
            calls.push_back("rmdir " + p.filename().string());
            if (!paths.count(p) || paths[p] != StagedPathKind::Directory || stuck.count(p) || nonEmpty.count(p)) return false;
            paths.erase(p);
            unprotected.erase(p);
            return true;
        };
        a.deleteFile = [this](const fs::path& p) {
            calls.push_back("delete " + p.filename().string());
            if (!paths.count(p) || paths[p] != StagedPathKind::Other || stuck.count(p)) return false;
            paths.erase(p);
            return true;
        };
        a.moveFile = [this](const fs::path& from, const fs::path& to) {
            calls.push_back("move " + from.filename().string() + " " + to.filename().string());
            if (!paths.count(from) || paths.count(to)) return false;
            paths[to] = paths[from];
            paths.erase(from);
            unprotected.erase(from);
            stuck.erase(from);
            nonEmpty.erase(from);
            return true;
        };
        a.newBracedGuid = [this]() -> std::optional<std::string> {
            return "{00000000-0000-0000-0000-00000000000" + std::to_string(++guids) + "}";
        };
        a.kindOf = [this](const fs::path& p) { return paths.count(p) ? paths[p] : StagedPathKind::Missing; };
        a.environmentStrings = [] { return std::vector<std::u16string>{u"A=1"}; };
        a.createProcess = [this](const fs::path&, const std::u16string&, bool breakaway, const std::u16string&,
                                 const fs::path& directory) {
            processes.emplace_back(breakaway, directory);
            return breakaway && breakawayError ? breakawayError : processError;
        };
        return a;
    }
};

const fs::path kRoot = fs::path("ProgramData") / "Zorvane-Updates";

TEST(StagingRoot, WhatIsInTheWayIsReplaced) {
    struct Case {
        const char* name;
        std::function<void(FakeStaging&)> setUp;
        bool ok;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"absent", [](FakeStaging&) {}, true, {"create Zorvane-Updates"}},
        {"protected already", [](FakeStaging& f) { f.paths[kRoot] = StagedPathKind::Directory; }, true,
         {"create Zorvane-Updates"}},
        {"a plain file", [](FakeStaging& f) { f.paths[kRoot] = StagedPathKind::Other; }, true,
         {"create Zorvane-Updates", "rmdir Zorvane-Updates", "delete Zorvane-Updates", "create Zorvane-Updates"}},
        {"an unprotected empty folder",
         [](FakeStaging& f) {
             f.paths[kRoot] = StagedPathKind::Directory;
             f.unprotected.insert(kRoot);
         },
         true, {"create Zorvane-Updates", "rmdir Zorvane-Updates", "create Zorvane-Updates"}},
        {"a foreign folder with files",
         [](FakeStaging& f) {
             f.paths[kRoot] = StagedPathKind::Directory;
             f.unprotected.insert(kRoot);
             f.nonEmpty.insert(kRoot);
         },
         true,
         {"create Zorvane-Updates", "rmdir Zorvane-Updates", "delete Zorvane-Updates",
          "move Zorvane-Updates Zorvane-Updates.untrusted-{00000000-0000-0000-0000-000000000001}",
          "create Zorvane-Updates"}},
        {"a folder that cannot be moved",
         [](FakeStaging& f) {
             f.paths[kRoot] = StagedPathKind::Directory;
             f.unprotected.insert(kRoot);
             f.nonEmpty.insert(kRoot);
             f.paths[fs::path(kRoot) += ".untrusted-{00000000-0000-0000-0000-000000000001}"] = StagedPathKind::Other;
         },
         false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStaging fake;
        c.setUp(fake);
        if (c.ok) {
            ensureProtectedStagingDirectory(fake.access(), kRoot, StagingProtection::Root);
            EXPECT_EQ(fake.calls, c.calls);
        } else {
            EXPECT_THROW(ensureProtectedStagingDirectory(fake.access(), kRoot, StagingProtection::Root),
                         std::runtime_error);
        }
    }
}

TEST(StagingRoot, ANewStagingFolderPerUpdate) {
    FakeStaging fake;
    EXPECT_EQ(prepareStagingDirectory(fake.access(), kRoot), kRoot / "{00000000-0000-0000-0000-000000000001}");
    EXPECT_EQ(prepareStagingDirectory(fake.access(), kRoot), kRoot / "{00000000-0000-0000-0000-000000000002}");
    // A GUID that exists already is a failure, not a reuse.
    fake.guids = 0;
    EXPECT_THROW(prepareStagingDirectory(fake.access(), kRoot), std::runtime_error);
}

TEST(InstallerLaunch, TempFolderAndBreakaway) {
    const fs::path stage = kRoot / "{G}";
    const fs::path installer = stage / "Zorvane-Host-1.2.3-windows-x64.exe";
    struct Case {
        const char* name;
        std::function<void(FakeStaging&)> setUp;
        bool launched;
        std::vector<bool> breakaways;
        bool tempLeft;
    };
    const Case cases[] = {
        {"started", [](FakeStaging&) {}, true, {true}, true},
        {"job denies breakaway", [](FakeStaging& f) { f.breakawayError = kWindowsAccessDenied; }, true, {true, false}, true},
        {"cannot start", [](FakeStaging& f) { f.processError = 2; }, false, {true}, false},
        {"temp folder exists", [&](FakeStaging& f) { f.paths[stage / "temp"] = StagedPathKind::Directory; }, false, {}, true},
        {"temp folder not protected", [&](FakeStaging& f) { f.unprotected.insert(stage / "temp"); }, false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeStaging fake;
        c.setUp(fake);
        EXPECT_EQ(launchInstaller(fake.access(), installer, stage, false), c.launched);
        std::vector<bool> breakaways;
        for (const auto& [breakaway, directory] : fake.processes) {
            breakaways.push_back(breakaway);
            EXPECT_EQ(directory, stage);
        }
        EXPECT_EQ(breakaways, c.breakaways);
        EXPECT_EQ(fake.paths.count(stage / "temp") == 1, c.tempLeft);
    }
}

TEST(StagingCleanup, ALeftoverKeepsItsFoldersForThirtyPasses) {
    FakeStaging fake;
    const fs::path stage = kRoot / "{G}";
    fake.paths = {{stage, StagedPathKind::Directory},
                  {stage / "result.json", StagedPathKind::Other},
                  {stage / "installer.exe", StagedPathKind::Other},
                  {stage / "temp", StagedPathKind::Directory}};
    fake.nonEmpty = {stage, stage / "temp"};  // the installer left a file in temp
    StagingCleanup cleanup{{stage / "result.json", stage / "installer.exe", stage / "temp", stage}, 0};
    cleanupStagingPass(fake.access(), cleanup);
    EXPECT_EQ(cleanup.paths, (std::vector<fs::path>{stage / "temp", stage}));
    for (int i = 0; i < 40; ++i) cleanupStagingPass(fake.access(), cleanup);
    EXPECT_EQ(cleanup.passes, kCleanupPasses);
    const auto removals = std::count(fake.calls.begin(), fake.calls.end(), "rmdir temp");
    EXPECT_EQ(removals, kCleanupPasses);
    // Once the leftover is gone, one pass empties the list.
    fake.nonEmpty.clear();
    cleanup.passes = 0;
    cleanupStagingPass(fake.access(), cleanup);
    EXPECT_TRUE(cleanup.paths.empty());
    EXPECT_TRUE(fake.paths.empty());
}

// The binding of this build on real folders: a fresh root and a staging folder pass the
// protected-directory policy, and the launch of an installer that cannot run is a clean false.
TEST(StagingPlatform, PreparesProtectedFolders) {
    if (runningUnderWine()) {
        GTEST_SKIP() << "Wine 8 makes the caller the owner in place of Administrators and does not report a "
                        "protected DACL, so no folder it makes passes the staging policy";
    }
    ScopedLinuxRoot root;
    const StagingAccess access = platformStagingAccess();
    const fs::path stagingRoot = root.path() / "Zorvane-Updates";
    // A plain file in the way is replaced.
    std::ofstream(stagingRoot) << "x";
    const fs::path stage = prepareStagingDirectory(access, stagingRoot);
    EXPECT_TRUE(fs::is_directory(stagingRoot));
    EXPECT_EQ(stage.parent_path(), stagingRoot);
    EXPECT_TRUE(access.isProtectedDirectory(stage));
    EXPECT_FALSE(launchInstaller(access, stage / "missing.exe", stage, false));
    EXPECT_FALSE(fs::exists(stage / "temp"));
}

}  // namespace
}  // namespace host
