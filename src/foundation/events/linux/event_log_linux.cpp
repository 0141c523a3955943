// The log's named mutex on Linux: a lock file under $ROOT/run held with flock. flock belongs to
// the open file, so two threads of one process exclude each other as two processes do. The
// wait is a bounded poll; a holder that died leaves no lock behind (the abandoned case).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "foundation/files/data_dir.h"
#include "foundation/events/event_log.h"
#include "foundation/platform/linux/linux_root.h"

namespace host {

namespace {

namespace fs = std::filesystem;

// "Global\ZorvaneHost.OperationalLog" becomes $ROOT/run/ZorvaneHost.OperationalLog.lock.
fs::path lockFilePath() {
    std::string_view name = kOperationalLogMutexName;
    name.remove_prefix(name.find('\\') + 1);
    return linuxRoot() / "run" / (std::string(name) + ".lock");
}

struct Held {
    explicit Held(int descriptor) : fd(descriptor) {}
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        ::flock(fd, LOCK_UN);
        ::close(fd);
    }
    int fd;
};

std::shared_ptr<void> lockNamedMutex(std::chrono::milliseconds wait) {
    const fs::path path = lockFilePath();
    ::mkdir(path.parent_path().c_str(), 0755);
    // Owner only: flock works on any descriptor, so whoever could open the file could hold the
    // mutex and silence the log. A file left wider by an earlier run is narrowed.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_uid == ::geteuid() && (info.st_mode & 077) != 0) {
        ::fchmod(fd, 0600);
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            return std::make_shared<Held>(fd);
        }
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace

OperationalLogAccess linuxOperationalLogAccess() {
    OperationalLogAccess access;
    access.directory = [] { return hostDataDirectory(); };
    access.trusted = [](const fs::path& path) { return isTrustedSystemPath(path); };
    access.lockNamedMutex = lockNamedMutex;
    access.now = [] { return std::chrono::system_clock::now(); };
    access.files = platformProtectedFileAccess();
    return access;
}

OperationalLogAccess platformOperationalLogAccess() { return linuxOperationalLogAccess(); }

}  // namespace host
