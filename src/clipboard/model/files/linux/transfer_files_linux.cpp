// The clipboard storage folder's file calls on POSIX. The private access list is the mode: 0700
// folders and 0600 files owned by the process's user; a folder's "protected DACL" is its mode
// with no group or other bits. A symbolic link is a reparse point and is never followed: entries
// are looked at through O_PATH | O_NOFOLLOW. A delete disposition unlinks the path at once, after
// checking that it still names the opened file. Mark-of-the-Web is the "user.Zone.Identifier"
// extended attribute; a file system without user attributes has no named streams.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>

#include "clipboard/model/files/local_files.h"
#include "clipboard/model/files/transfer_files.h"
#include "clipboard/model/files/linux/transfer_files_linux.h"
#include "foundation/files/linux/durable_move.h"
#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

struct Fd {
    int fd = -1;
    std::string path;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

int fdOf(const TransferHandle& h) { return h ? static_cast<Fd*>(h.get())->fd : -1; }

std::uint32_t windowsError(int error) {
    switch (error) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EEXIST: return kErrorAlreadyExists;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case ENOSPC: return kErrorDiskFull;
    case EDQUOT: return kErrorDiskQuotaExceeded;
    case ELOOP: return 1921;  // ERROR_CANT_RESOLVE_FILENAME
    default: return 31;       // ERROR_GEN_FAILURE
    }
}

bool toPath(const std::u16string& path, std::string& out) {
    try {
        out = host::toUtf8(path);
        return !out.empty();
    } catch (...) {
        return false;
    }
}

std::uint64_t fileTimeOf(const struct timespec& t) {
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
    if (t.tv_sec < 0) return 0;
    return kUnixEpoch + static_cast<std::uint64_t>(t.tv_sec) * 10000000ULL + static_cast<std::uint64_t>(t.tv_nsec) / 100;
}

std::uint32_t attributesOf(const struct stat& st) {
    std::uint32_t a = 0;
    if (S_ISLNK(st.st_mode)) a |= kAttributeReparsePoint;
    a |= S_ISDIR(st.st_mode) ? kAttributeDirectory : kAttributeArchive;
    if ((st.st_mode & S_IWUSR) == 0) a |= kAttributeReadOnly;
    return a;
}

