#include <windows.h>

#include <vector>

#include "drive/helpers/drive_availability.h"

namespace host::drive {

std::uint32_t queryWebClientServiceState() {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return 0;
    const SC_HANDLE service = OpenServiceW(manager, L"WebClient", SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    std::uint32_t state = 0;
    if (service != nullptr) {
        std::vector<std::uint8_t> config(8192);
        DWORD needed = 0;
        const auto* settings = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config.data());
        SERVICE_STATUS_PROCESS status{};
        if (QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data()),
                                static_cast<DWORD>(config.size()), &needed) &&
            settings->dwStartType == SERVICE_DISABLED) {
            state = 1;
        } else if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                        &needed)) {
            state = status.dwCurrentState == SERVICE_RUNNING   ? 3
                    : status.dwCurrentState == SERVICE_STOPPED ? 2
                                                               : 4;
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return state;
}

// Through the service control manager, never by image name: the service shares a svchost.exe
// with others, and any process may carry that name.
std::uint32_t webClientProcessId() {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return 0;
    std::uint32_t pid = 0;
    if (const SC_HANDLE service = OpenServiceW(manager, L"WebClient", SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                                 &needed) &&
            status.dwCurrentState == SERVICE_RUNNING) {
            pid = status.dwProcessId;
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return pid;
}

}  // namespace host::drive
