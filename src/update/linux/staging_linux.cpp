// The staging folders on the simulated machine: mode 0700 folders owned by the user running the
// host stand in for the protected access lists. A file that starts with "MZ" cannot run on
// Linux, so the installer is started through a test shim: the executable
// $ROOT/machine/update-installer-shim runs in the installer's place, with the staged installer's
// path as its first argument followed by the installer's own arguments ("/ZorvaneUpdate",
// "/ZorvaneService" and, for a downgrade, "/ZorvaneDowngrade"), the installer's environment and
// the staging folder as its working folder. Without the shim nothing can start (file not found).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "foundation/files/data_dir.h"
#include "foundation/platform/linux/child_start.h"
#include "foundation/platform/linux/linux_root.h"
#include "foundation/text/text.h"
#include "update/staging.h"

extern char** environ;

namespace host {
namespace {

namespace fs = std::filesystem;

std::uint32_t windowsErrorOf(int error) {
    switch (error) {
        case EEXIST:
            return kWindowsAlreadyExists;
        case ENOENT:
            return 2;  // ERROR_FILE_NOT_FOUND
        case EACCES:
        case EPERM:
            return kWindowsAccessDenied;
        default:
            return 31;  // ERROR_GEN_FAILURE
    }
}

// The installer's arguments as the shim gets them: the command line after the quoted path.
std::vector<std::string> argumentsAfterProgram(const std::u16string& commandLine) {
    std::vector<std::string> arguments;
    std::size_t start = commandLine.find(u'"', 1);
    start = start == std::u16string::npos ? commandLine.size() : start + 1;
    while (start < commandLine.size()) {
        while (start < commandLine.size() && commandLine[start] == u' ') ++start;
        std::size_t end = commandLine.find(u' ', start);
        if (end == std::u16string::npos) end = commandLine.size();
        if (end > start) arguments.push_back(toUtf8(commandLine.substr(start, end - start)));
        start = end;
    }
    return arguments;
}

std::uint32_t startThroughShim(const fs::path& installer, const std::u16string& commandLine,
                               const std::u16string& block, const fs::path& directory) {
    const std::string shim = linuxMachineFile("update-installer-shim").string();
    std::vector<std::string> command{shim, installer.string()};
    for (std::string& argument : argumentsAfterProgram(commandLine)) command.push_back(std::move(argument));
    std::vector<std::string> environment;
    for (std::size_t start = 0; start < block.size() && block[start] != u'\0';) {
        const std::size_t end = block.find(u'\0', start);
        environment.push_back(toUtf8(block.substr(start, end - start)));
        start = end + 1;
    }
    std::vector<char*> argv;
    for (std::string& part : command) argv.push_back(part.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string cwd = directory.string();

    int execPipe[2];
    if (::pipe2(execPipe, O_CLOEXEC) != 0) return 31;
    // Two forks: the installer is nobody's child here, as the host keeps no handle to it.
    const pid_t middle = ::fork();
    if (middle == 0) {
        ::setsid();
        const pid_t child = ::fork();
        if (child == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            resetChildForExec(execPipe[1]);
            int failure = 0;
            if (::chdir(cwd.c_str()) != 0) {
                failure = errno;
            } else {
                ::execve(argv[0], argv.data(), envp.data());
                failure = errno;
            }
            if (::write(execPipe[1], &failure, sizeof failure) < 0) {
            }
            ::_exit(127);
        }
        ::_exit(child > 0 ? 0 : 1);
    }
    ::close(execPipe[1]);
    int status = 0;
    bool forked = middle > 0;
    if (forked) {
        while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
        }
        forked = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    int failure = 0;
    ssize_t got = 0;
    do {
        got = forked ? ::read(execPipe[0], &failure, sizeof failure) : 0;
    } while (got < 0 && errno == EINTR);
    ::close(execPipe[0]);
    if (!forked) return 31;
    return got == sizeof failure ? windowsErrorOf(failure) : 0;
}

}  // namespace

StagingAccess linuxStagingAccess() {
    StagingAccess access;
    access.createDirectory = [](const fs::path& path, StagingProtection) -> std::uint32_t {
        if (::mkdir(path.c_str(), 0700) != 0) return windowsErrorOf(errno);
        // The creator's umask cannot widen 0700, and nothing else may be left in it.
        return ::chmod(path.c_str(), 0700) == 0 ? 0 : windowsErrorOf(errno);
    };
    access.isProtectedDirectory = [](const fs::path& path) { return isProtectedDirectoryPath(path); };
    access.removeDirectory = [](const fs::path& path) { return ::rmdir(path.c_str()) == 0; };
    access.deleteFile = [](const fs::path& path) { return ::unlink(path.c_str()) == 0; };
    access.moveFile = [](const fs::path& from, const fs::path& to) {
        // MoveFileExW without flags never replaces.
        return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
    };
    access.newBracedGuid = []() -> std::optional<std::string> {
        try {
            return toUtf8(uniqueTempFileName()).substr(1, 38);
        } catch (...) {
            return std::nullopt;
        }
    };
    access.kindOf = [](const fs::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) return StagedPathKind::Missing;
        return S_ISDIR(st.st_mode) ? StagedPathKind::Directory : StagedPathKind::Other;
    };
    access.listFolder = [](const fs::path& folder) -> std::optional<std::vector<StagedEntry>> {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return std::nullopt;
        }
        std::vector<StagedEntry> entries;
        bool complete = true;
        for (;;) {
            errno = 0;
            const dirent* found = ::readdir(dir);
            if (found == nullptr) {
                complete = errno == 0;
                break;
            }
            const std::string name = found->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::fstatat(fd, found->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;  // gone meanwhile
                complete = false;
                break;
            }
            StagedEntry entry;
            entry.name = name;
            entry.kind = S_ISLNK(st.st_mode)   ? StagedPathKind::Link
                         : S_ISDIR(st.st_mode) ? StagedPathKind::Directory
                                               : StagedPathKind::Other;
            entries.push_back(std::move(entry));
        }
        ::closedir(dir);
        if (!complete) return std::nullopt;
        return entries;
    };
    access.isTrustedDirectory = [](const fs::path& path) {
        return platformDataDirectoryAccess().pathState(path) == PathState::Directory && isTrustedSystemPath(path);
    };
    access.environmentStrings = [] {
        std::vector<std::u16string> entries;
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
            try {
                entries.push_back(toWide(*entry));
            } catch (...) {
            }
        }
        return entries;
    };
    access.createProcess = [](const fs::path& application, const std::u16string& commandLine, bool,
                              const std::u16string& environment, const fs::path& directory) {
        return startThroughShim(application, commandLine, environment, directory);
    };
    return access;
}

StagingAccess platformStagingAccess() { return linuxStagingAccess(); }

}  // namespace host
