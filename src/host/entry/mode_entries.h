// The entry function of every process mode the host executable can be started in: the host's own
// here, the subsystems' in the headers they export (included below). Each is a plain function
// taking the mode's parsed arguments and returning the process exit code (a failure is thrown;
// the dispatcher turns it into exit code 1).
#pragma once

#include <cstdint>
#include <string>

#include "accounts/autologon_modes.h"
#include "broker/broker_modes.h"
#include "drive/drive_helpers.h"
#include "media/capture/capture_modes.h"
#include "print/print_default.h"
#include "ui/settings_modes.h"

namespace host {

// "--service" ["--name" N] ["--qa"]: checks the service name ("Invalid host service name"),
// then blocks in the service control dispatcher until the service has stopped.
void runService(const std::u16string& serviceName, bool qa);

// "--worker" "--pipe" P "--service-pid" N: the per-session worker. The pipe name is passed as
// given and the process id as parsed (0 when not numeric); the worker validates both.
int interactiveWorker(const std::u16string& pipeName, std::uint32_t servicePid);

// "--migrate-user-credential": copies a legacy per-user registration into the machine store.
int migrateUserCredential();

// "--finalize-user-credential": removes the legacy per-user registration when it duplicates
// the machine one.
int finalizeUserCredential();

// "--diagnostics": one JSON line of host facts on standard output.
int hostDiagnostics();

}  // namespace host
