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

}  // namespace
}  // namespace host
