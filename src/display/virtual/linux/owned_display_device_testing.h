// The host's virtual display device installed on the simulated machine, as setup leaves it: the
// shipped driver package copied to <root>/driver with its signers trusted, the device node bound
// from it, the owner's and the driver's registry values, and alice signed in at the console.
// The displays are the test's own.
#pragma once

#include <filesystem>

#include "foundation/platform/linux_root_testing.h"

namespace host {

// Answers the driver folder.
std::filesystem::path installOwnedDisplayDevice(const ScopedLinuxRoot& root);

}  // namespace host
