#include "foundation/platform/linux/lock_file_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/platform/linux/linux_root.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;
constexpr std::uint32_t kErrorGeneric = 31;

int fdOf(const std::shared_ptr<void>& handle) { return *static_cast<const int*>(handle.get()); }

// Our own lock file that others may open: whoever opened it meanwhile may hold it for good. A new
// file takes the name, which those who hold the old one cannot open; the take that found it is
// refused all the same (its security is read from the file it opened). False when the name held
// something else by the time it was looked at again.
bool replaceOwnFileOpenToOthers(const std::filesystem::path& path, const struct stat& opened) {
    if (!S_ISREG(opened.st_mode) || opened.st_uid != ::geteuid() || namedObjectTrusted(modeBitsSecurity(opened, false))) return false;
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_ino != opened.st_ino || named.st_dev != opened.st_dev)
        return false;
    ::unlink(path.c_str());
    const int fresh = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fresh < 0) return false;
    ::close(fresh);
    return true;
}

}  // namespace

NamedObjectSecurity modeBitsSecurity(const struct stat& st, bool folder) {
    NamedObjectSecurity security;
    security.ownerTrusted = (folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) && (st.st_uid == 0 || st.st_uid == ::geteuid());
    security.daclPresent = true;
    security.entries.push_back({0, 0, static_cast<std::uint32_t>(st.st_mode & S_IRWXU), true});
    security.entries.push_back({0, 0, static_cast<std::uint32_t>(st.st_mode & S_IRWXG), false});
    security.entries.push_back({0, 0, static_cast<std::uint32_t>(st.st_mode & S_IRWXO), false});
    return security;
}

std::filesystem::path linuxNamedMutexFile(std::u16string_view name) {
    std::string text = toUtf8(name.substr(name.find(u'\\') == std::u16string_view::npos ? 0 : name.find(u'\\') + 1));
    for (char& c : text) {
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
        if (!plain) c = '_';
    }
    return linuxRunDir() / (text + ".lock");
}

NamedMutexAccess linuxNamedMutexAccess(std::function<std::filesystem::path(std::u16string_view name)> pathOf) {
    NamedMutexAccess access;
    access.create = [pathOf](const std::u16string& name) {
        NamedMutexAccess::Created made;
        const std::filesystem::path path = pathOf(name);
        ::mkdir(path.parent_path().c_str(), 0755);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) {
            made.existed = true;
            fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0) {
            // A link or a folder in the file's place (as another kind of object holds a Windows
            // name), or a file this account may not open, is someone else's.
            made.error = errno == ELOOP || errno == EISDIR || errno == EACCES || errno == EPERM ? kErrorAccessDenied
                                                                                                : kErrorGeneric;
            return made;
        }
        struct stat opened {};
        if (made.existed && ::fstat(fd, &opened) == 0) replaceOwnFileOpenToOthers(path, opened);
        made.handle = std::shared_ptr<void>(new int(fd), [](void* held) {
            ::close(*static_cast<int*>(held));
            delete static_cast<int*>(held);
        });
        return made;
    };
    access.security = [](const std::shared_ptr<void>& handle) -> std::optional<NamedObjectSecurity> {
        struct stat st {};
        if (::fstat(fdOf(handle), &st) != 0) return std::nullopt;
        return modeBitsSecurity(st, false);
    };
    access.wait = [](const std::shared_ptr<void>& handle, std::uint32_t waitMs, std::uint32_t& error) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        for (;;) {
            if (::flock(fdOf(handle), LOCK_EX | LOCK_NB) == 0) return NamedMutexAccess::Wait::acquired;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error = kErrorAccessDenied;
                return NamedMutexAccess::Wait::failed;
            }
            if (std::chrono::steady_clock::now() >= deadline) return NamedMutexAccess::Wait::timedOut;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
    access.release = [](const std::shared_ptr<void>& handle) { ::flock(fdOf(handle), LOCK_UN); };
    return access;
}

NamedMutexAccess platformNamedMutexAccess() { return linuxNamedMutexAccess(linuxNamedMutexFile); }

}  // namespace host
