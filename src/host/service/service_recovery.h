// The service's recovery hooks into the bridge: the diagnostics' recovery section.
#pragma once

#include <cstdint>
#include <string>

namespace host {

// ,"recovery":{...} with the console user's logon when consoleSessionId is a console session
// (else 0xFFFFFFFF); empty when it cannot be made.
std::string serviceRecoveryFragment(std::uint32_t consoleSessionId);

}  // namespace host
