// The host data directory under the Linux root. Owner and mode bits stand in for the access
// list: the user running the host stands for Administrators, root for SYSTEM (which may always
// do everything), and the group and other bits become allow entries for a group and for Everyone.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>

#include "foundation/files/data_dir.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/platform/windows_error.h"

namespace host {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kReadRights = 0x120089;     // FILE_GENERIC_READ
constexpr std::uint32_t kWriteRights = 0x130116;    // FILE_GENERIC_WRITE and DELETE
constexpr std::uint32_t kExecuteRights = 0x1200A0;  // FILE_GENERIC_EXECUTE
constexpr std::uint32_t kOwnerRights = 0xC0000;     // WRITE_DAC and WRITE_OWNER
constexpr std::uint32_t kAllRights = 0x1F01FF;      // FILE_ALL_ACCESS

std::uint32_t rightsOf(mode_t bits, mode_t read, mode_t write, mode_t execute) {
    std::uint32_t mask = 0;
    if (bits & read) mask |= kReadRights;
    if (bits & write) mask |= kWriteRights;
    if (bits & execute) mask |= kExecuteRights;
    return mask;
}

// The user running the host stands in for Administrators, even when that user is root.
std::string ownerSidOf(uid_t uid) {
    if (uid == ::geteuid()) return std::string(kAdministratorsSid);
    if (uid == 0) return std::string(kSystemSid);
    return "S-1-22-1-" + std::to_string(uid);
}

// Root can always do everything, so SYSTEM stands beside any other owner with full access; the
// owner may change the mode, which is WRITE_DAC and WRITE_OWNER; the group and others appear only
// when their bits grant something. Nothing is inherited on Linux: the list counts as protected.
SecurityFacts factsOf(const struct stat& st) {
    SecurityFacts facts;
    facts.ownerSid = ownerSidOf(st.st_uid);
    facts.daclPresent = true;
    facts.daclProtected = true;
    AccessEntry owner;
    owner.kind = AccessEntry::Kind::Allow;
    owner.sid = facts.ownerSid;
    const mode_t all = S_IRUSR | S_IWUSR | S_IXUSR;
    owner.mask = (st.st_mode & all) == all ? kAllRights : rightsOf(st.st_mode, S_IRUSR, S_IWUSR, S_IXUSR) | kOwnerRights;
    facts.entries.push_back(owner);
    if (facts.ownerSid != kSystemSid) {
        AccessEntry system;
        system.kind = AccessEntry::Kind::Allow;
        system.sid = std::string(kSystemSid);
        system.mask = kAllRights;
        facts.entries.push_back(system);
    }
    AccessEntry group;
    group.kind = AccessEntry::Kind::Allow;
    group.sid = "S-1-22-2-" + std::to_string(st.st_gid);
    group.mask = rightsOf(st.st_mode, S_IRGRP, S_IWGRP, S_IXGRP);
    if (group.mask != 0) facts.entries.push_back(group);
    AccessEntry everyone;
    everyone.kind = AccessEntry::Kind::Allow;
    everyone.sid = "S-1-1-0";
    everyone.mask = rightsOf(st.st_mode, S_IROTH, S_IWOTH, S_IXOTH);
    if (everyone.mask != 0) facts.entries.push_back(everyone);
    return facts;
}

mode_t modeFor(bool usersMayRead) { return usersMayRead ? 0755 : 0700; }

fs::path knownFolder(KnownFolder folder) {
    const fs::path path =
        linuxRoot() / (folder == KnownFolder::ProgramData ? "ProgramData" : "ProgramFiles");
    // A real machine always has its known folders; the simulated one makes them on first use.
    std::error_code error;
    fs::create_directories(path, error);
    if (error) {
        // The errno in the place of the HRESULT's code.
        char text[64];
        std::snprintf(text, sizeof text, "Windows data directory (0x%x)",
                      static_cast<unsigned>(error.value()));
        throw std::runtime_error(linuxPathError(text, path, error.value()));
    }
    return path;
}

PathState pathState(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return PathState::Missing;
    if (S_ISLNK(st.st_mode)) return PathState::ReparsePoint;
    return S_ISDIR(st.st_mode) ? PathState::Directory : PathState::File;
}

void createProtectedDirectory(const fs::path& path, bool usersMayRead) {
    if (::mkdir(path.c_str(), modeFor(usersMayRead)) != 0 && errno != EEXIST) {
        const int error = errno;
        throw WindowsOperationError(linuxPathError("Create protected host data directory", path, error),
                                    static_cast<std::uint32_t>(error));
    }
}

void restrictDirectory(const fs::path& path, bool usersMayRead) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool ok = fd >= 0;
    // Only root can hand a folder to root; a test run keeps its own user as the owner.
    if (ok && ::geteuid() == 0) ok = ::fchown(fd, 0, 0) == 0;
    if (ok) ok = ::fchmod(fd, modeFor(usersMayRead)) == 0;
    const int error = ok ? 0 : errno;
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error(linuxPathError("Cannot restrict host data permissions", path, error));
}

std::optional<SecurityFacts> readSecurity(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok || S_ISLNK(st.st_mode)) return std::nullopt;
    return factsOf(st);
}

}  // namespace

DataDirectoryAccess linuxDataDirectoryAccess() {
    DataDirectoryAccess access;
    access.knownFolder = knownFolder;
    access.pathState = pathState;
    access.createProtectedDirectory = createProtectedDirectory;
    access.restrictDirectory = restrictDirectory;
    access.readSecurity = readSecurity;
    return access;
}

DataDirectoryAccess platformDataDirectoryAccess() { return linuxDataDirectoryAccess(); }

}  // namespace host
