/*
 * Wraps the real calls of a durable move so that a test can watch their order or make the folder's
 * step fail. Both builders start from linuxMoveCalls and swap in lambdas. The recorder tells a
 * folder's flush from a file's by the descriptors its own openFolder handed out, a list its
 * lambdas share, while the failing variant asks fstat.
 */
#include "foundation/files/linux/durable_move_testing.h"

#include <sys/stat.h>

#include <cerrno>

namespace host {

LinuxMoveCalls recordedMoveCalls(std::shared_ptr<std::vector<std::string>> calls) {
    const LinuxMoveCalls real = linuxMoveCalls();
    auto folders = std::make_shared<std::vector<int>>();
    const auto isFolder = [folders](int descriptor) {
        for (const int folder : *folders)
            if (folder == descriptor) return true;
        return false;
    };
    LinuxMoveCalls recorded;
    recorded.rename = [real, calls](const char* from, const char* to, unsigned int flags) {
        calls->push_back("rename");
        return real.rename(from, to, flags);
    };
    recorded.openFolder = [real, calls, folders](const char* folder) {
        calls->push_back("open folder");
        const int descriptor = real.openFolder(folder);
        folders->push_back(descriptor);
        return descriptor;
    };
    recorded.fsync = [real, calls, isFolder](int descriptor) {
        calls->push_back(isFolder(descriptor) ? "fsync folder" : "fsync file");
        return real.fsync(descriptor);
    };
    recorded.close = [real, calls, folders](int descriptor) {
        calls->push_back("close folder");
        // Forgotten before the close: the kernel may give the same number to a file next, whose
        // flush would then be recorded as "fsync folder".
        std::erase(*folders, descriptor);
        real.close(descriptor);
    };
    return recorded;
}

LinuxMoveCalls folderFlushFailingMoveCalls(int error, bool atOpen) {
    LinuxMoveCalls calls = linuxMoveCalls();
    // With atOpen both steps fail: fsync is replaced below in either case.
    if (atOpen) {
        calls.openFolder = [error](const char*) {
            errno = error;
            return -1;
        };
    }
    const auto realFsync = calls.fsync;
    calls.fsync = [realFsync, error](int descriptor) {
        struct stat status {};
        if (::fstat(descriptor, &status) == 0 && S_ISDIR(status.st_mode)) {
            errno = error;
            return -1;
        }
        return realFsync(descriptor);
    };
    return calls;
}

}  // namespace host
