// The staging binding of the Linux build on real folders (owner and mode bits for the access
// list): whatever stands in the root's place is replaced by a protected root, a staging folder
// passes the protected-directory policy, and the launch of an installer that cannot run is a
// clean false.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "foundation/platform/linux_root_testing.h"
#include "update/staging.h"

namespace host {
namespace {

namespace fs = std::filesystem;

TEST(StagingLinux, PreparesProtectedFolders) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> setUp;
    };
    const Case cases[] = {
        {"nothing there", [](const fs::path&) {}},
        {"a plain file", [](const fs::path& p) { std::ofstream(p) << "x"; }},
        {"a folder Users may read",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
         }},
        {"a folder of another owner",
         [](const fs::path& p) {
             fs::create_directory(p);
             fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace);
             // Only root can give a folder away; another user's run has nobody to give it to.
             if (::geteuid() == 0) {
                 EXPECT_EQ(::chown(p.c_str(), 65534, 65534), 0);
             }
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedLinuxRoot root;
        const StagingAccess access = platformStagingAccess();
        const fs::path stagingRoot = root.path() / "Zorvane-Updates";
        c.setUp(stagingRoot);
        const bool replaced = fs::exists(stagingRoot);
        if (replaced) {
            EXPECT_FALSE(access.isProtectedDirectory(stagingRoot));
        }
        const fs::path stage = prepareStagingDirectory(access, stagingRoot);
        EXPECT_TRUE(access.isProtectedDirectory(stagingRoot));
        EXPECT_EQ(stage.parent_path(), stagingRoot);
        EXPECT_EQ(stage.filename().string().size(), 38u);
        EXPECT_TRUE(access.isProtectedDirectory(stage));
        EXPECT_FALSE(launchInstaller(access, stage / "missing.exe", stage, false));
        EXPECT_FALSE(fs::exists(stage / "temp"));
    }
}

// The sweep on real folders: a leftover staging folder goes whole, links in it go as links
// (what they point at stays), and a folder that others may write into is not entered.
TEST(StagingLinux, TheSweepFollowsNoLink) {
    ScopedLinuxRoot root;
    const StagingAccess access = platformStagingAccess();
    const fs::path stagingRoot = root.path() / "Zorvane-Updates";
    const fs::path kept = prepareStagingDirectory(access, stagingRoot);
    const fs::path outside = root.path() / "outside";
    fs::create_directories(outside / "folder");
    std::ofstream(outside / "file") << "x";
    std::ofstream(outside / "folder" / "file") << "x";

    const fs::path old = stagingRoot / "{6B29FC40-CA47-1067-B31D-00DD010662DA}";
    ASSERT_EQ(access.createDirectory(old, StagingProtection::Inherited), 0u);
    std::ofstream(old / "Zorvane-Host-1.2.3-windows-x64.exe") << "MZ";
    ASSERT_EQ(access.createDirectory(old / "temp", StagingProtection::Inherited), 0u);
    std::ofstream(old / "temp" / "install.log") << "x";
    fs::create_directory_symlink(outside / "folder", old / "temp" / "folder-link");
    fs::create_symlink(outside / "file", old / "file-link");
    EXPECT_EQ(access.listFolder(old / "temp").value_or(std::vector<StagedEntry>{}).size(), 2u);

    const fs::path open = stagingRoot / "{0F8FAD5B-D9CB-469F-A165-70867728950E}";
    ASSERT_EQ(access.createDirectory(open, StagingProtection::Inherited), 0u);
    fs::create_directory(open / "shared");
    fs::permissions(open / "shared", fs::perms::all, fs::perm_options::replace);
    std::ofstream(open / "shared" / "file") << "x";

    EXPECT_EQ(sweepStagingFolders(access, stagingRoot, kept), 1u);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(kept));
    EXPECT_TRUE(fs::exists(outside / "file"));
    EXPECT_TRUE(fs::exists(outside / "folder" / "file"));
    EXPECT_TRUE(fs::exists(open / "shared" / "file")) << "entered a folder others may change";
}

}  // namespace
}  // namespace host
