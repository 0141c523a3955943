// The WebClient service of the simulated service control manager ("WebClient" in
// $ROOT/machine/services.json; not listed: absent).
#include "drive/helpers/drive_availability.h"
#include "servicecontrol/linux/simulated_scm.h"
#include "servicecontrol/service_control.h"

namespace host::drive {

std::uint32_t queryWebClientServiceState() {
    try {
        const ServiceControlAccess scm = platformServiceControlAccess();
        std::uint32_t error = 0;
        const ScHandle manager = scm.openManager(kScManagerConnect, error);
        if (!manager) return 0;
        const ScHandle service = scm.openService(manager, u"WebClient", kServiceQueryStatus | kServiceQueryConfig, error);
        if (!service) return 0;
        if (simulatedServiceStartType(service) == std::optional<std::uint32_t>(4)) return 1;
        ServiceStatusProcess status;
        if (!scm.queryStatus(service, status, error)) return 0;
        if (status.currentState == 4) return 3;
        if (status.currentState == 1) return 2;
        return 4;
    } catch (const std::exception&) {
        return 0;
    }
}

// The process the simulated manager records for the running service: the one that reported
// itself running, checked against its start time as every status query is.
std::uint32_t webClientProcessId() {
    try {
        const ServiceControlAccess scm = platformServiceControlAccess();
        std::uint32_t error = 0;
        const ScHandle manager = scm.openManager(kScManagerConnect, error);
        if (!manager) return 0;
        const ScHandle service = scm.openService(manager, u"WebClient", kServiceQueryStatus, error);
        ServiceStatusProcess status;
        if (!service || !scm.queryStatus(service, status, error) || status.currentState != 4) return 0;
        return status.processId;
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace host::drive
