// The start time of a running Linux process, which tells it apart from a later process that takes
// its id once it has ended. The Linux build only.
#pragma once

#include <cstdint>

namespace host {

// Whether the id is a process's (its thread group's leader's). /proc answers for every thread's id
// too, with the whole process's descriptors, where a Windows process id never names a thread.
// Never throws.
bool linuxIsProcessId(std::uint32_t processId);

// Field 22 of /proc/<id>/stat (clock ticks since boot) of whatever task has the id now: a
// process, a zombie or a thread; 0 for none. Never throws.
std::uint64_t linuxAnyTaskStartTicks(std::uint32_t processId);

// The same, only of a process that has not ended: 0 for none, for a thread's id and for a zombie.
// Never throws.
std::uint64_t linuxRunningProcessStartTicks(std::uint32_t processId);

}  // namespace host
