#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "display/profile/process_identity.h"
#include "foundation/text/text.h"
#include "host/worker/linux/worker_process_linux.h"
#include "host/worker/worker_bind.h"

namespace host {
namespace {

bool pidfdRunning(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    const int rc = ::poll(&p, 1, 0);
    return rc == 0;
}

}  // namespace

ServiceBindAccess linuxServiceBindAccess() {
    ServiceBindAccess a;
    a.selfIdentity = [] {
        const int self = openPidfd(::getpid());
        if (self < 0) return NativeStreamProcessIdentity{};
        const NativeStreamProcessIdentity identity = processIdentity(static_cast<std::uintptr_t>(self));
        ::close(self);
        return identity;
    };
    a.processId = [](std::uintptr_t process) { return processIdentity(process).processId; };
    a.stillRunning = [](std::uintptr_t process) { return pidfdRunning(static_cast<int>(process)); };
    a.delegateSelf = [](std::uintptr_t process, std::uint32_t& error) -> std::optional<std::uint64_t> {
        const std::optional<LinuxWorkerChild> child = linuxWorkerChild(static_cast<int>(process));
        if (!child || child->gateFd < 0) {
            error = 6;  // ERROR_INVALID_HANDLE
            return std::nullopt;
        }
        const int self = openPidfd(::getpid());
        if (self < 0) {
            error = static_cast<std::uint32_t>(errno);
            return std::nullopt;
        }
        const std::optional<std::uint64_t> value = sendThroughWorkerGate(child->gateFd, self);
        ::close(self);
        if (!value || *value == ~std::uint64_t{0}) {
            error = 6;
            return std::nullopt;
        }
        return value;
    };
    a.makeNonce = [] { return sha256Hex(toUtf8(randomHexToken())); };
    a.ownProcessId = [] { return static_cast<std::uint32_t>(::getpid()); };
    a.handleInheritable = [](std::uint64_t handle) -> std::optional<bool> {
        if (handle > 0x7FFFFFFF) return std::nullopt;
        const int flags = ::fcntl(static_cast<int>(handle), F_GETFD);
        if (flags < 0) return std::nullopt;
        return (flags & FD_CLOEXEC) == 0;
    };
    a.handleIdentity = [](std::uint64_t handle) {
        return handle > 0x7FFFFFFF ? NativeStreamProcessIdentity{} : processIdentity(static_cast<std::uintptr_t>(handle));
    };
    a.duplicateLocal = [](std::uint64_t handle, std::uint32_t& error) -> std::optional<std::uint64_t> {
        // 0 is no handle, as closeHandle below takes it.
        const int copy = handle == 0 || handle > 0x7FFFFFFF ? -1 : ::fcntl(static_cast<int>(handle), F_DUPFD_CLOEXEC, 0);
        if (copy < 0) {
            error = 6;
            return std::nullopt;
        }
        return static_cast<std::uint64_t>(copy);
    };
    a.closeHandle = [](std::uint64_t handle) {
        if (handle != 0 && handle <= 0x7FFFFFFF) ::close(static_cast<int>(handle));
    };
    return a;
}

ServiceBindAccess platformServiceBindAccess() { return linuxServiceBindAccess(); }

}  // namespace host
