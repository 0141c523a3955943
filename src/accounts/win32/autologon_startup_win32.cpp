// The start-up recovery's launch in the Windows build: the tool held open for reading while it
// runs, CreateProcessW below normal priority without a window, the process's identity from its
// handle, and the system thread pool for the queued task.
#include <windows.h>

#include <memory>

#include "accounts/autologon_startup.h"
#include "foundation/platform/process_times.h"
#include "foundation/text/win32/wide_text.h"
#include "servicecontrol/service_events.h"

namespace host::autologon {
namespace {

StartupRecoveryAccess::Handle ownHandle(HANDLE handle) {
    return StartupRecoveryAccess::Handle(handle, [](void* h) { CloseHandle(static_cast<HANDLE>(h)); });
}

HANDLE raw(const StartupRecoveryAccess::Handle& handle) { return static_cast<HANDLE>(handle.get()); }

DWORD WINAPI runQueued(void* context) {
    std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(context));
    try {
        (*work)();
    } catch (...) {
    }
    return 0;
}

}  // namespace

StartupRecoveryAccess windowsStartupRecoveryAccess() {
    StartupRecoveryAccess a;
    a.tickMs = [] { return static_cast<std::uint64_t>(GetTickCount64()); };
    a.openToolFile = [](const std::filesystem::path& path) -> StartupRecoveryAccess::Handle {
        const std::u16string text = path.u16string();
        HANDLE file = CreateFileW(asWide(text), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file == INVALID_HANDLE_VALUE) return nullptr;
        auto handle = ownHandle(file);
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(file, &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
            return nullptr;
        }
        return handle;
    };
    a.createProcess = [](const std::filesystem::path& tool, const std::u16string& commandLine)
        -> StartupRecoveryAccess::Handle {
        const std::u16string application = tool.u16string();
        const std::u16string folder = tool.parent_path().u16string();
        std::u16string line = commandLine;
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (!CreateProcessW(asWide(application), reinterpret_cast<wchar_t*>(line.data()), nullptr, nullptr, FALSE,
                            CREATE_NO_WINDOW | BELOW_NORMAL_PRIORITY_CLASS, nullptr, asWide(folder), &startup,
                            &info)) {
            return nullptr;
        }
        CloseHandle(info.hThread);
        return ownHandle(info.hProcess);
    };
    a.processId = [](const StartupRecoveryAccess::Handle& h) { return static_cast<std::uint32_t>(GetProcessId(raw(h))); };
    a.creationTime = [](const StartupRecoveryAccess::Handle& h) {
        return processCreationTime(reinterpret_cast<std::uintptr_t>(raw(h)));
    };
    a.imagePath = [](const StartupRecoveryAccess::Handle& h) -> std::optional<std::u16string> {
        std::wstring buffer(32768, L'\0');
        DWORD size = 32768;
        if (!QueryFullProcessImageNameW(raw(h), 0, buffer.data(), &size) || size < 1 || size > 32767) {
            return std::nullopt;
        }
        buffer.resize(size);
        return fromWide(buffer);
    };
    a.exitCode = [](const StartupRecoveryAccess::Handle& h) -> std::optional<std::uint32_t> {
        if (WaitForSingleObject(raw(h), 0) != WAIT_OBJECT_0) return std::nullopt;
        DWORD code = 0;
        if (!GetExitCodeProcess(raw(h), &code)) return std::nullopt;
        return static_cast<std::uint32_t>(code);
    };
    a.queueWork = [](std::function<void()> work) {
        auto context = std::make_unique<std::function<void()>>(std::move(work));
        if (!QueueUserWorkItem(runQueued, context.get(), WT_EXECUTEONLYONCE)) return false;
        context.release();  // the queued call owns it now
        return true;
    };
    a.duplicateEvent = [](ServiceEvent& event) { return platformServiceEventAccess().duplicateForWait(event); };
    a.signalState = [](const ServiceEventPtr& event) {
        if (!event) return 2;
        return platformServiceEventAccess().wait(*event, 0) ? 1 : 0;
    };
    return a;
}

StartupRecoveryAccess platformStartupRecoveryAccess() { return windowsStartupRecoveryAccess(); }

}  // namespace host::autologon
