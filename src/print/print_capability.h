// The print redirection's member of the host capabilities.
#pragma once

#include <string>

namespace host {

// ,"printProtocol":"print-v1" while print redirection is ready, else
// ,"printUnavailableReason":"<reason>".
std::string printCapabilityField();

}  // namespace host
