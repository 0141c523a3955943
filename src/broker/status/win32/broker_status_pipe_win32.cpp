// The broker-status pipe of the Windows build: the local pipe, and the process checks on the
// service's process handle.
#include <windows.h>

#include <memory>
#include <vector>

#include "broker/status/broker_status_pipe.h"
#include "foundation/platform/process_times.h"
#include "foundation/platform/wine_standins.h"
#include "foundation/time/clocks.h"

namespace host {
namespace {

struct WinProcess {
    HANDLE handle = nullptr;
    ~WinProcess() {
        if (handle != nullptr) CloseHandle(handle);
    }
};

HANDLE processHandle(const BrokerStatusPipeAccess::Process& process) {
    return static_cast<WinProcess*>(process.get())->handle;
}

}  // namespace

BrokerStatusPipeAccess windowsBrokerStatusPipeAccess() {
    BrokerStatusPipeAccess access;
    access.pipe = platformLocalPipeAccess(brokerStatusPipeShape());
    access.openProcess = [](std::uint32_t pid) -> BrokerStatusPipeAccess::Process {
        HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (handle == nullptr) return nullptr;
        auto process = std::make_shared<WinProcess>();
        process->handle = handle;
        return process;
    };
    access.processCreationTime = [](const BrokerStatusPipeAccess::Process& process) -> std::uint64_t {
        return processCreationTime(reinterpret_cast<std::uintptr_t>(processHandle(process)));
    };
    access.processImagePath = [](const BrokerStatusPipeAccess::Process& process) -> std::u16string {
        std::wstring buffer(32768, L'\0');
        DWORD size = 32768;
        if (!QueryFullProcessImageNameW(processHandle(process), 0, buffer.data(), &size) || size > 32767) return {};
        return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), size);
    };
    access.processIsRunning = [](const BrokerStatusPipeAccess::Process& process) {
        DWORD code = 0;
        return GetExitCodeProcess(processHandle(process), &code) && code == STILL_ACTIVE;
    };
    access.processRunsAsLocalSystem = [](const BrokerStatusPipeAccess::Process& process) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(processHandle(process), TOKEN_QUERY, &token)) return false;
        bool system = false;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        if (size >= 1 && size <= 16384) {
            std::vector<BYTE> buffer(size);
            if (GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
                auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
                system = IsWellKnownSid(user->User.Sid, WinLocalSystemSid) != FALSE ||
                         wineStandInRunsAsLocalSystem(user->User.Sid);
            }
        }
        CloseHandle(token);
        return system;
    };
    access.tickMs = [] { return machineTickMilliseconds(); };
    return access;
}

BrokerStatusPipeAccess platformBrokerStatusPipeAccess() { return windowsBrokerStatusPipeAccess(); }

}  // namespace host
