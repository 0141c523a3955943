#include "broker/status/local_service_status.h"

#include <stdexcept>

#include "broker/status/service_executable.h"
#include "foundation/files/data_dir.h"

namespace host {
namespace {

std::string fallback(const LocalServiceStatusAccess& access, std::uint32_t phase, const char* reason) {
    return brokerStatusJson(makeBrokerStatus(phase, reason), access.pipes.tickMs());
}

bool imageIs(const LocalServiceStatusAccess& access, const BrokerStatusPipeAccess::Process& process,
             const std::u16string& path) {
    const std::u16string image = access.pipes.processImagePath(process);
    return !image.empty() && pathsEqualIgnoringCase(image, path);
}

}  // namespace

LocalServiceStatusAccess nativeLocalServiceStatusAccess() {
    LocalServiceStatusAccess access;
    access.services = platformServiceControlAccess();
    access.pipes = platformBrokerStatusPipeAccess();
    access.verifiedPath = [](const ScHandle& service) { return verifiedServiceExecutablePath(service); };
    access.readStatus = [pipes = access.pipes](const std::u16string& name, std::uint32_t pid, std::uint64_t created) {
        return readBrokerStatus(name, pid, created, true, pipes);
    };
    return access;
}

std::string localServiceBrokerStatus() { return localServiceBrokerStatus(nativeLocalServiceStatusAccess()); }

std::string localServiceBrokerStatus(const LocalServiceStatusAccess& access) {
    try {
        std::uint32_t error = 0;
        const ScHandle manager = access.services.openManager(kScManagerConnect, error);
        if (!manager) return fallback(access, kBrokerUnknown, "service_unknown");
        const ScHandle service = access.services.openService(manager, kDefaultHostServiceName,
                                                             kServiceQueryStatus | kServiceQueryConfig, error);
        if (!service) {
            return error == kErrorServiceDoesNotExist ? fallback(access, kBrokerStopped, "service_stopped")
                                                      : fallback(access, kBrokerUnknown, "service_unknown");
        }
        ServiceStatusProcess status;
        if (!access.services.queryStatus(service, status, error)) return fallback(access, kBrokerUnknown, "service_unknown");
        if (status.currentState != kServiceRunning || status.processId == 0) {
            return fallback(access, kBrokerStopped, "service_stopped");
        }
        try {
            const std::u16string path = access.verifiedPath(service);
            const BrokerStatusPipeAccess::Process process = access.pipes.openProcess(status.processId);
            if (!process) throw std::runtime_error("Local service identity unavailable");
            const std::uint64_t creation = access.pipes.processCreationTime(process);
            if (!imageIs(access, process, path)) throw std::runtime_error("Local service executable changed");
            const BrokerStatus read =
                access.readStatus(brokerStatusPipeName(status.processId), status.processId, creation);
            ServiceStatusProcess again;
            if (!access.services.queryStatus(service, again, error) || again.currentState != kServiceRunning ||
                again.processId != status.processId || !access.pipes.processIsRunning(process) ||
                access.verifiedPath(service) != path || !imageIs(access, process, path)) {
                throw std::runtime_error("Local service changed");
            }
            return brokerStatusJson(read, access.pipes.tickMs());
        } catch (...) {
            return fallback(access, kBrokerUnknown, "status_unavailable");
        }
    } catch (...) {
        return fallback(access, kBrokerUnknown, "status_unavailable");
    }
}

}  // namespace host
