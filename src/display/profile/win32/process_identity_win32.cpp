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

NativeStreamProcessObservation observeProcessState(const NativeStreamProcessIdentity& identity) {
    NativeStreamProcessObservation result;
    if (identity.processId == 0 || identity.processId == 0xFFFFFFFFu || identity.creationTime == 0) return result;
    const HANDLE handle = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, identity.processId);
    if (handle == nullptr) {
        if (GetLastError() == ERROR_INVALID_PARAMETER) result.state = NativeStreamProcessState::gone;
        return result;
    }
    result.handle = reinterpret_cast<std::uintptr_t>(handle);
    const DWORD wait = WaitForSingleObject(handle, 0);
    const NativeStreamProcessIdentity current = processIdentity(reinterpret_cast<std::uintptr_t>(handle));
    if (current.processId != identity.processId || current.creationTime == 0) return result;
    if (current.creationTime != identity.creationTime || wait == WAIT_OBJECT_0) {
        result.state = NativeStreamProcessState::gone;
    } else if (wait == WAIT_TIMEOUT) {
        result.state = NativeStreamProcessState::running;
    }
    return result;
}

NativeStreamProcessIdentity currentProcessIdentity() {
    return processIdentity(reinterpret_cast<std::uintptr_t>(GetCurrentProcess()));
}

void closeProcessHandle(std::uintptr_t process) { CloseHandle(reinterpret_cast<HANDLE>(process)); }

bool processRunning(std::uintptr_t process) {
    return WaitForSingleObject(reinterpret_cast<HANDLE>(process), 0) == WAIT_TIMEOUT;
}

NativeStreamProcessState processStateOf(const NativeStreamProcessIdentity& identity) {
    const NativeStreamProcessObservation observation = observeProcessState(identity);
    if (observation.handle) closeProcessHandle(*observation.handle);
    return observation.state;
}

}  // namespace host
