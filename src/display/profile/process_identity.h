// The identity of a running process, taken from its handle.
#pragma once

#include <cstdint>

#include "display/journals/process_identity_record.h"

namespace host {

// process is a process handle of the platform (a HANDLE value; a pidfd on Linux). Both fields
// are 0 when the creation time cannot be read. Never throws.
NativeStreamProcessIdentity processIdentity(std::uintptr_t process);

}  // namespace host
