// The restart with Win32: the shutdown privilege enabled on the process token for the one
// ExitWindowsEx call and put back as it was; the tray's presence from its named mutex.
#include <windows.h>

#include "foundation/platform/win32/handles.h"
#include "setup/engine/restart_actions.h"

namespace host::setup {
namespace {

class WindowsRestartActions final : public RestartActions {
public:
    explicit WindowsRestartActions(std::function<bool()> confirm) : confirm_(std::move(confirm)) {}
    ~WindowsRestartActions() override {
        if (token_ && privilegeAdjusted_ && previous_.PrivilegeCount > 0) restore();
    }

    bool confirmRestart() override { return confirm_ && confirm_(); }

    std::uint32_t enableShutdownPrivilege() override {
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token))
            return ::GetLastError();
        token_.reset(token);
        TOKEN_PRIVILEGES wanted{};
        wanted.PrivilegeCount = 1;
        wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (!::LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &wanted.Privileges[0].Luid)) return ::GetLastError();
        ::SetLastError(0);
        DWORD size = 0;
        const BOOL adjusted = ::AdjustTokenPrivileges(token_.get(), FALSE, &wanted, sizeof(previous_), &previous_, &size);
        privilegeAdjusted_ = adjusted != 0;
        const DWORD error = ::GetLastError();
        if (adjusted) return error;
        return error != 0 ? error : ERROR_PRIVILEGE_NOT_HELD;
    }

    std::uint32_t requestRestart(std::uint32_t flags, std::uint32_t reason) override {
        if (::ExitWindowsEx(flags, reason)) return 0;
        const DWORD error = ::GetLastError();
        return error != 0 ? error : ERROR_GEN_FAILURE;
    }

    std::uint32_t restorePrivileges() override { return restore(); }

private:
    std::uint32_t restore() {
        if (token_ && privilegeAdjusted_ && previous_.PrivilegeCount > 0) {
            ::SetLastError(0);
            const BOOL restored = ::AdjustTokenPrivileges(token_.get(), FALSE, &previous_, 0, nullptr, nullptr);
            const DWORD error = ::GetLastError();
            if (error != 0) return error;
            if (!restored) return ERROR_GEN_FAILURE;
        }
        privilegeAdjusted_ = false;
        token_.reset();
        return 0;
    }

    std::function<bool()> confirm_;
    WinHandle token_;
    TOKEN_PRIVILEGES previous_{};
    bool privilegeAdjusted_ = false;
};

}  // namespace

std::unique_ptr<RestartActions> makeWindowsRestartActions(std::function<bool()> confirm) {
    return std::make_unique<WindowsRestartActions>(std::move(confirm));
}

bool isTrayRunning() {
    const HANDLE mutex = ::OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\ZorvaneHostTray");
    if (mutex == nullptr) return false;
    ::CloseHandle(mutex);
    return true;
}

}  // namespace host::setup
