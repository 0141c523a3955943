// The connection locks as flock'd files in $ROOT/run/connection-locks (mode 0700), through the
// Linux named mutexes (lock_file_mutex.h). A folder that a stranger owns or may use is refused,
// as a lock file is.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "servicecontrol/connection_lock.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/linux/lock_file_mutex.h"
#include "foundation/platform/windows_error.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;

bool trustedFolder(const struct stat& st) { return namedObjectTrusted(modeBitsSecurity(st, true)); }

// "Global\X" is Global_X.lock: the namespace stays part of the file's name.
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
    if (::lstat(folder.c_str(), &st) != 0 || !trustedFolder(st)) {
        throw std::runtime_error("Unsafe connection lock owner or ACL");
    }
    const NamedMutexAccess access = linuxNamedMutexAccess(
        [folder](std::u16string_view lockName) { return folder / lockFileName(lockName); });
    return connectionGuardOf(takeNamedMutex(access, name, timeoutMs));
}

}  // namespace host
