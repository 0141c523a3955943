// The start time of a running Linux process, which tells it apart from a later process that takes
// its id once it has ended. The Linux build only.
#pragma once

#include <cstdint>

namespace host {

// Field 22 of /proc/<id>/stat (clock ticks since boot) of the process that has the id and has not
// ended; 0 for none, a zombie included. Never throws.
std::uint64_t linuxLiveProcessStartTicks(std::uint32_t processId);

}  // namespace host
