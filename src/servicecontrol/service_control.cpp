#include "servicecontrol/service_control.h"

#include <cstdint>

#include <mutex>
#include <stdexcept>

#include "foundation/text/json.h"
#include "foundation/text/text.h"
#include "foundation/platform/windows_error.h"
#include "foundation/platform/wine_standins.h"

namespace host {
namespace {

constexpr char kAdministratorRequired[] =
    "Administrator approval is required to change machine settings";

void requireAdministrator(const ServiceControlAccess& access) {
    if (!access.isAdministrator()) throw std::runtime_error(kAdministratorRequired);
}

// Opens the manager and the service with the rights given; both handles close with the pair.
struct OpenedService {
    ScHandle manager;
    ScHandle service;
};

OpenedService openForControl(const ServiceControlAccess& access, const std::u16string& name,
                             std::uint32_t rights) {
    std::uint32_t error = 0;
    OpenedService opened;
    opened.manager = access.openManager(kScManagerConnect, error);
    if (!opened.manager) throw WindowsOperationError("Windows service access", error);
    opened.service = access.openService(opened.manager, name, rights, error);
    if (!opened.service) throw WindowsOperationError("Windows service access", error);
    return opened;
}

std::mutex& runningNameMutex() {
    static std::mutex mutex;
    return mutex;
}

std::u16string& runningNameSlot() {
    static std::u16string name;
    return name;
}

char16_t lowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c + (u'a' - u'A') : c; }

[[maybe_unused]] bool equalsIgnoringAsciiCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    return true;
}

// Splits a service command line the way the manager starts it: the program (quoted or not)
// and the arguments after it, separated by blanks.
std::vector<std::u16string> splitCommandLine(std::u16string_view line) {
    std::vector<std::u16string> parts;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == u' ' || line[i] == u'\t')) ++i;
        if (i >= line.size()) break;
        std::u16string part;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            const char16_t c = line[i];
            if (c == u'"') {
                quoted = !quoted;
            } else if (!quoted && (c == u' ' || c == u'\t')) {
                break;
            } else {
                part.push_back(c);
            }
        }
        parts.push_back(std::move(part));
    }
    return parts;
}

bool sameExecutable(const std::u16string& a, const std::u16string& b) {
#ifdef _WIN32
    return equalsIgnoringAsciiCase(a, b);
#else
    return a == b;
#endif
}

// Whether a service's command line runs this executable as the host service.
bool startsHostService(const InstalledService& service, const std::u16string& executable) {
    const auto parts = splitCommandLine(service.binaryPath);
    return parts.size() >= 2 && parts[1] == u"--service" && sameExecutable(parts[0], executable);
}

}  // namespace

bool serviceRunsExecutable(std::u16string_view commandLine, const std::u16string& executable) {
    const auto parts = splitCommandLine(commandLine);
    return !parts.empty() && !executable.empty() && sameExecutable(parts[0], executable);
}

void startOrStopService(const ServiceControlAccess& access, const std::u16string& name,
                        std::uint32_t control) {
    requireAdministrator(access);
    const OpenedService opened =
        openForControl(access, name, kServiceStop | kServiceStart | kServiceQueryStatus);
    std::uint32_t error = 0;
    if (control == kServiceControlStop) {
        if (!access.controlService(opened.service, kServiceControlStop, error) &&
            error != kErrorServiceNotActive)
            throw WindowsOperationError("Stop host service", error);
        return;
    }
    if (!access.startService(opened.service, error) && error != kErrorServiceAlreadyRunning)
        throw WindowsOperationError("Start host service", error);
}

void requestServiceReload(const ServiceControlAccess& access) {
    requireAdministrator(access);
    const OpenedService opened =
        openForControl(access, hostServiceName(access), kServiceUserDefinedControl);
    std::uint32_t error = 0;
    if (!access.controlService(opened.service, kServiceControlReload, error))
        throw WindowsOperationError("Reload host service", error);
}

bool requestRunningServiceReload(const ServiceControlAccess& access) {
    try {
        requestServiceReload(access);
        return true;
    } catch (const WindowsOperationError& failure) {
        if (failure.code == kErrorServiceDoesNotExist || failure.code == kErrorServiceCannotAcceptControl ||
            failure.code == kErrorServiceNotActive)
            return false;
        throw;
    }
}

bool requestServiceCheck(const ServiceControlAccess& access) {
    requireAdministrator(access);
    const std::u16string name = hostServiceName(access);
    std::uint32_t error = 0;
    const ScHandle manager = access.openManager(kScManagerConnect, error);
    if (!manager) return false;
    const ScHandle service = access.openService(manager, name, kServiceUserDefinedControl, error);
    if (!service) return false;
    return access.controlService(service, kServiceControlHostCheck, error);
}

ServiceQueryResult queryServiceRunning(const ServiceControlAccess& access,
                                       const std::u16string& name) {
    ServiceQueryResult result;
    try {
        std::uint32_t error = 0;
        const ScHandle manager = access.openManager(kScManagerConnect, error);
        if (!manager) {
            result.error = error;
            return result;
        }
        const ScHandle service = access.openService(manager, name, kServiceQueryStatus, error);
        if (!service) {
            if (error == kErrorServiceDoesNotExist) {
                result.known = true;
                result.answered = true;
            } else {
                result.error = error;
            }
            return result;
        }
        result.known = true;
        result.installed = true;
        ServiceStatusProcess status;
        if (!access.queryStatus(service, status, error)) {
            result.error = error;
            return result;
        }
        result.answered = true;
        result.state = status.currentState;
        result.running = status.currentState == kServiceRunning;
    } catch (const std::exception&) {
        // A query never throws; an unexpected failure reads as an unknown state.
        result = ServiceQueryResult{};
    }
    return result;
}

