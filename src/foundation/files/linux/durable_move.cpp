/*
 * Renames a file and then flushes the folder that now holds it, recording the two steps apart so
 * that a failed flush is not taken for a failed rename. The system calls come from a table, which
 * the shorter overload fills with the real ones.
 */
#include "foundation/files/linux/durable_move.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace host {

LinuxMoveCalls linuxMoveCalls() {
    LinuxMoveCalls calls;
    calls.rename = [](const char* from, const char* to, unsigned int flags) {
        return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
    };
    calls.openFolder = [](const char* folder) { return ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
    calls.fsync = [](int descriptor) { return ::fsync(descriptor); };
    calls.close = [](int descriptor) { ::close(descriptor); };
    return calls;
}

LinuxMoveOutcome linuxDurableRename(const std::filesystem::path& from, const std::filesystem::path& to,
                                    unsigned int flags, const LinuxMoveCalls& calls) {
    LinuxMoveOutcome outcome;
    // Cleared so that an older error is not reported as this one. If a call fails without setting
    // errno, EIO stands in, since 0 would read as success.
    errno = 0;
    if (calls.rename(from.c_str(), to.c_str(), flags) != 0) {
        outcome.renameError = errno ? errno : EIO;
        return outcome;
    }
    std::filesystem::path folder = to.parent_path();
    // A bare name such as "state.json" has an empty parent path, which open would refuse; its
    // folder is the current directory.
    if (folder.empty()) folder = ".";
    errno = 0;
    const int descriptor = calls.openFolder(folder.c_str());
    if (descriptor < 0) {
        outcome.flushError = errno ? errno : EIO;
        return outcome;
    }
    errno = 0;
    if (calls.fsync(descriptor) != 0) outcome.flushError = errno ? errno : EIO;
    // Closed only after the flush error has been stored, because close may change errno.
    calls.close(descriptor);
    return outcome;
}

LinuxMoveOutcome linuxDurableRename(const std::filesystem::path& from, const std::filesystem::path& to,
                                    unsigned int flags) {
    return linuxDurableRename(from, to, flags, linuxMoveCalls());
}

}  // namespace host
