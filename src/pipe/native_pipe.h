// A pipe end around an object of the platform that another folder's binding opened itself (the
// broker-status pipe, the worker's connection to the service): a HANDLE on Windows, a connected
// stream socket on Linux, passed as a number so that no caller needs this folder's bindings.
#pragma once

#include <cstdint>
#include <optional>

#include "pipe/pipe_frame.h"

namespace host {

using NativePipe = std::intptr_t;

// Takes ownership of the object; it closes with the end's last owner. Throws
// std::runtime_error when the end cannot be set up (the object is closed then).
PipeHandle adoptNativePipe(NativePipe pipe);

// The object behind an end of this build's pipes; nothing for any other end.
std::optional<NativePipe> nativePipeOf(const PipeHandle& pipe);

}  // namespace host
