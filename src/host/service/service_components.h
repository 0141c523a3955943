// The service's real objects behind ServiceComponents: the native display service, the broker
// status record with its pipe server, the catalog runner, the native reset server, the
// autologon start-up owner, the spooler and USB threads, the display change watch, the
// pending-connection watcher and the registration (service bridge and agent).
#pragma once

#include <memory>

#include "broker/requests/power_requests.h"
#include "host/service/service_main_loop.h"

namespace host {

// The agent's power operations: the remote shutdown and the wake-on-LAN adapter list.
HostPowerEnvironment servicePowerAccess();

// Builds the native display service now; the rest as the service main starts it.
std::unique_ptr<ServiceComponents> makeServiceComponents(const ServiceEventAccess& events);

}  // namespace host
