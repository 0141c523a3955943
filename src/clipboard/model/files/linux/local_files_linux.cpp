// The clipboard's file-system calls on POSIX. Paths are UTF-8 on disk and UTF-16 in the table. A
// symbolic link is opened as itself (O_PATH | O_NOFOLLOW) and reports the reparse-point bit; the
// identity is the device, inode, size and modification time; attributes are the directory bit,
// the archive bit for other entries and the read-only bit when the owner may not write. There
// is no open by file id, so a file moved away from its path counts as changed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "clipboard/model/files/local_files.h"
#include "foundation/text/text.h"

namespace host::clipboard {
namespace {

struct Fd {
    int fd = -1;
    bool pathOnly = false;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

int fdOf(const LocalFileHandle& handle) { return handle ? static_cast<Fd*>(handle.get())->fd : -1; }

std::uint32_t windowsError(int error) {
    switch (error) {
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    default: return 31;  // ERROR_GEN_FAILURE
    }
}

std::uint32_t attributesOf(const struct stat& st) {
    std::uint32_t a = 0;
    if (S_ISLNK(st.st_mode)) a |= kAttributeReparsePoint;
    if (S_ISDIR(st.st_mode)) {
        a |= kAttributeDirectory;
    } else {
        a |= kAttributeArchive;
    }
    if ((st.st_mode & S_IWUSR) == 0) a |= kAttributeReadOnly;
    return a;
}

std::uint64_t fileTimeOf(const struct timespec& t) {
    constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;
    if (t.tv_sec < 0) return 0;
    return kUnixEpoch + static_cast<std::uint64_t>(t.tv_sec) * 10000000ULL + static_cast<std::uint64_t>(t.tv_nsec) / 100;
}

std::string pathOf(const std::u16string& path) { return host::toUtf8(path); }

bool statHandle(const LocalFileHandle& handle, struct stat& st) {
    const int fd = fdOf(handle);
    return fd >= 0 && ::fstat(fd, &st) == 0;
}

}  // namespace

LocalFileAccess linuxLocalFileAccess() {
    LocalFileAccess a;
    a.separator = u'/';
    a.open = [](const std::u16string& path, LocalOpen mode, std::uint32_t& error) -> LocalFileHandle {
        std::string p;
        try {
            p = pathOf(path);
        } catch (...) {
            error = 123;  // ERROR_INVALID_NAME
            return nullptr;
        }
        auto fd = std::make_shared<Fd>();
        const int dataFlags = mode == LocalOpen::readData ? O_RDONLY | O_NONBLOCK : O_RDONLY | O_NONBLOCK | O_DIRECTORY;
        fd->fd = mode == LocalOpen::readData ? ::open(p.c_str(), dataFlags | O_NOFOLLOW | O_CLOEXEC) : -1;
        struct stat opened {};
        if (fd->fd >= 0 && ::fstat(fd->fd, &opened) == 0 && S_ISDIR(opened.st_mode)) {
            // A folder opened for reading data is refused, as the Windows call refuses it.
            error = kErrorAccessDenied;
            return nullptr;
        }
        if (fd->fd < 0) {
            // Directories, links and anything the read open refused: opened as themselves.
            const int pathFd = ::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (pathFd < 0) {
                error = windowsError(errno);
                return nullptr;
            }
            struct stat st {};
            if (mode == LocalOpen::readData && ::fstat(pathFd, &st) == 0 && S_ISREG(st.st_mode)) {
                ::close(pathFd);
                error = kErrorAccessDenied;
                return nullptr;
            }
            fd->fd = pathFd;
            fd->pathOnly = true;
        }
        error = 0;
        return fd;
    };
    a.attributeTag = [](const LocalFileHandle& handle, std::uint32_t& attributes) {
        struct stat st {};
        if (!statHandle(handle, st)) return false;
        attributes = attributesOf(st);
        return true;
    };
    a.isDiskFile = [](const LocalFileHandle& handle) {
        struct stat st {};
        return statHandle(handle, st) && S_ISREG(st.st_mode);
    };
    a.fileSize = [](const LocalFileHandle& handle, std::int64_t& size) {
        struct stat st {};
        if (!statHandle(handle, st)) return false;
        size = st.st_size;
        return true;
    };
    a.identity = [](const LocalFileHandle& handle, FileIdentity& identity) {
        struct stat st {};
        if (!statHandle(handle, st)) return false;
        identity.volumeSerial = static_cast<std::uint32_t>(st.st_dev);
        identity.fileIndexHigh = static_cast<std::uint32_t>(static_cast<std::uint64_t>(st.st_ino) >> 32);
        identity.fileIndexLow = static_cast<std::uint32_t>(st.st_ino);
        identity.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        identity.lastWriteTime = fileTimeOf(st.st_mtim);
        identity.isDirectory = S_ISDIR(st.st_mode);
        return true;
    };
    a.seek = [](const LocalFileHandle& handle, std::uint64_t offset) {
        const auto* fd = static_cast<Fd*>(handle.get());
        return fd != nullptr && !fd->pathOnly && ::lseek(fd->fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
    };
    a.read = [](const LocalFileHandle& handle, std::uint8_t* buffer, std::uint32_t size, std::uint32_t& read) {
        read = 0;
        const auto* fd = static_cast<Fd*>(handle.get());
        if (fd == nullptr || fd->pathOnly) return std::uint32_t{6};
        while (read < size) {
            const ssize_t n = ::read(fd->fd, buffer + read, size - read);
            if (n < 0) {
                if (errno == EINTR) continue;
                return windowsError(errno);
            }
            if (n == 0) break;
            read += static_cast<std::uint32_t>(n);
        }
        return std::uint32_t{0};
    };
    a.openById = [](const std::u16string&, const FileIdentity&) -> LocalFileHandle { return nullptr; };
    a.attributesEx = [](const std::u16string& path, LocalAttributeData& data) {
        struct stat st {};
        try {
            if (::lstat(pathOf(path).c_str(), &st) != 0) return false;
        } catch (...) {
            return false;
        }
        data.attributes = attributesOf(st);
        data.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
        return true;
    };
    a.attributes = [](const std::u16string& path, bool followLinks) -> std::optional<std::uint32_t> {
        struct stat st {};
        try {
            const std::string p = pathOf(path);
            if ((followLinks ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) != 0) return std::nullopt;
        } catch (...) {
            return std::nullopt;
        }
        return attributesOf(st);
    };
    a.listFolder = [](const std::u16string& folder,
                      const std::function<bool(const LocalDirectoryEntry&)>& child) -> std::uint32_t {
        std::string p;
        try {
            p = pathOf(folder);
        } catch (...) {
            return 123;
        }
        const int dirFd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd < 0) return windowsError(errno);
        DIR* raw = ::fdopendir(dirFd);
        if (raw == nullptr) {
            ::close(dirFd);
            return windowsError(errno);
        }
        // The callback may throw; the folder is closed on every path.
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(raw, ::closedir);
        std::uint32_t result = 0;
        bool any = false;
        while (dirent* e = ::readdir(dir.get())) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            LocalDirectoryEntry entry;
            std::optional<std::u16string> wide = host::tryToWide(name);
            // A name the channel cannot carry is reported as one that fails the name rules.
            entry.name = wide ? std::move(*wide) : std::u16string(1, u'?');
            entry.attributes = attributesOf(st);
            entry.size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
            any = true;
            if (!child(entry)) break;
        }
        if (!any) result = kErrorFileNotFound;
        return result;
    };
    a.isAbsolute = [](std::u16string_view path) { return !path.empty() && path[0] == u'/'; };
    return a;
}

LocalFileAccess platformLocalFileAccess() { return linuxLocalFileAccess(); }

}  // namespace host::clipboard
