// The journal file calls on Linux: lstat for the attributes, O_NOFOLLOW opens, fsync of the file
// and of its folder after a move, and renameat2(RENAME_NOREPLACE) where no earlier file may be
// overwritten. Linux has no share modes: a reader cannot keep writers out.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "display/journals/journal_file_access.h"
#include "foundation/text/text.h"

namespace host {
namespace {

// The journal interface carries UTF-16 paths, while the system calls take bytes, here UTF-8.
std::string local(const std::u16string& path) { return toUtf8(path); }

// A rename changes the folder, not the file, so the file's own fsync does not make the new name
// durable. Nothing is reported back, since the move has already taken place.
void syncFolder(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    // "/a/b.json" gives "/a", "/b.json" gives "/" and a bare "b.json" gives the current folder.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// Handles are file descriptors widened to intptr_t, negative when an open failed. Whoever opens
// one must pass it to close.
JournalFileSystem linuxJournalFileSystem() {
    JournalFileSystem files;
    files.attributes = [](const std::u16string& path, std::uint32_t& attributes) -> std::uint32_t {
        struct stat st {};
        // lstat reports a link itself, not its target. Only ENOENT counts as a missing file; other
        // failures share one code, so a path that cannot be searched is not taken for an absent
        // journal.
        if (::lstat(local(path).c_str(), &st) != 0) return errno == ENOENT ? kJournalErrorFileNotFound : 5;
        attributes = S_ISDIR(st.st_mode) ? kJournalAttributeDirectory
                     : S_ISLNK(st.st_mode) ? kJournalAttributeReparsePoint
                                           : 0x80;
        return 0;
    };
    files.openRead = [](const std::u16string& path) -> std::intptr_t {
        // O_NOFOLLOW refuses a link even if it took the file's place after the attributes were
        // read. O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO.
        return ::open(local(path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    };
    files.information = [](std::intptr_t handle) -> std::optional<JournalFileInfo> {
        struct stat st {};
        // Asks about the opened file, not its name, so a later rename cannot change which file is
        // described.
        if (::fstat(static_cast<int>(handle), &st) != 0) return std::nullopt;
        JournalFileInfo info;
        info.attributes = S_ISDIR(st.st_mode) ? kJournalAttributeDirectory : S_ISREG(st.st_mode) ? 0x80 : 0x400;
        info.size = static_cast<std::uint64_t>(st.st_size);
        return info;
    };
    files.readExact = [](std::intptr_t handle, std::uint64_t size) -> std::optional<std::string> {
        std::string bytes(static_cast<std::size_t>(size), '\0');
        std::size_t done = 0;
        // One read may return less than asked, so the loop continues at done. End of file before
        // size bytes is a failure, and a size of 0 gives an empty text without a read.
        while (done < bytes.size()) {
            const ssize_t n = ::read(static_cast<int>(handle), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            done += static_cast<std::size_t>(n);
        }
        return bytes;
    };
    files.createNew = [](const std::u16string& path) -> std::intptr_t {
        // O_EXCL fails on any existing name, a link included. The mode gives group and others no
        // access from the first moment, before any byte is written.
        return ::open(local(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    };
    files.writeAll = [](std::intptr_t handle, std::string_view bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(static_cast<int>(handle), bytes.data() + done, bytes.size() - done);
            // An interrupted write has written nothing and is repeated; a short one goes on with
            // the remaining bytes.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    files.flush = [](std::intptr_t handle) { return ::fsync(static_cast<int>(handle)) == 0; };
    files.close = [](std::intptr_t handle) { ::close(static_cast<int>(handle)); };
    files.move = [](const std::u16string& from, const std::u16string& to, bool replaceExisting) {
        const std::string source = local(from);
        const std::string target = local(to);
        // rename swaps the target in one step, so a reader finds the old file or the new one. With
        // RENAME_NOREPLACE an existing target makes the call fail and both files stay as they
        // were.
        const int result = replaceExisting
                               ? ::rename(source.c_str(), target.c_str())
                               : ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
        if (result != 0) return false;
        // Syncs the target's folder, which covers the source name too when both share a folder.
        syncFolder(target);
        return true;
    };
    files.remove = [](const std::u16string& path) { ::unlink(local(path).c_str()); };
    files.tempSuffix = [] { return uniqueTempFileName(); };
    files.listFiles = [](const std::u16string& folder) -> std::optional<std::vector<std::u16string>> {
        const int fd = ::open(local(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        // On success the stream owns fd and closedir closes it; only the failing branch closes it
        // directly.
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return std::nullopt;
        }
        std::vector<std::u16string> names;
        while (const dirent* entry = ::readdir(dir)) {
            struct stat st {};
            // Looking up through fd stays in the opened folder even if its path is renamed
            // meanwhile. Links, subfolders, "." and ".." fail the regular-file test, and an entry
            // that vanished is skipped. The names come without the folder and in no set order.
            if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
            try {
                names.push_back(toWide(entry->d_name));
            } catch (const std::exception&) {
                // A name that is no UTF-8 is nobody's journal.
            }
        }
        ::closedir(dir);
        return names;
    };
    return files;
}

JournalFileSystem platformJournalFileSystem() { return linuxJournalFileSystem(); }

}  // namespace host
