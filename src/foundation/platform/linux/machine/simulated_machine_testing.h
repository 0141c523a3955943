// The default simulated machine under a test's root, laid out by the one command that lays it
// out for everyone (tools/simulated_machine.py), so that tests and users start from the same
// machine. Tests change single files from there.
#pragma once

#include <cstdint>

#include <string>

#include "foundation/platform/linux_root_testing.h"

namespace host::testing {

struct SimulatedMachine {
    std::string computerName = "E2E-HOST";
    std::string uuid;  // the machine UUID as text; empty: a random one
    std::string user = "alice";  // signed in at the console
    // The host's virtual display showing its monitor "0" in place of the console's foreign one
    // (the desktop a stream session captures); without it the console's monitor is all there is.
    bool ownedMonitor = false;
};

// Runs the command for the root with the built programs of this build; a failure of the command
// fails the test (ADD_FAILURE with its error) and answers false.
bool layOutSimulatedMachine(const ScopedLinuxRoot& root, const SimulatedMachine& machine = {});

// This process's start time (field 22 of /proc/self/stat): what the simulated service manager
// pins a service process by, for a test that stands in for the running service.
std::uint64_t ownProcessStartTime();

}  // namespace host::testing
