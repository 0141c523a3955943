// Test help for the worker's checks of the process behind a handle.
#pragma once

#include <cstdint>

namespace host::testing {

// A query handle on this very process (a duplicated HANDLE; a pidfd on Linux), inheritable or
// not; the caller closes it with closeSelfQueryHandle.
std::uint64_t makeSelfQueryHandle(bool inheritable);
void closeSelfQueryHandle(std::uint64_t handle);

}  // namespace host::testing
