// The identity of a running process, taken from its handle.
#pragma once

#include <cstdint>
#include <optional>

#include "display/journals/process_identity_record.h"
#include "display/journals/stream_profile/launch_receipt.h"

namespace host {

// process is a process handle of the platform (a HANDLE value; a pidfd on Linux). Both fields
// are 0 when the creation time cannot be read. Never throws.
NativeStreamProcessIdentity processIdentity(std::uintptr_t process);
// This process's identity; both fields 0 when it cannot be read. Never throws.
NativeStreamProcessIdentity currentProcessIdentity();

struct NativeStreamProcessObservation {
    // Held open, the handle keeps the process's id from being reused; the caller closes it.
    std::optional<std::uintptr_t> handle;
    NativeStreamProcessState state = NativeStreamProcessState::unknown;
};

// Whether the process an identity names still runs: gone only when no process has that id, its
// id now names a later process, or it has exited; unknown when it cannot be told. Never throws.
NativeStreamProcessObservation observeProcessState(const NativeStreamProcessIdentity& identity);
void closeProcessHandle(std::uintptr_t process);
// A zero-time wait on the held process times out: it has not ended. Never throws.
bool processRunning(std::uintptr_t process);
// observeProcessState with the handle closed at once.
NativeStreamProcessState processStateOf(const NativeStreamProcessIdentity& identity);

}  // namespace host
