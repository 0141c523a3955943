/*
 * Fills a table of credential file operations with POSIX calls, reporting failures as Windows
 * error numbers. writeNew and moveReplace fit together as a safe update: new bytes are flushed
 * under a fresh name, then renamed over the target, so a reader finds either the old content or
 * the new, whole.
 */
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "transport/credential_store.h"
#include "foundation/files/data_dir.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/text/text.h"

namespace host {
namespace {

std::string currentUserName() {
    // An effective id of 1000 without a usable passwd entry yields "uid1000", so the user folder
    // still gets a name.
    const passwd* entry = ::getpwuid(::geteuid());
    if (entry != nullptr && entry->pw_name != nullptr && entry->pw_name[0] != '\0') return entry->pw_name;
    return "uid" + std::to_string(::geteuid());
}

// On Linux a rename survives a power loss only once its directory is flushed too; failure here is
// not reported.
void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

CredentialFileAccess linuxCredentialFileAccess() {
    CredentialFileAccess access;
    access.machineFolder = [] { return hostDataDirectory() / "private"; };
    access.userFolder = [] { return linuxUserDir(currentUserName()) / "AppData" / "Local" / "Zorvane" / "Host"; };
    access.ensureHostDataDirectories = [] { ensureHostDataDirectories(); };
    access.isTrusted = [](const std::filesystem::path& path) { return isTrustedSystemPath(path); };
    access.writeNew = [](const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes,
                         std::uint32_t& createError) {
        // False with createError still 0 means the file was created but writing or flushing it
        // failed.
        createError = 0;
        // O_EXCL refuses any existing name, even a dangling symbolic link, and 0600 applies from
        // creation.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            createError = errno == EEXIST ? 80u /* ERROR_FILE_EXISTS */ : 5u /* ERROR_ACCESS_DENIED */;
            return false;
        }
        std::size_t done = 0;
        bool ok = true;
        while (ok && done < bytes.size()) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // A short write continues: 60 of 100 bytes taken leaves done at 60, and the next call
            // offers 40.
            ok = n > 0;
            if (ok) done += static_cast<std::size_t>(n);
        }
        ok = ok && ::fsync(fd) == 0;
        ::close(fd);
        return ok;
    };
    access.remove = [](const std::filesystem::path& path) { ::unlink(path.c_str()); };
    access.moveReplace = [](const std::filesystem::path& from, const std::filesystem::path& to) -> std::uint32_t {
        if (std::rename(from.c_str(), to.c_str()) != 0) return errno == EACCES || errno == EPERM ? 5u : 32u;
        syncFolder(to.parent_path());
        return 0;
    };
    access.tempSuffix = [] { return uniqueTempFileName(); };
    return access;
}

CredentialFileAccess platformCredentialFileAccess() { return linuxCredentialFileAccess(); }

}  // namespace host
