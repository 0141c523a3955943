// The Linux named mutexes against the file system: whatever holds a lock file's name first, as
// another account or another kind of object would hold a Windows name (the same rows as the
// Windows binding's test), is refused at once; a file made as the host makes it is taken.
#include "foundation/platform/linux/lock_file_mutex.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kStranger = 4242;

TEST(LockFileMutex, NamesHeldByOthersAreRefused) {
    const ScopedLinuxRoot dir;
    const fs::path lock = dir.path() / "run" / "Test.lock";
    const NamedMutexAccess access = linuxNamedMutexAccess([&](std::u16string_view) { return lock; });
    struct Case {
        const char* name;
        std::function<void()> plant;
        NamedMutexOutcome outcome;
        bool needsRoot = false;
    };
    const auto file = [&](mode_t mode) {
        fs::create_directories(lock.parent_path());
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
        ASSERT_GE(fd, 0);
        ::fchmod(fd, mode);
        ::close(fd);
    };
    const Case cases[] = {
        {"none", [] {}, NamedMutexOutcome::held},
        {"service", [&] { file(0600); }, NamedMutexOutcome::held},
        {"everyone", [&] { file(0666); }, NamedMutexOutcome::refused},
        {"user", [&] {
             file(0600);
             ASSERT_EQ(::chown(lock.c_str(), kStranger, kStranger), 0);
         },
         NamedMutexOutcome::refused, true},
        {"a link", [&] {
             fs::create_directories(lock.parent_path());
             fs::create_symlink(dir.path() / "elsewhere", lock);
         },
         NamedMutexOutcome::refused},
        // The twin of another kind of object (an event) under a Windows name.
        {"a folder", [&] { fs::create_directories(lock); }, NamedMutexOutcome::refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) {
            std::printf("skipped %s: changing a file's owner needs root\n", c.name);
            continue;
        }
        fs::remove_all(lock.parent_path());
        c.plant();
        const NamedMutexTake take = takeNamedMutex(access, u"Global\\Test", 0);
        EXPECT_EQ(take.outcome, c.outcome) << "error " << take.error;
        EXPECT_EQ(take.hold != nullptr, c.outcome == NamedMutexOutcome::held);
    }
}

}  // namespace
}  // namespace host
