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

int linuxDurableRename(const std::filesystem::path& from, const std::filesystem::path& to, unsigned int flags,
                       const LinuxMoveCalls& calls) {
    if (calls.rename(from.c_str(), to.c_str(), flags) != 0) return errno ? errno : EIO;
    std::filesystem::path folder = to.parent_path();
    if (folder.empty()) folder = ".";
    const int descriptor = calls.openFolder(folder.c_str());
    if (descriptor < 0) return errno ? errno : EIO;
    errno = 0;
    const int synced = calls.fsync(descriptor);
    const int error = errno ? errno : EIO;
    calls.close(descriptor);
    return synced == 0 ? 0 : error;
}

int linuxDurableRename(const std::filesystem::path& from, const std::filesystem::path& to, unsigned int flags) {
    return linuxDurableRename(from, to, flags, linuxMoveCalls());
}

}  // namespace host
