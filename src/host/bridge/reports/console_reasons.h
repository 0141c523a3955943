// The console reason codes that console results and the capabilities may carry.
#pragma once

#include <string>
#include <string_view>

namespace host {

// The code when it is one of the 21 console reasons, else "worker_failed" (also for "").
std::string knownConsoleReason(std::string_view code);

}  // namespace host
