// Linux has no share modes, so nothing keeps a writer out while a file is compared. The file is
// compared through an open descriptor and unlinked only while its name still leads to that same
// file; the name itself is never moved away, so a crash at any point leaves the file under its
// own name or gone. Journal writers replace a file by moving a new one over its name, never in
// place, so the text compared is the text removed unless such a move lands between the last
// check of the name and the unlink.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "display/recovery/recovery_files.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// The open file is a plain file holding exactly expected.
bool holds(int fd, const struct stat& st, std::string_view expected) {
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expected.size()) return false;
    std::string bytes(expected.size(), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return bytes == expected;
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
        const int fd = ::open(live.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        struct stat opened {};
        struct stat named {};
        const bool same = ::fstat(fd, &opened) == 0 && holds(fd, opened, expected) &&
                          ::lstat(live.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
                          named.st_ino == opened.st_ino;
        const bool removed = same && ::unlink(live.c_str()) == 0;
        ::close(fd);
        if (removed) syncFolderOf(live);
        return removed;
    };
    return files;
}

RecoveryFileSystem platformRecoveryFileSystem() { return linuxRecoveryFileSystem(); }

}  // namespace host
