// Who a process is, beyond its reusable id: its id and its creation time. Stream-profile records
// and the service-worker bind compare both.
#pragma once

#include <cstdint>

namespace host {

struct NativeStreamProcessIdentity {
    std::uint32_t processId = 0;
    std::uint64_t creationTime = 0;  // FILETIME count on Windows; process start ticks on Linux
};

// process is a process handle of the platform (a HANDLE value; a pidfd on Linux). Both fields
// are 0 when the creation time cannot be read. Never throws.
NativeStreamProcessIdentity processIdentity(std::uintptr_t process);

}  // namespace host
