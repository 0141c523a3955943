// settings.json in the host data directory: the broker origin, the desktop identifier and the
// RDP and display settings the settings program keeps for the machine.
#pragma once

#include "foundation/json.h"

namespace host {

// The file's JSON value; an empty object when the file does not exist. Throws
// "Host machine settings permissions need administrator repair" when the file exists but is
// not trusted (isTrustedSystemPath), and the parser's error when it is not control JSON (at
// most 65 536 bytes).
Json readMachineSettings();

}  // namespace host
