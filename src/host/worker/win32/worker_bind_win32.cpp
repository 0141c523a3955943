#include <windows.h>

#include "display/profile/process_identity.h"
#include "foundation/text/text.h"
#include "host/worker/worker_bind.h"

namespace host {
namespace {

constexpr DWORD kServiceQueryAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;

HANDLE asHandle(std::uint64_t value) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value)); }

}  // namespace

ServiceBindAccess windowsServiceBindAccess() {
    ServiceBindAccess a;
    a.selfIdentity = [] { return processIdentity(reinterpret_cast<std::uintptr_t>(GetCurrentProcess())); };
    a.processId = [](std::uintptr_t process) {
        return static_cast<std::uint32_t>(GetProcessId(reinterpret_cast<HANDLE>(process)));
    };
    a.stillRunning = [](std::uintptr_t process) {
        return WaitForSingleObject(reinterpret_cast<HANDLE>(process), 0) == WAIT_TIMEOUT;
    };
    a.delegateSelf = [](std::uintptr_t process, std::uint32_t& error) -> std::optional<std::uint64_t> {
        HANDLE target = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), reinterpret_cast<HANDLE>(process), &target,
                             kServiceQueryAccess, FALSE, 0)) {
            error = GetLastError();
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(target));
    };
    a.makeNonce = [] { return sha256Hex(toUtf8(randomHexToken())); };
    a.ownProcessId = [] { return static_cast<std::uint32_t>(GetCurrentProcessId()); };
    a.handleInheritable = [](std::uint64_t handle) -> std::optional<bool> {
        DWORD flags = 0;
        if (!GetHandleInformation(asHandle(handle), &flags)) return std::nullopt;
        return (flags & HANDLE_FLAG_INHERIT) != 0;
    };
    a.handleIdentity = [](std::uint64_t handle) { return processIdentity(static_cast<std::uintptr_t>(handle)); };
    a.duplicateLocal = [](std::uint64_t handle, std::uint32_t& error) -> std::optional<std::uint64_t> {
        HANDLE copy = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), asHandle(handle), GetCurrentProcess(), &copy, kServiceQueryAccess,
                             FALSE, 0)) {
            error = GetLastError();
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(copy));
    };
    a.closeHandle = [](std::uint64_t handle) {
        if (handle != 0) CloseHandle(asHandle(handle));
    };
    return a;
}

ServiceBindAccess platformServiceBindAccess() { return windowsServiceBindAccess(); }

}  // namespace host
