// The start time of a running Linux process, which tells it apart from a later process that takes
// its id once it has ended. The Linux build only.
#pragma once

#include <cstdint>

namespace host {

// Whether the id is a process's (its thread group's leader's). /proc answers for every thread's id
// too, with the whole process's descriptors, where a Windows process id never names a thread.
// Never throws.
bool linuxIsProcessId(std::uint32_t processId);

// Field 22 of /proc/<id>/stat (clock ticks since boot) of whatever has the id now, a zombie
// included; 0 for none. Never throws.
std::uint64_t linuxProcessStartTicks(std::uint32_t processId);

// The same of the process that has the id and has not ended; 0 for none, a thread's id or a
// zombie included. Never throws.
std::uint64_t linuxLiveProcessStartTicks(std::uint32_t processId);

}  // namespace host
