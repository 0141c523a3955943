#include <windows.h>

#include <vector>

#include "broker/status/service_executable.h"
#include "foundation/files/data_dir.h"

namespace host {

ServiceExecutableAccess windowsServiceExecutableAccess() {
    ServiceExecutableAccess access;
    access.queryConfig = [](const ScHandle& service) -> std::optional<ServiceConfig> {
        std::vector<BYTE> buffer(8192);
        DWORD needed = 0;
        auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (!QueryServiceConfigW(static_cast<SC_HANDLE>(service.get()), config, static_cast<DWORD>(buffer.size()),
                                 &needed)) {
            return std::nullopt;
        }
        ServiceConfig result;
        result.serviceType = config->dwServiceType;
        if (config->lpServiceStartName != nullptr) {
            result.startAccount.assign(config->lpServiceStartName,
                                       config->lpServiceStartName + wcslen(config->lpServiceStartName));
        }
        if (config->lpBinaryPathName != nullptr) {
            result.commandLine.assign(config->lpBinaryPathName,
                                      config->lpBinaryPathName + wcslen(config->lpBinaryPathName));
        }
        return result;
    };
    access.programFilesDirectory = [] {
        const std::wstring path = programFilesDirectory().wstring();
        return std::u16string(path.begin(), path.end());
    };
    access.isTrustedSystemPath = [](const std::u16string& path) {
        return isTrustedSystemPath(std::filesystem::path(std::wstring(path.begin(), path.end())));
    };
    return access;
}

ServiceExecutableAccess platformServiceExecutableAccess() { return windowsServiceExecutableAccess(); }

}  // namespace host
