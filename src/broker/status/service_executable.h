// Trust in the installed host service's executable: the configured command line must name
// ZorvaneHost.exe inside Program Files\Zorvane\Host, and every folder from the executable up to
// that install folder must be writable only by SYSTEM and Administrators. Used by the broker
// status client and wherever the host must trust the service's process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "servicecontrol/service_control.h"

namespace host {

struct ServiceConfig {
    std::uint32_t serviceType = 0;
    std::u16string startAccount;
    std::u16string commandLine;
};

struct ServiceExecutableAccess {
    // QueryServiceConfigW into 8192 bytes; nothing on failure.
    std::function<std::optional<ServiceConfig>(const ScHandle& service)> queryConfig;
    std::function<std::u16string()> programFilesDirectory;
    std::function<bool(const std::u16string& path)> isTrustedSystemPath;
};

ServiceExecutableAccess windowsServiceExecutableAccess();
ServiceExecutableAccess linuxServiceExecutableAccess();
ServiceExecutableAccess platformServiceExecutableAccess();
// The simulated machine (Linux build only): a program's path in the Windows form the service
// configuration gives it, so that a running image compares with the configured executable.
std::u16string simulatedWindowsProgramPath(const std::string& linuxPath);

// The verified executable path. Throws "Local broker service configuration unavailable",
// the errors of serviceExecutableFromConfig, "Local broker service installation unavailable",
// "Local broker service installation permissions unavailable" or "Local broker service
// installation boundary unavailable".
std::u16string verifiedServiceExecutablePath(const ScHandle& service, const ServiceExecutableAccess& access);
std::u16string verifiedServiceExecutablePath(const ScHandle& service);

}  // namespace host
