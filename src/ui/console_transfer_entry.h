// The console hand-off's entry point as the settings RPC calls it. It belongs to the accounts
// subsystem's console transfer; a build without it links the stand-in that fails clearly.
#pragma once

#include <cstdint>

#include "ui/settings_rpc.h"

namespace host {

// Administrator only ("Administrator approval is required to change machine settings").
ConsoleTransferOutcome requestOwnConsoleTransfer(std::uint32_t sourceSessionId, std::uint32_t consoleSessionId);

}  // namespace host
