// The log's named mutex on Windows. An abandoned mutex (its holder died) counts as obtained:
// the log files stay consistent line by line whatever the holder was doing.
#include <windows.h>

#include "foundation/files/data_dir.h"
#include "foundation/events/event_log.h"
#include "foundation/text/text.h"

namespace host {

namespace {

namespace fs = std::filesystem;

struct HeldMutex {
    explicit HeldMutex(HANDLE mutex) : handle(mutex) {}
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;
    ~HeldMutex() {
        ::ReleaseMutex(handle);
        ::CloseHandle(handle);
    }
    HANDLE handle;
};

std::shared_ptr<void> lockNamedMutex(std::chrono::milliseconds wait) {
    static const std::u16string name = toWide(kOperationalLogMutexName);
    const HANDLE mutex =
        ::CreateMutexW(nullptr, FALSE, reinterpret_cast<const wchar_t*>(name.c_str()));
    if (mutex == nullptr) return nullptr;
    const DWORD result = ::WaitForSingleObject(mutex, static_cast<DWORD>(wait.count()));
    if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
        ::CloseHandle(mutex);
        return nullptr;
    }
    return std::make_shared<HeldMutex>(mutex);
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
