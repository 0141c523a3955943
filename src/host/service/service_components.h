// The service's real objects behind ServiceComponents: the native display service, the broker
// status record with its pipe server, the catalog runner, the native reset server, the
// autologon start-up owner, the spooler and USB threads, the display change watch, the
// pending-connection watcher and the registration (service bridge and agent).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "broker/relays/track_relay.h"
#include "broker/requests/power_requests.h"
#include "display/virtual/native/native_display_service.h"
#include "host/service/service_main_loop.h"
#include "transport/credential_store.h"

namespace host {

class ServiceBridge;

// The agent's power operations: the remote shutdown and the wake-on-LAN adapter list.
HostPowerEnvironment servicePowerAccess();

// The registration's track relay: the broker's WebSocket with these credentials (a copy, wiped
// with the relay) and the reconnecting connection thread.
std::shared_ptr<TrackRelay> makeTrackRelay(const Credentials& credentials);

// The machine-wide mutex names the service keeps for its life (ServiceComponents::keepHostNames).
std::vector<std::u16string> hostMachineWideMutexNames();

// The native display service's access as the service builds it: the platform's table with the
// retirement marker read by its own parser, the retired profile's archive and the render
// adapter the stream side picks.
NativeDisplayServiceAccess nativeDisplayServiceAccess();

// Builds the native display service now; the rest as the service main starts it.
std::unique_ptr<ServiceComponents> makeServiceComponents(const ServiceEventAccess& events);

// The bridge the components' createBridge made, while they hold it (null before and after
// destroyBridge), for the checks of what the service wires into its bridges; null for
// components makeServiceComponents did not make.
ServiceBridge* serviceComponentsBridge(ServiceComponents& components);

}  // namespace host
