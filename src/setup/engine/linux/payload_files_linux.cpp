// The setup program's file steps on the simulated machine: O_PATH descriptors opened without
// following links stand in for handles opened on the reparse point, /proc/self/fd gives the
// final path, and the owner and mode bits stand in for the access list.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "foundation/files/linux/durable_move.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/linux/linux_root.h"
#include "setup/engine/payload_engine.h"
#include "setup/engine/payload_files.h"
#include "setup/engine/setup_entry.h"

namespace host::setup {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kFiletimeUnixEpoch = 116444736000000000ull;

OpenError openErrorOf(int error) {
    switch (error) {
        case ENOENT:
            return OpenError::NotFound;
        case ENOTDIR:
            return OpenError::PathNotFound;
        case EBUSY:
        case ETXTBSY:
            return OpenError::SharingViolation;
        default:
            return OpenError::Other;
    }
}

class LinuxHandle final : public PayloadHandle {
public:
    explicit LinuxHandle(int fd) : fd_(fd) {}
    ~LinuxHandle() override { ::close(fd_); }

    std::optional<FileIdentity> identity() override {
        struct stat status {};
        if (::fstat(fd_, &status) != 0) return std::nullopt;
        return identityOf(status);
    }
    std::optional<AttributeTag> attributeTag() override {
        struct stat status {};
        if (::fstat(fd_, &status) != 0) return std::nullopt;
        AttributeTag tag{S_ISDIR(status.st_mode), S_ISLNK(status.st_mode)};
        // A link to a folder carries the directory attribute, as a junction does.
        struct stat target {};
        if (tag.reparsePoint) {
            const std::optional<fs::path> link = finalPath();
            if (link && ::stat(link->c_str(), &target) == 0) tag.directory = S_ISDIR(target.st_mode);
        }
        return tag;
    }
    std::optional<fs::path> finalPath() override {
        std::error_code error;
        fs::path path = fs::read_symlink("/proc/self/fd/" + std::to_string(fd_), error);
        if (error) return std::nullopt;
        return path;
    }
    std::optional<std::uint64_t> size() override {
        struct stat status {};
        if (::fstat(fd_, &status) != 0) return std::nullopt;
        return static_cast<std::uint64_t>(status.st_size);
    }
    std::optional<std::uint64_t> lastWriteTime() override {
        struct stat status {};
        if (::fstat(fd_, &status) != 0 || status.st_mtim.tv_sec < 0) return std::nullopt;
        return kFiletimeUnixEpoch + static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 10000000ull +
               static_cast<std::uint64_t>(status.st_mtim.tv_nsec) / 100;
    }
    bool setLastWriteTime(std::uint64_t filetime) override {
        if (filetime < kFiletimeUnixEpoch) return false;
        const std::uint64_t since = filetime - kFiletimeUnixEpoch;
        const struct timespec times[2] = {{0, UTIME_OMIT},
                                          {static_cast<time_t>(since / 10000000ull), static_cast<long>(since % 10000000ull) * 100}};
        return ::futimens(fd_, times) == 0;
    }
    std::optional<std::size_t> read(std::span<std::uint8_t> buffer) override {
        for (;;) {
            const ssize_t got = ::read(fd_, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return std::nullopt;
            return static_cast<std::size_t>(got);
        }
    }
    bool write(std::span<const std::uint8_t> bytes) override {
        while (!bytes.empty()) {
            const ssize_t wrote = ::write(fd_, bytes.data(), bytes.size());
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return false;
            bytes = bytes.subspan(static_cast<std::size_t>(wrote));
        }
        return true;
    }
    bool rewind() override { return ::lseek(fd_, 0, SEEK_SET) == 0; }
    bool flush() override { return ::fsync(fd_) == 0; }
    bool renameTo(const fs::path& target) override {
        const std::optional<fs::path> current = finalPath();
        // With the folder flushed after it, as the portable placement flushes the file after it;
        // a folder that fails its flush after the rename still holds the file at the target.
        return current && linuxDurableRename(*current, target, RENAME_NOREPLACE).moved();
    }
    bool deleteSelf() override {
        const std::optional<fs::path> current = finalPath();
        const std::optional<FileIdentity> own = identity();
        struct stat status {};
        if (!current || !own || ::lstat(current->c_str(), &status) != 0 || !(identityOf(status) == *own)) return false;
        return (S_ISDIR(status.st_mode) ? ::rmdir(current->c_str()) : ::unlink(current->c_str())) == 0;
    }
    std::optional<SecurityFacts> security() override {
        const std::optional<fs::path> current = finalPath();
        if (!current) return std::nullopt;
        return platformDataDirectoryAccess().readSecurity(*current);
    }

private:
    static FileIdentity identityOf(const struct stat& status) {
        FileIdentity identity;
        identity.volume = static_cast<std::uint64_t>(status.st_dev);
        const std::uint64_t inode = static_cast<std::uint64_t>(status.st_ino);
        for (int i = 0; i < 8; ++i) identity.id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(inode >> (8 * i));
        return identity;
    }

    int fd_;
};

Opened opened(int fd) {
    Opened result;
    if (fd < 0) {
        result.error = openErrorOf(errno);
        return result;
    }
    result.handle = std::make_unique<LinuxHandle>(fd);
    result.error = OpenError::None;
    return result;
}

Opened openPath(const fs::path& path, OpenPurpose purpose) {
    switch (purpose) {
        case OpenPurpose::CreateNewExclusive:
        case OpenPurpose::CreateNewWrite:
            return opened(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        case OpenPurpose::SourceRead:
        case OpenPurpose::ReadShared: {
            // The object itself first; only a regular file is opened again for reading.
            const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
            if (fd < 0) return opened(fd);
            struct stat status {};
            if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return opened(fd);
            const int readable = ::open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY | O_CLOEXEC);
            const int error = errno;
            ::close(fd);
            errno = error;
            return opened(readable);
        }
        default:
            return opened(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
}

PathAttributes attributesOf(const fs::path& path) {
    PathAttributes attributes;
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        attributes.error = openErrorOf(errno);
        if (attributes.error == OpenError::SharingViolation) attributes.error = OpenError::Other;
        return attributes;
    }
    attributes.directory = S_ISDIR(status.st_mode);
    attributes.reparsePoint = S_ISLNK(status.st_mode);
    // A link to a folder carries the directory attribute, as a junction does.
    struct stat target {};
    if (attributes.reparsePoint && ::stat(path.c_str(), &target) == 0) attributes.directory = S_ISDIR(target.st_mode);
    return attributes;
}

std::optional<bool> folderIsEmpty(const fs::path& folder) {
    DIR* directory = ::opendir(folder.c_str());
    if (directory == nullptr) return std::nullopt;
    bool empty = true;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(directory);
    return empty;
}

bool isCanonicalPath(const fs::path& path) {
    const std::string& text = path.native();
    if (text.empty() || text.size() > 32000 || text.front() != '/' || text.find('\0') != std::string::npos) return false;
    if (text.size() > 1 && text.back() == '/') return false;
    if (text.find("//") != std::string::npos) return false;
    return path.lexically_normal().native() == text;
}

}  // namespace

std::u16string ordinalUpperCase(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out) {
        if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    }
    return out;
}

PayloadFileAccess platformPayloadFileAccess() {
    PayloadFileAccess access;
    access.open = openPath;
    access.attributes = attributesOf;
    access.createDirectory = [](const fs::path& path) { return ::mkdir(path.c_str(), 0755) == 0; };
    access.longPath = [](const fs::path& path) -> std::optional<fs::path> {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) return std::nullopt;
        fs::path out(resolved);
        std::free(resolved);
        return out;
    };
    access.folderIsEmpty = folderIsEmpty;
    access.isCanonicalDrivePath = isCanonicalPath;
    access.moveReplacing = [](const fs::path& from, const fs::path& to) {
        return linuxDurableRename(from, to, 0).moved();
    };
    access.deleteFileByName = [](const fs::path& path) { return ::unlink(path.c_str()) == 0; };
    return access;
}

SetupPaths loadSetupPaths() {
    SetupPaths paths;
    paths.payloadSource = runningProgramFolder() / "bin";
    try {
        paths.programFiles = programFilesDirectory();
    } catch (...) {
    }
    const fs::path root = linuxRoot();
    paths.publicDesktop = root / "users" / "Public" / "Desktop";
    paths.commonStartup = root / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "StartUp";
    return paths;
}

}  // namespace host::setup
