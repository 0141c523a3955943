// The connection locks as flock'd files in $ROOT/run/connection-locks (mode 0700). The kernel
// drops the lock of a process that ends, so a dead holder's lock is free again, as an abandoned
// mutex is on Windows. A lock file or folder that a stranger owns or may use is refused, as a
// mutex with a foreign access list is.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "servicecontrol/connection_lock.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/text/text.h"
#include "foundation/platform/windows_error.h"

namespace host {
namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;

class FileConnectionGuard : public ConnectionGuard {
public:
    explicit FileConnectionGuard(int fd) : fd_(fd) {}
    ~FileConnectionGuard() override {
        ::flock(fd_, LOCK_UN);
        ::close(fd_);
    }
    FileConnectionGuard(const FileConnectionGuard&) = delete;
    FileConnectionGuard& operator=(const FileConnectionGuard&) = delete;

private:
    int fd_;
};

// Owner and mode bits read as an access list: the owner's entry, then group and others.
bool trustedStat(const struct stat& st) {
    const bool ownerTrusted = st.st_uid == 0 || st.st_uid == ::geteuid();
    std::vector<LockAccessEntry> entries;
    entries.push_back({0, 0, static_cast<std::uint32_t>(st.st_mode & S_IRWXU), true});
    entries.push_back({0, 0, static_cast<std::uint32_t>(st.st_mode & S_IRWXG), false});
    entries.push_back({0, 0, static_cast<std::uint32_t>(st.st_mode & S_IRWXO), false});
    return connectionLockTrusted(ownerTrusted, true, entries);
}

std::string lockFileName(std::u16string_view name) {
    std::string text = toUtf8(name);
    for (char& c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
        if (!plain) c = '_';
    }
    return text + ".lock";
}

}  // namespace

ConnectionGuardPtr acquireConnectionLock(std::u16string_view name, std::uint32_t timeoutMs) {
    const std::filesystem::path folder = linuxRunDir() / "connection-locks";
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw WindowsOperationError("Create connection lock ACL", kErrorAccessDenied);
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || !trustedStat(st)) {
        throw std::runtime_error("Unsafe connection lock owner or ACL");
    }
    const std::filesystem::path path = folder / lockFileName(name);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP) throw std::runtime_error("Unsafe connection lock owner or ACL");
        throw WindowsOperationError("Create connection lock", kErrorAccessDenied);
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !trustedStat(st)) {
        ::close(fd);
        throw std::runtime_error("Unsafe connection lock owner or ACL");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::make_unique<FileConnectionGuard>(fd);
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            throw WindowsOperationError("Acquire connection lock", kErrorAccessDenied);
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    return nullptr;
}

}  // namespace host
