// The service control manager through its Win32 client and service calls.
#include <windows.h>
#include <wtsapi32.h>

#include <deque>
#include <mutex>

#include "foundation/platform/process_facts.h"
#include "foundation/text/win32/wide_text.h"
#include "servicecontrol/service_control.h"
#include "servicecontrol/win32/session_info_ex.h"

namespace host {
namespace {

// mingw-w64 10 lacks this member of WTS_INFO_CLASS.
constexpr WTS_INFO_CLASS kWtsSessionInfoEx = static_cast<WTS_INFO_CLASS>(25);

std::u16string fromWideOrEmpty(const wchar_t* text) {
    return text ? fromWide(text) : std::u16string();
}

ScHandle ownServiceHandle(SC_HANDLE handle) {
    return ScHandle(handle, [](void* h) { ::CloseServiceHandle(static_cast<SC_HANDLE>(h)); });
}

SC_HANDLE raw(const ScHandle& handle) { return static_cast<SC_HANDLE>(handle.get()); }

std::u16string queryCommandLine(SC_HANDLE manager, const wchar_t* name) {
    SC_HANDLE service = ::OpenServiceW(manager, name, SERVICE_QUERY_CONFIG);
    if (!service) return {};
    std::u16string commandLine;
    DWORD needed = 0;
    ::QueryServiceConfigW(service, nullptr, 0, &needed);
    if (needed > 0 && needed < 65536) {
        std::vector<unsigned char> buffer(needed);
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (::QueryServiceConfigW(service, config, needed, &needed))
            commandLine = fromWideOrEmpty(config->lpBinaryPathName);
    }
    ::CloseServiceHandle(service);
    return commandLine;
}

// The service side: the dispatcher calls a plain function, so the service main and the
// handlers live in process-wide slots (one service per process).
std::function<void(const std::u16string&)>& serviceMainSlot() {
    static std::function<void(const std::u16string&)> slot;
    return slot;
}

std::mutex& handlerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Handlers stay registered for the life of the process, as the manager may call them late.
std::deque<ServiceControlHandler>& handlers() {
    static std::deque<ServiceControlHandler> list;
    return list;
}

void WINAPI serviceMainEntry(DWORD argc, LPWSTR* argv) {
    const std::u16string name = argc > 0 ? fromWideOrEmpty(argv[0]) : std::u16string();
    if (serviceMainSlot()) serviceMainSlot()(name);
}

DWORD WINAPI handlerEntry(DWORD control, DWORD eventType, LPVOID eventData, LPVOID context) {
    ServiceControlEvent event;
    event.control = control;
    event.eventType = eventType;
    if (control == SERVICE_CONTROL_SESSIONCHANGE) {
        // A notification without its record, or one too short to hold the session id, stands
        // for an unknown session.
        const auto* notification = static_cast<const WTSSESSION_NOTIFICATION*>(eventData);
        event.sessionId = notification && notification->cbSize >= 8 ? notification->dwSessionId
                                                                     : 0xFFFFFFFFu;
    }
    const auto* handler = static_cast<const ServiceControlHandler*>(context);
    return (*handler)(event);
}

}  // namespace

ServiceControlAccess platformServiceControlAccess() {
    ServiceControlAccess a;
    a.isAdministrator = [] { return isProcessAdministrator(); };
    a.openManager = [](std::uint32_t access, std::uint32_t& error) -> ScHandle {
        SC_HANDLE manager = ::OpenSCManagerW(nullptr, nullptr, access);
        if (!manager) {
            error = ::GetLastError();
            return {};
        }
        return ownServiceHandle(manager);
    };
    a.openService = [](const ScHandle& manager, const std::u16string& name, std::uint32_t access,
                       std::uint32_t& error) -> ScHandle {
        SC_HANDLE service = ::OpenServiceW(raw(manager), asWide(name), access);
        if (!service) {
            error = ::GetLastError();
            return {};
        }
        return ownServiceHandle(service);
    };
    a.controlService = [](const ScHandle& service, std::uint32_t control, std::uint32_t& error) {
        SERVICE_STATUS status{};
        if (::ControlService(raw(service), control, &status)) return true;
        error = ::GetLastError();
        return false;
    };
    a.startService = [](const ScHandle& service, std::uint32_t& error) {
        if (::StartServiceW(raw(service), 0, nullptr)) return true;
        error = ::GetLastError();
        return false;
    };
    a.queryStatus = [](const ScHandle& service, ServiceStatusProcess& status,
                       std::uint32_t& error) {
        SERVICE_STATUS_PROCESS raw_status{};
        DWORD needed = 0;
        if (!::QueryServiceStatusEx(raw(service), SC_STATUS_PROCESS_INFO,
                                    reinterpret_cast<LPBYTE>(&raw_status), sizeof raw_status,
                                    &needed)) {
            error = ::GetLastError();
            return false;
        }
        status.serviceType = raw_status.dwServiceType;
        status.currentState = raw_status.dwCurrentState;
        status.controlsAccepted = raw_status.dwControlsAccepted;
        status.win32ExitCode = raw_status.dwWin32ExitCode;
        status.serviceSpecificExitCode = raw_status.dwServiceSpecificExitCode;
        status.checkPoint = raw_status.dwCheckPoint;
        status.waitHint = raw_status.dwWaitHint;
        status.processId = raw_status.dwProcessId;
        return true;
    };
    a.enumerateServices = [](const ScHandle& manager, bool withCommandLines,
                             std::vector<InstalledService>& services, std::uint32_t& error) {
        services.clear();
        DWORD resume = 0;
        for (;;) {
            DWORD needed = 0;
            DWORD count = 0;
            std::vector<unsigned char> buffer(64 * 1024);
            const BOOL ok = ::EnumServicesStatusExW(
                raw(manager), SC_ENUM_PROCESS_INFO, SERVICE_WIN32_OWN_PROCESS, SERVICE_STATE_ALL,
                buffer.data(), static_cast<DWORD>(buffer.size()), &needed, &count, &resume,
                nullptr);
            const DWORD last = ok ? ERROR_SUCCESS : ::GetLastError();
            if (!ok && last != ERROR_MORE_DATA) {
                error = last;
                return false;
            }
            const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
            for (DWORD i = 0; i < count; ++i) {
                InstalledService service;
                service.name = fromWideOrEmpty(entries[i].lpServiceName);
                service.currentState = entries[i].ServiceStatusProcess.dwCurrentState;
                service.processId = entries[i].ServiceStatusProcess.dwProcessId;
                if (withCommandLines)
                    service.binaryPath = queryCommandLine(raw(manager), entries[i].lpServiceName);
                services.push_back(std::move(service));
            }
            if (ok) return true;
            if (count == 0 && needed > buffer.size()) {
                error = last;
                return false;
            }
        }
    };
    a.commandLineOf = [](const ScHandle& manager, const std::u16string& name) {
        return queryCommandLine(raw(manager), asWide(name));
    };
    a.executablePath = [] { return hostExecutablePath(); };
    a.querySessionInfoEx = [](std::uint32_t sessionId) -> std::optional<std::vector<unsigned char>> {
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, sessionId, kWtsSessionInfoEx,
                                           &buffer, &bytes)) {
            if (buffer) ::WTSFreeMemory(buffer);
            return std::nullopt;
        }
        std::vector<unsigned char> record;
        if (buffer) {
            const auto* begin = reinterpret_cast<const unsigned char*>(buffer);
            record.assign(begin, begin + bytes);
            ::WTSFreeMemory(buffer);
        }
        return record;
    };
    return a;
}

