// Linux has no share modes, so a file cannot be held against writers while it is compared: the
// file is first renamed to a private tombstone beside it (nobody else writes to that name), then
// compared, then unlinked; a differing file is renamed back.
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "display/recovery/recovery_files.h"
#include "foundation/text/text.h"

namespace host {
namespace {

bool holds(const std::string& path, std::string_view expected) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    bool same = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) == expected.size();
    std::string bytes(same ? expected.size() : 0, '\0');
    std::size_t done = 0;
    while (same && done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) same = false;
        else done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return same && bytes == expected;
}

void syncFolderOf(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

RecoveryFileSystem linuxRecoveryFileSystem() {
    RecoveryFileSystem files;
    files.createDirectory = [](const std::u16string& path) {
        return ::mkdir(toUtf8(path).c_str(), 0700) == 0 || errno == EEXIST;
    };
    files.deleteIfUnchanged = [](const std::u16string& path, std::string_view expected) {
        const std::string live = toUtf8(path);
        struct stat st {};
        if (::lstat(live.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
        const std::size_t slash = live.find_last_of('/');
        const std::string tomb = live.substr(0, slash == std::string::npos ? 0 : slash + 1) + ".tomb-" +
                                 toUtf8(uniqueTempFileName());
        if (::renameat2(AT_FDCWD, live.c_str(), AT_FDCWD, tomb.c_str(), RENAME_NOREPLACE) != 0) return false;
        if (!holds(tomb, expected)) {
            ::renameat2(AT_FDCWD, tomb.c_str(), AT_FDCWD, live.c_str(), RENAME_NOREPLACE);
            return false;
        }
        const bool removed = ::unlink(tomb.c_str()) == 0;
        syncFolderOf(live);
        return removed;
    };
    return files;
}

RecoveryFileSystem platformRecoveryFileSystem() { return linuxRecoveryFileSystem(); }

}  // namespace host
