// The log's named mutex on Linux: a lock file under $ROOT/run held with flock (lock_file_mutex.h).
// Owner only: flock works on any descriptor, so whoever could open the file could hold the
// mutex and silence the log; such a file is refused (and replaced when it is ours).
#include "foundation/files/data_dir.h"
#include "foundation/events/event_log.h"
#include "foundation/platform/linux/lock_file_mutex.h"
#include "foundation/text/text.h"

namespace host {

namespace {

namespace fs = std::filesystem;

// "Global\ZorvaneHost.OperationalLog" becomes $ROOT/run/ZorvaneHost.OperationalLog.lock.
NamedMutexTake lockNamedMutex(std::chrono::milliseconds wait) {
    return takeNamedMutex(linuxNamedMutexAccess(linuxNamedMutexFile), toWide(kOperationalLogMutexName),
                          static_cast<std::uint32_t>(wait.count()));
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
