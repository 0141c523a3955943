// The broker connection state of the local host service as the settings status shows it: read
// over the service's broker-status pipe once the running service has been proven to be the
// installed host service, with fall-back states when it is stopped, unknown or unproven.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "broker/status/broker_status.h"
#include "broker/status/broker_status_pipe.h"
#include "servicecontrol/service_control.h"

namespace host {

struct LocalServiceStatusAccess {
    ServiceControlAccess services;
    BrokerStatusPipeAccess pipes;
    // verifiedServiceExecutablePath; throws.
    std::function<std::u16string(const ScHandle& service)> verifiedPath;
    // readBrokerStatus over the pipe for that process; throws.
    std::function<BrokerStatus(const std::u16string& pipeName, std::uint32_t processId, std::uint64_t creationTime)>
        readStatus;
};

LocalServiceStatusAccess nativeLocalServiceStatusAccess();

// The broker status JSON of the service named "ZorvaneHost"; never throws. Stopped or not
// installed: "stopped"/"service_stopped"; the manager or the service not queryable:
// "unknown"/"service_unknown"; not proven or unreadable: "unknown"/"status_unavailable".
std::string localServiceBrokerStatus();
std::string localServiceBrokerStatus(const LocalServiceStatusAccess& access);

}  // namespace host
