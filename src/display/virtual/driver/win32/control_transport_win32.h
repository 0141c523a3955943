// The control transport over an opened Windows handle.
#pragma once

#include <windows.h>

#include <memory>

#include "display/virtual/driver/control_transport.h"

namespace virtual_display::driver {

// Takes the handle (opened for overlapped I/O) and closes it when destroyed.
std::unique_ptr<ControlTransport> windowsControlTransport(HANDLE device, ControlCallTimings timings = ControlCallTimings());

}  // namespace virtual_display::driver
