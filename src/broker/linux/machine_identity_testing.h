// A simulated machine that enrollment can describe: a computer name and an SMBIOS 3.0 table
// whose system UUID bytes count up from `uuidFirstByte`.
#pragma once

#include "foundation/linux_root_testing.h"

namespace host::testing {

void writeSimulatedMachineIdentity(const ScopedLinuxRoot& root, unsigned char uuidFirstByte);

}  // namespace host::testing
