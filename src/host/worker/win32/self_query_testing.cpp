#include <windows.h>

#include <cstdint>
#include <stdexcept>

#include "host/worker/self_query_testing.h"

namespace host::testing {

std::uint64_t makeSelfQueryHandle(bool inheritable) {
    HANDLE copy = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(), &copy,
                         SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, inheritable ? TRUE : FALSE, 0)) {
        throw std::runtime_error("DuplicateHandle");
    }
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(copy));
}

void closeSelfQueryHandle(std::uint64_t handle) { CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle))); }

}  // namespace host::testing