void setRunningServiceName(const std::u16string& name) {
    std::lock_guard lock(runningNameMutex());
    runningNameSlot() = name;
}

std::u16string runningServiceName() {
    std::lock_guard lock(runningNameMutex());
    return runningNameSlot();
}

std::u16string hostServiceName(const ServiceControlAccess& access) {
    std::u16string running = runningServiceName();
    if (!running.empty()) return running;
    const std::u16string fallback = kDefaultHostServiceName;
    try {
        std::uint32_t error = 0;
        const ScHandle manager = access.openManager(kScManagerConnect | kScManagerEnumerate, error);
        if (!manager) return fallback;
        if (access.openService(manager, fallback, kServiceQueryStatus, error) ||
            error != kErrorServiceDoesNotExist)
            return fallback;
        std::vector<InstalledService> services;
        if (!access.enumerateServices(manager, true, services, error)) return fallback;
        const std::u16string executable = access.executablePath();
        const InstalledService* only = nullptr;
        int matches = 0;
        for (const auto& service : services) {
            if (startsHostService(service, executable)) {
                only = &service;
                ++matches;
            }
        }
        return matches == 1 ? only->name : fallback;
    } catch (const std::exception&) {
        return fallback;
    }
}

std::optional<InstalledService> serviceOfProcess(const ServiceControlAccess& access,
                                                 std::uint32_t processId) {
    if (processId == 0) return std::nullopt;
    try {
        std::uint32_t error = 0;
        const ScHandle manager = access.openManager(kScManagerConnect | kScManagerEnumerate, error);
        if (!manager) return std::nullopt;
        std::vector<InstalledService> services;
        if (!access.enumerateServices(manager, false, services, error)) return std::nullopt;
        for (auto& service : services) {
            if (service.processId != processId) continue;
            if (access.commandLineOf) service.binaryPath = access.commandLineOf(manager, service.name);
            return std::move(service);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

namespace {

// `platform`: the access is the machine's own, where the Wine test build stands in for a record
// Wine does not keep.
bool sessionRecordUnlocked(const ServiceControlAccess& access, std::uint32_t sessionId, std::size_t maxBytes,
                           bool platform = false) {
    if (sessionId == 0xFFFFFFFFu) return false;
    try {
        const auto record = access.querySessionInfoEx(sessionId);
        if (!record) return platform && wineStandInSessionUnlocked(sessionId).value_or(false);
        if (record->size() < kSessionInfoExBytes || record->size() > maxBytes) return false;
        auto u32 = [&](std::size_t offset) {
            const unsigned char* p = record->data() + offset;
            return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                   static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
        };
        return u32(kSessionInfoExLevelOffset) == 1 && u32(kSessionInfoExFlagsOffset) == kSessionStateUnlock;
    } catch (const std::exception&) {
        return false;
    }
}

// The platform table is built only for a real session.
bool platformSessionRecordUnlocked(std::uint32_t sessionId, std::size_t maxBytes) {
    if (sessionId == 0xFFFFFFFFu) return false;
    try {
        return sessionRecordUnlocked(platformServiceControlAccess(), sessionId, maxBytes, true);
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

bool isSessionUnlocked(const ServiceControlAccess& access, std::uint32_t sessionId) {
    return sessionRecordUnlocked(access, sessionId, SIZE_MAX);
}

bool isTransferSessionUnlocked(const ServiceControlAccess& access, std::uint32_t sessionId) {
    return sessionRecordUnlocked(access, sessionId, kSessionInfoExMaxBytes);
}

bool isTransferSessionUnlocked(std::uint32_t sessionId) {
    return platformSessionRecordUnlocked(sessionId, kSessionInfoExMaxBytes);
}

bool isSessionUnlocked(std::uint32_t sessionId) { return platformSessionRecordUnlocked(sessionId, SIZE_MAX); }

void startOrStopService(const std::u16string& name, std::uint32_t control) {
    startOrStopService(platformServiceControlAccess(), name, control);
}
void requestServiceReload() { requestServiceReload(platformServiceControlAccess()); }
bool requestRunningServiceReload() { return requestRunningServiceReload(platformServiceControlAccess()); }
bool requestServiceCheck() { return requestServiceCheck(platformServiceControlAccess()); }
ServiceQueryResult queryServiceRunning(const std::u16string& name) {
    try {
        return queryServiceRunning(platformServiceControlAccess(), name);
    } catch (const std::exception&) {
        return {};
    }
}
std::u16string hostServiceName() {
    std::u16string running = runningServiceName();
    if (!running.empty()) return running;
    return hostServiceName(platformServiceControlAccess());
}
std::optional<InstalledService> serviceOfProcess(std::uint32_t processId) {
    return serviceOfProcess(platformServiceControlAccess(), processId);
}

}  // namespace host
