#include <windows.h>

#include "display/profile/process_identity.h"

namespace host {

NativeStreamProcessIdentity processIdentity(std::uintptr_t process) {
    const HANDLE handle = reinterpret_cast<HANDLE>(process);
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(handle, &created, &exited, &kernel, &user)) return {};
    NativeStreamProcessIdentity identity;
    identity.processId = GetProcessId(handle);
    identity.creationTime = static_cast<std::uint64_t>(created.dwHighDateTime) << 32 | created.dwLowDateTime;
    return identity;
}

}  // namespace host