TransferHandle openPath(const std::u16string& path, TransferOpen mode, std::uint32_t& error) {
    auto fd = std::make_shared<Fd>();
    if (!toPath(path, fd->path)) {
        error = 123;  // ERROR_INVALID_NAME
        return nullptr;
    }
    const char* p = fd->path.c_str();
    switch (mode) {
    case TransferOpen::createNew:
        fd->fd = ::open(p, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        break;
    case TransferOpen::readProtected:
    case TransferOpen::readData: {
        fd->fd = ::open(p, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st{};
        // A link is opened as itself (the caller sees the reparse bit); a file for its data.
        if (fd->fd >= 0 && ::fstat(fd->fd, &st) == 0 && S_ISREG(st.st_mode)) {
            ::close(fd->fd);
            fd->fd = ::open(p, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        } else if (fd->fd >= 0 && mode == TransferOpen::readData) {
            ::close(fd->fd);
            fd->fd = -1;
            errno = S_ISDIR(st.st_mode) ? EACCES : ELOOP;
        }
        break;
    }
    default: fd->fd = ::open(p, O_PATH | O_NOFOLLOW | O_CLOEXEC); break;
    }
    if (fd->fd < 0) {
        error = windowsError(errno);
        return nullptr;
    }
    error = 0;
    return fd;
}

}  // namespace

TransferFileAccess linuxTransferFileAccess() { return linuxTransferFileAccess(linuxMoveCalls()); }

TransferFileAccess linuxTransferFileAccess(const LinuxMoveCalls& calls) {
    TransferFileAccess a;
    a.separator = u'/';
    a.createDirectory = [](const std::u16string& path, bool privateAcl) -> std::uint32_t {
        std::string p;
        if (!toPath(path, p)) return 123;
        if (::mkdir(p.c_str(), privateAcl ? 0700 : 0755) == 0) return 0;
        return windowsError(errno);
    };
    a.open = openPath;
    a.attributeTag = [](const TransferHandle& h, std::uint32_t& attributes) {
        struct stat st{};
        if (fdOf(h) < 0 || ::fstat(fdOf(h), &st) != 0) return false;
        attributes = attributesOf(st);
        return true;
    };
    a.write = [](const TransferHandle& h, std::span<const std::uint8_t> bytes, std::uint32_t& written) -> std::uint32_t {
        written = 0;
        while (written < bytes.size()) {
            const ssize_t n = ::write(fdOf(h), bytes.data() + written, bytes.size() - written);
            if (n < 0) {
                if (errno == EINTR) continue;
                return windowsError(errno);
            }
            if (n == 0) break;
            written += static_cast<std::uint32_t>(n);
        }
        return 0;
    };
    a.flush = [](const TransferHandle& h) { return fdOf(h) >= 0 && ::fsync(fdOf(h)) == 0; };
    a.fileSize = [](const TransferHandle& h, std::int64_t& size) {
        struct stat st{};
        if (fdOf(h) < 0 || ::fstat(fdOf(h), &st) != 0) return false;
        size = st.st_size;
        return true;
    };
    a.read = [](const TransferHandle& h, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read) -> std::uint32_t {
        read = 0;
        for (;;) {
            const ssize_t n = ::read(fdOf(h), buffer, size);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return windowsError(errno);
            read = static_cast<std::uint32_t>(n);
            return 0;
        }
    };
    a.seek = [](const TransferHandle& h, std::int64_t move, std::uint32_t origin, std::uint64_t& position) {
        if (origin > 2) return false;
        const off_t at = ::lseek(fdOf(h), move, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
        if (at < 0) return false;
        position = static_cast<std::uint64_t>(at);
        return true;
    };
    a.setDeleteDisposition = [](const TransferHandle& h) {
        auto* fd = h ? static_cast<Fd*>(h.get()) : nullptr;
        struct stat opened{}, now{};
        if (fd == nullptr || fd->fd < 0 || ::fstat(fd->fd, &opened) != 0) return false;
        // The path must still name the entry that was checked through the handle.
        if (::lstat(fd->path.c_str(), &now) != 0 || now.st_dev != opened.st_dev || now.st_ino != opened.st_ino)
            return false;
        return (S_ISDIR(now.st_mode) ? ::rmdir(fd->path.c_str()) : ::unlink(fd->path.c_str())) == 0;
    };
    a.removeDirectory = [](const std::u16string& path) {
        std::string p;
        return toPath(path, p) && ::rmdir(p.c_str()) == 0;
    };
    a.deleteFile = [](const std::u16string& path) {
        std::string p;
        struct stat st{};
        return toPath(path, p) && ::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::unlink(p.c_str()) == 0;
    };
    // The move reaches the disk with its folder, as the write-through move does on Windows; a
    // folder that fails its flush after the rename still holds the file under its new name.
    a.moveNew = [calls](const std::u16string& from, const std::u16string& to) {
        std::string f, t;
        return toPath(from, f) && toPath(to, t) && linuxDurableRename(f, t, RENAME_NOREPLACE, calls).moved();
    };
    a.attributes = [](const std::u16string& path) -> std::optional<std::uint32_t> {
        std::string p;
        struct stat st{};
        if (!toPath(path, p) || ::lstat(p.c_str(), &st) != 0) return std::nullopt;
        return attributesOf(st);
    };
    a.attributesEx = [](const std::u16string& path, std::uint32_t& attributes, std::uint64_t& size,
                        std::uint64_t& lastWriteTime) {
        std::string p;
        struct stat st{};
        if (!toPath(path, p) || ::lstat(p.c_str(), &st) != 0) return false;
        attributes = attributesOf(st);
        size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        lastWriteTime = fileTimeOf(st.st_mtim);
        return true;
    };
    a.setAttributes = [](const std::u16string& path, std::uint32_t attributes) {
        std::string p;
        struct stat st{};
        if (!toPath(path, p) || ::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
        mode_t mode = st.st_mode & 07777;
        mode = (attributes & kAttributeReadOnly) ? (mode & ~0222) : (mode | S_IWUSR);
        return ::chmod(p.c_str(), mode) == 0;
    };
    a.setWriteTime = [](const TransferHandle& h, std::uint64_t lastWriteTime) {
        auto* fd = h ? static_cast<Fd*>(h.get()) : nullptr;
        if (fd == nullptr || fd->fd < 0) return false;
        constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
        const std::uint64_t t = lastWriteTime > kUnixEpoch ? lastWriteTime - kUnixEpoch : 0;
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_sec = static_cast<time_t>(t / 10000000ULL);
        times[1].tv_nsec = static_cast<long>((t % 10000000ULL) * 100);
        return ::utimensat(AT_FDCWD, fd->path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
    };
    a.freeSpace = [](const std::u16string& folder) -> std::optional<std::uint64_t> {
        std::string p;
        struct statvfs vfs{};
        if (!toPath(folder, p) || ::statvfs(p.c_str(), &vfs) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    };
    a.namedStreams = [](const TransferHandle& h) {
        auto* fd = h ? static_cast<Fd*>(h.get()) : nullptr;
        if (fd == nullptr) return false;
        // A file system with user attributes answers a missing one with ENODATA.
        char probe = 0;
        const ssize_t n = ::lgetxattr(fd->path.c_str(), "user.Zone.Identifier", &probe, 0);
        return n >= 0 || errno == ENODATA;
    };
    a.writeZoneIdentifier = [](const std::u16string& path, std::span<const std::uint8_t> text) {
        std::string p;
        return toPath(path, p) && ::lsetxattr(p.c_str(), "user.Zone.Identifier", text.data(), text.size(), XATTR_CREATE) == 0;
    };
    a.ownerTrusted = [](const TransferHandle& h) {
        struct stat st{};
        if (fdOf(h) < 0 || ::fstat(fdOf(h), &st) != 0) return false;
        return st.st_uid == ::geteuid() || st.st_uid == 0;
    };
    a.securePrivateDirectory = [](const TransferHandle& h) {
        auto* fd = h ? static_cast<Fd*>(h.get()) : nullptr;
        struct stat st{};
        if (fd == nullptr || fd->fd < 0 || ::fstat(fd->fd, &st) != 0) return DirectorySecurity::ownerUntrusted;
        if (st.st_uid != ::geteuid() && st.st_uid != 0) return DirectorySecurity::ownerUntrusted;
        if (::chmod(fd->path.c_str(), 0700) != 0) return DirectorySecurity::cannotRestrict;
        if (::fstat(fd->fd, &st) != 0 || (st.st_mode & 077) != 0) return DirectorySecurity::aclUntrusted;
        return DirectorySecurity::ok;
    };
    a.listFolder = [](const std::u16string& folder, std::size_t limit, std::vector<TransferDirectoryEntry>& entries,
                      bool& more) -> std::uint32_t {
        more = false;
        std::string p;
        if (!toPath(folder, p)) return 123;
        DIR* dir = ::opendir(p.c_str());
        if (dir == nullptr) return windowsError(errno);
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (entries.size() >= limit) {
                more = true;
                break;
            }
            TransferDirectoryEntry entry;
            auto wide = host::tryToWide(name);
            if (!wide) continue;
            entry.name = *wide;
            struct stat st{};
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                entry.attributes = attributesOf(st);
                entry.lastWriteTime = fileTimeOf(st.st_mtim);
            }
            entries.push_back(std::move(entry));
        }
        ::closedir(dir);
        return 0;
    };
    a.systemTime = [] {
        struct timespec t{};
        ::clock_gettime(CLOCK_REALTIME, &t);
        return fileTimeOf(t);
    };
    a.isAbsolute = [](std::u16string_view path) { return !path.empty() && path.front() == u'/'; };
    a.rootPrefix = [](std::u16string_view) { return std::u16string(u"/"); };
    return a;
}

}  // namespace host::clipboard
