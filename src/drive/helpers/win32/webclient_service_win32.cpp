// The WebClient service's Windows calls: the service control manager, the Parameters limits
// and the start record in HKLM, the service process's creation time, the TCP tables with their
// owners, and the sessions whose drives the connections helper counts.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <iphlpapi.h>
#include <wtsapi32.h>

#include <vector>

#include "drive/helpers/drive_availability.h"
#include "drive/helpers/user_helper.h"
#include "drive/helpers/webclient_service.h"

namespace host::drive {
namespace {

const wchar_t* wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
const wchar_t* wide(const char16_t* text) { return reinterpret_cast<const wchar_t*>(text); }

std::uint64_t fileTimeValue(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool controlWebClient(bool start) {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return false;
    bool done = false;
    if (const SC_HANDLE service = OpenServiceW(manager, L"WebClient", start ? SERVICE_START : SERVICE_STOP)) {
        if (start) {
            done = StartServiceW(service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
        } else {
            SERVICE_STATUS status{};
            done = ControlService(service, SERVICE_CONTROL_STOP, &status) || GetLastError() == ERROR_SERVICE_NOT_ACTIVE;
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return done;
}

// One TCP table with owners, grown as Windows asks, at most four calls.
template <typename Table>
bool readTable(ULONG family, std::vector<std::uint8_t>& buffer) {
    buffer.assign(16384, 0);
    for (int call = 0; call < 4; ++call) {
        DWORD size = static_cast<DWORD>(buffer.size());
        const DWORD result = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
        if (result == NO_ERROR) return true;
        if (result != ERROR_INSUFFICIENT_BUFFER) return false;
        buffer.assign(size, 0);
    }
    return false;
}

std::optional<std::vector<TcpRow>> tcpTables() {
    std::vector<TcpRow> rows;
    std::vector<std::uint8_t> buffer;
    if (!readTable<MIB_TCPTABLE_OWNER_PID>(AF_INET, buffer)) return std::nullopt;
    const auto* v4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
    for (DWORD i = 0; i < v4->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID& row = v4->table[i];
        rows.push_back({row.dwOwningPid, row.dwState == MIB_TCP_STATE_ESTAB, (row.dwRemoteAddr & 0xFF) == 127});
    }
    if (!readTable<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, buffer)) return std::nullopt;
    const auto* v6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
    static const UCHAR kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    for (DWORD i = 0; i < v6->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID& row = v6->table[i];
        rows.push_back({row.dwOwningPid, row.dwState == MIB_TCP_STATE_ESTAB,
                        std::equal(row.ucRemoteAddr, row.ucRemoteAddr + 16, kLoopback6)});
    }
    return rows;
}

}  // namespace

WebClientAccess platformWebClientAccess() {
    WebClientAccess a;
    a.serviceState = &queryWebClientServiceState;
    a.readLimit = [](const std::u16string& name) -> std::optional<std::uint32_t> {
        DWORD value = 0;
        DWORD size = sizeof value;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, wide(kWebClientParametersKey), wide(name), RRF_RT_REG_DWORD, nullptr, &value,
                         &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return value;
    };
    a.writeLimit = [](const std::u16string& name, std::uint32_t value) {
        const DWORD data = value;
        return RegSetKeyValueW(HKEY_LOCAL_MACHINE, wide(kWebClientParametersKey), wide(name), REG_DWORD, &data,
                               sizeof data) == ERROR_SUCCESS;
    };
    a.parametersWritten = []() -> std::optional<std::uint64_t> {
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wide(kWebClientParametersKey), 0, KEY_READ, &key) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        FILETIME written{};
        const LSTATUS result = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                nullptr, nullptr, nullptr, &written);
        RegCloseKey(key);
        if (result != ERROR_SUCCESS) return std::nullopt;
        return fileTimeValue(written);
    };
    a.processId = &webClientProcessId;
    a.processCreated = [](std::uint32_t pid) -> std::optional<std::uint64_t> {
        const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (process == nullptr) return std::nullopt;
        FILETIME created{}, exited{}, kernel{}, user{};
        const BOOL read = GetProcessTimes(process, &created, &exited, &kernel, &user);
        CloseHandle(process);
        if (!read) return std::nullopt;
        return fileTimeValue(created);
    };
    a.startRecord = []() -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        DWORD size = sizeof value;
        if (RegGetValueW(HKEY_LOCAL_MACHINE, wide(kDriveRecordKey), L"WebClientStartedAt", RRF_RT_REG_QWORD, nullptr,
                         &value, &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return value;
    };
    a.writeStartRecord = [](std::uint64_t filetime) {
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, wide(kDriveRecordKey), L"WebClientStartedAt", REG_QWORD, &filetime,
                        sizeof filetime);
    };
    a.now = [] {
        FILETIME now{};
        GetSystemTimeAsFileTime(&now);
        return fileTimeValue(now);
    };
    a.control = &controlWebClient;
    a.sleep = [](std::uint32_t ms) { Sleep(ms); };
    a.tcpRows = &tcpTables;
    a.sessions = []() -> std::optional<std::vector<std::pair<std::uint32_t, bool>>> {
        WTS_SESSION_INFOW* list = nullptr;
        DWORD count = 0;
        if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, &list, &count)) return std::nullopt;
        std::vector<std::pair<std::uint32_t, bool>> sessions;
        for (DWORD i = 0; i < count; ++i) {
            sessions.emplace_back(list[i].SessionId, list[i].State == WTSActive || list[i].State == WTSDisconnected);
        }
        WTSFreeMemory(list);
        return sessions;
    };
    a.connections = [](std::uint32_t session) {
        return launchUserHelperProcess(session, "{\"op\":\"connections\"}", kConnectionsHelperTimeoutMs, u"--drive-mount");
    };
    return a;
}

}  // namespace host::drive
