// The encoder settings store on Linux: owner and mode bits stand in for the two descriptors
// (folders 0755, the lock and the new content 0644), an exclusive flock on the lock file stands
// in for opening it without sharing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "media/encode/encoder_settings_store.h"

namespace host {

namespace {

namespace fs = std::filesystem;

void closeDescriptor(std::intptr_t value) { ::close(static_cast<int>(value)); }
NativeFile holding(int fd) { return NativeFile(fd, closeDescriptor); }

// Windows error codes for the answers the store tells apart.
constexpr std::uint32_t kAlreadyExists = 183;
std::uint32_t windowsCodeOf(int error) {
    if (error == EEXIST) return kAlreadyExists;
    if (error == ENOENT) return 2;
    if (error == EACCES || error == EPERM) return 5;
    return error == 0 ? 1 : static_cast<std::uint32_t>(error);
}

std::uint32_t createDirectory(const fs::path& path) {
    if (::mkdir(path.c_str(), 0755) == 0) {
        ::chmod(path.c_str(), 0755);  // whatever the umask took away
        return 0;
    }
    return windowsCodeOf(errno);
}

std::optional<std::string> readFile(const fs::path& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    NativeFile held = holding(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes;
    char buffer[4096];
    while (bytes.size() < limit) {
        const std::size_t want = std::min(sizeof buffer, limit - bytes.size());
        const ssize_t got = ::read(fd, buffer, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

NativeFile openLock(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return {};
    NativeFile held = holding(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return {};
    ::fchmod(fd, 0644);
    return held;
}

NativeFile createNew(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_SYNC, 0644);
    if (fd < 0) return {};
    ::fchmod(fd, 0644);
    return holding(fd);
}

std::vector<std::string> listFiles(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        const fs::path path = folder / entry->d_name;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return names;
}

}  // namespace

void bindEncoderSettingsFiles(EncoderSettingsStoreAccess& access) {
    access.createDirectory = createDirectory;
    access.readFile = readFile;
    access.openLock = openLock;
    access.createNew = createNew;
    access.discard = [](NativeFile& file, const fs::path& path) {
        // Unlinking by name is what marking for deletion does once the handle closes.
        ::unlink(path.c_str());
        file.reset();
    };
    access.listFiles = listFiles;
}

}  // namespace host
