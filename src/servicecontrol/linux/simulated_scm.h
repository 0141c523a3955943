// The simulated service control manager of the Linux build. Its state is one file,
// $ROOT/machine/services.json, read and replaced atomically under the lock file
// $ROOT/run/services.lock, so any process of the simulated machine can install, start, stop,
// control and query a service:
//
//   {"services":{
//     "<name>":{
//       "command":["/path/ZorvaneHost","--service"],  program and arguments the manager starts
//       "startType":3,              2 automatic, 3 on demand, 4 disabled
//       "state":4,                  SERVICE_STOPPED 1 .. SERVICE_PAUSED 7 as last reported
//       "controlsAccepted":5,       SERVICE_ACCEPT_* bits as last reported
//       "win32ExitCode":0, "serviceExitCode":0, "checkPoint":0, "waitHint":0,
//       "processId":1234,           the service process, 0 when none
//       "processStart":5678         its start time (field 22 of /proc/<pid>/stat), so that a
//     }}}                           reused process id is not taken for the service
//
// A service whose recorded process is gone reads as STOPPED with exit code 1067, as the
// manager reports a service process that ended without saying so. Service names are compared
// without regard to ASCII case, as the manager does.
//
// Starting a service runs its command detached (own session, standard streams on /dev/null,
// working folder "/") with ZORVANE_SCM_SERVICE=<name> and the simulated root in its
// environment; only a process started that way can run the service dispatcher (error 1063
// otherwise). The dispatcher listens on the Unix socket $ROOT/run/services/<name>.sock (folder
// mode 0700); a control is 12 bytes (control, event type, session id; little-endian u32) and
// its answer the handler's 4-byte result, within 30 s.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "servicecontrol/service_control.h"

namespace host {

inline constexpr char kSimulatedServiceVariable[] = "ZORVANE_SCM_SERVICE";

std::filesystem::path simulatedServicesFile();       // $ROOT/machine/services.json
std::filesystem::path simulatedServiceSocket(const std::u16string& name);

// Adds or replaces a service (stopped) the way setup would create it.
void installSimulatedService(const std::u16string& name, const std::vector<std::string>& command,
                             std::uint32_t startType = 3);
// Removes a service; false when it was not installed.
bool removeSimulatedService(const std::u16string& name);

// The program and arguments of the service behind a handle of this build's manager client, as
// QueryServiceConfigW reads its configuration; nothing without SERVICE_QUERY_CONFIG on the
// handle, or when the service is gone.
std::optional<std::vector<std::string>> simulatedServiceCommand(const ScHandle& service);
// Its start type (3 when the entry has none), under the same conditions.
std::optional<std::uint32_t> simulatedServiceStartType(const ScHandle& service);

// Delivers a control to a running service as the manager would, including the controls no
// client may send (SESSIONCHANGE with its event type and session id). False with the Windows
// error when it cannot be delivered or the handler refused it.
bool sendSimulatedServiceControl(const std::u16string& name, const ServiceControlEvent& event,
                                 std::uint32_t& error);

}  // namespace host
