// The log's named mutex on Windows, through takeNamedMutex: made for SYSTEM and Administrators
// only, and refused when someone else's object holds the name. An abandoned mutex (its holder
// died) counts as obtained: the log files stay consistent line by line whatever the holder was
// doing.
#include <windows.h>

#include "foundation/files/data_dir.h"
#include "foundation/events/event_log.h"
#include "foundation/text/text.h"

namespace host {

namespace {

namespace fs = std::filesystem;

NamedMutexTake lockNamedMutex(std::chrono::milliseconds wait) {
    static const std::u16string name = toWide(kOperationalLogMutexName);
    return takeNamedMutex(name, static_cast<std::uint32_t>(wait.count()));
}

}  // namespace

OperationalLogAccess windowsOperationalLogAccess() {
    OperationalLogAccess access;
    access.directory = [] { return hostDataDirectory(); };
    access.trusted = [](const fs::path& path) { return isTrustedSystemPath(path); };
    access.lockNamedMutex = lockNamedMutex;
    access.now = [] { return std::chrono::system_clock::now(); };
    access.files = platformProtectedFileAccess();
    return access;
}

OperationalLogAccess platformOperationalLogAccess() { return windowsOperationalLogAccess(); }

}  // namespace host
