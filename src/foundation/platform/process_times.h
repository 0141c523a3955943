// The creation time of a process: with its id, what tells a process apart from a later one that
// got the same id. One value, a FILETIME (100 ns units since 1601), 0 when it cannot be read.
#pragma once

#include <cstdint>

namespace host {

// Windows: GetProcessTimes of the process handle. Linux: the process id's start time from
// /proc/<pid>/stat, counted from the boot time.
std::uint64_t processCreationTime(std::uintptr_t process);

}  // namespace host
