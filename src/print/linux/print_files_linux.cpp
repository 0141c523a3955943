// The job store's file system on Linux. Windows deletes a job file when its handle closes and
// its missing delete sharing keeps the stale clean-up away from live files; here the binding
// unlinks the file when it closes it and holds an exclusive flock that the clean-up respects.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>

#include "print/print_job_capture.h"

namespace host {
namespace {

std::mutex& pathsLock() {
    static std::mutex lock;
    return lock;
}
std::map<int, std::filesystem::path>& jobPaths() {
    static std::map<int, std::filesystem::path> paths;
    return paths;
}

std::filesystem::path descriptorPath(int fd) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    return std::filesystem::path(std::string(target, static_cast<std::size_t>(n)));
}

}  // namespace

PrintFileAccess linuxPrintFileAccess() {
    PrintFileAccess a;
    a.pinDirectory = [](const std::filesystem::path& path) -> std::optional<PrintFileHandle> {
        const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        struct stat facts {};
        if (::fstat(fd, &facts) != 0 || !S_ISDIR(facts.st_mode)) {
            ::close(fd);
            return std::nullopt;
        }
        return fd;
    };
    a.closeDirectory = [](PrintFileHandle h) { ::close(static_cast<int>(h)); };
    a.finalPath = [](PrintFileHandle h) { return descriptorPath(static_cast<int>(h)); };
    a.samePath = [](const std::filesystem::path& x, const std::filesystem::path& y) { return x == y; };
    a.createDirectory = [](const std::filesystem::path& path) {
        // Whatever stands there already is judged when it is pinned.
        return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
    };
    a.createJobFile = [](const std::filesystem::path& path) -> std::optional<PrintFileHandle> {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return std::nullopt;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::unlink(path.c_str());
            ::close(fd);
            return std::nullopt;
        }
        std::lock_guard<std::mutex> lock(pathsLock());
        jobPaths()[fd] = path;
        return fd;
    };
    a.write = [](PrintFileHandle h, const std::uint8_t* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::write(static_cast<int>(h), data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    };
    a.readAt = [](PrintFileHandle h, std::uint64_t offset, std::uint8_t* buffer, std::size_t size) -> std::int64_t {
        for (;;) {
            const ssize_t n = ::pread(static_cast<int>(h), buffer, size, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            return n;
        }
    };
    a.closeJobFile = [](PrintFileHandle h) {
        const int fd = static_cast<int>(h);
        std::filesystem::path path;
        {
            std::lock_guard<std::mutex> lock(pathsLock());
            const auto found = jobPaths().find(fd);
            if (found != jobPaths().end()) {
                path = found->second;
                jobPaths().erase(found);
            }
        }
        // Only the file this descriptor still is: a swapped-in file of the same name stays.
        struct stat open {};
        struct stat named {};
        if (!path.empty() && ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_ino == named.st_ino &&
            open.st_dev == named.st_dev)
            ::unlink(path.c_str());
        ::close(fd);
    };
    a.isPlainDirectory = [](const std::filesystem::path& path) {
        struct stat facts {};
        return ::lstat(path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
    };
    a.deletePlainFile = [](const std::filesystem::path& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) return false;
        struct stat facts {};
        bool deleted = false;
        // A live job file is locked by its writer; a stale one is not.
        if (::fstat(fd, &facts) == 0 && S_ISREG(facts.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            deleted = ::unlink(path.c_str()) == 0;
        ::close(fd);
        return deleted;
    };
    fillPortablePrintFileAccess(a);
    return a;
}

PrintFileAccess platformPrintFileAccess() { return linuxPrintFileAccess(); }

}  // namespace host