ServiceHostAccess platformServiceHostAccess() {
    ServiceHostAccess a;
    a.runDispatcher = [](const std::u16string& name,
                         std::function<void(const std::u16string&)> serviceMain,
                         std::uint32_t& error) {
        serviceMainSlot() = std::move(serviceMain);
        std::u16string tableName = name;
        SERVICE_TABLE_ENTRYW table[] = {
            {reinterpret_cast<LPWSTR>(tableName.data()), &serviceMainEntry}, {nullptr, nullptr}};
        if (::StartServiceCtrlDispatcherW(table)) return true;
        error = ::GetLastError();
        return false;
    };
    a.registerHandler = [](const std::u16string& name, ServiceControlHandler handler,
                           std::uint32_t& error) -> ServiceStatusHandle {
        const ServiceControlHandler* kept = nullptr;
        {
            std::lock_guard lock(handlerMutex());
            handlers().push_back(std::move(handler));
            kept = &handlers().back();
        }
        SERVICE_STATUS_HANDLE status = ::RegisterServiceCtrlHandlerExW(
            asWide(name), &handlerEntry, const_cast<ServiceControlHandler*>(kept));
        if (!status) {
            error = ::GetLastError();
            return {};
        }
        // Status handles are never closed.
        return ServiceStatusHandle(static_cast<void*>(status), [](void*) {});
    };
    a.setStatus = [](const ServiceStatusHandle& handle, const ServiceStatusProcess& status,
                     std::uint32_t& error) {
        SERVICE_STATUS raw_status{};
        raw_status.dwServiceType = status.serviceType;
        raw_status.dwCurrentState = status.currentState;
        raw_status.dwControlsAccepted = status.controlsAccepted;
        raw_status.dwWin32ExitCode = status.win32ExitCode;
        raw_status.dwServiceSpecificExitCode = status.serviceSpecificExitCode;
        raw_status.dwCheckPoint = status.checkPoint;
        raw_status.dwWaitHint = status.waitHint;
        if (::SetServiceStatus(static_cast<SERVICE_STATUS_HANDLE>(handle.get()), &raw_status))
            return true;
        error = ::GetLastError();
        return false;
    };
    return a;
}

}  // namespace host
