#include <windows.h>

#include "foundation/platform/process_times.h"

namespace host {

std::uint64_t processCreationTime(std::uintptr_t process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(reinterpret_cast<HANDLE>(process), &created, &exited, &kernel, &user)) return 0;
    return (std::uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
}

}  // namespace host
