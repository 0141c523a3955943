// The staged installer and the state file on Linux. There are no share modes: the lock is an
// open read-only descriptor, and protection against other writers comes from the 0700 staging
// folder. O_NOFOLLOW stands in for not following a reparse point.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/files/linux/durable_move.h"
#include "update/host_update.h"
#include "update/linux/host_update_files_linux.h"

namespace host {
namespace {

namespace fs = std::filesystem;

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return fd < 0 || ::close(fd) == 0;
    }

private:
    int fd_;
};

bool writeAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

class LinuxInstallerFile final : public InstallerFile {
public:
    explicit LinuxInstallerFile(int fd) : fd_(fd) {}
    bool write(std::span<const std::uint8_t> bytes) override { return writeAll(fd_.get(), bytes.data(), bytes.size()); }
    bool flush() override { return ::fsync(fd_.get()) == 0; }

private:
    Descriptor fd_;
};

class LinuxInstallerLock final : public InstallerLock {
public:
    explicit LinuxInstallerLock(int fd) : fd_(fd) {}
    std::optional<std::uint64_t> size() override {
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return static_cast<std::uint64_t>(st.st_size);
    }

private:
    Descriptor fd_;
};

}  // namespace

HostUpdateFiles linuxHostUpdateFiles() { return linuxHostUpdateFiles(linuxMoveCalls()); }

HostUpdateFiles linuxHostUpdateFiles(const LinuxMoveCalls& calls) {
    HostUpdateFiles files;
    files.createNew = [](const fs::path& path) -> std::unique_ptr<InstallerFile> {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        return std::make_unique<LinuxInstallerFile>(fd);
    };
    files.openReadOnly = [](const fs::path& path) -> std::unique_ptr<InstallerLock> {
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return nullptr;
        return std::make_unique<LinuxInstallerLock>(fd);
    };
    files.saveState = [calls](const fs::path& path, std::string_view text) {
        fs::path next = path;
        next += ".new";
        // Replacing the ".new" file, never writing through a link in its place.
        ::unlink(next.c_str());
        Descriptor fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.get() < 0) return false;
        const bool written = ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                             calls.fsync(fd.get()) == 0;
        if (!fd.close() || !written) {
            ::unlink(next.c_str());
            return false;
        }
        // The move reaches the disk with its folder, as the write-through move does on Windows; a
        // folder that fails its flush after the rename still holds the new state.
        return linuxDurableRename(next, path, 0, calls).moved();
    };
    files.deleteFile = [](const fs::path& path) { ::unlink(path.c_str()); };
    return files;
}

HostUpdateFiles platformHostUpdateFiles() { return linuxHostUpdateFiles(); }

}  // namespace host
