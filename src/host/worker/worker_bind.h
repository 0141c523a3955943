// The first exchange on every worker pipe. The service sends "worker.service.bind" with both
// process identities, a nonce and a query handle on the service that it placed in the worker;
// the worker checks all of it against the pipe's server and answers "worker.service.bound";
// the service accepts only the exact answer. Nothing else travels on the pipe before.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/profile/process_identity.h"
#include "foundation/text/json.h"

namespace host {

inline constexpr std::size_t kBindMessageMaxBytes = 4096;
inline constexpr std::int64_t kBindReadTimeoutMs = 5000;
// How far ahead a "workerDeadlineMs" handed to the worker may lie.
inline constexpr std::int64_t kWorkerDeadlineHorizonMs = 90000;

struct OwnedServiceBinding {
    std::uint32_t servicePid = 0;
    std::uint64_t serviceCreated = 0;
    std::uint32_t workerPid = 0;
    std::uint64_t handle = 0;  // a handle value in the worker's own handle table
    std::string nonce;         // 64 lower-case hex digits
};

// The platform calls of both sides. A process is a handle value of the platform (a HANDLE; a
// pidfd on Linux).
struct ServiceBindAccess {
    // Service side.
    std::function<NativeStreamProcessIdentity()> selfIdentity;  // GetProcessTimes of the service
    std::function<std::uint32_t(std::uintptr_t process)> processId;
    // A zero-time wait on the process times out.
    std::function<bool(std::uintptr_t process)> stillRunning;
    // DuplicateHandle of the service's own process into `process` with SYNCHRONIZE and
    // PROCESS_QUERY_LIMITED_INFORMATION, not inheritable. The value in the target, or nothing
    // with the Windows error.
    std::function<std::optional<std::uint64_t>(std::uintptr_t process, std::uint32_t& error)> delegateSelf;
    // sha256Hex of a fresh randomHexToken.
    std::function<std::string()> makeNonce;

    // Worker side: checks on a handle value found in the bind.
    std::function<std::uint32_t()> ownProcessId;
    // GetHandleInformation's inherit flag; nothing when the value is no handle of ours.
    std::function<std::optional<bool>(std::uint64_t handle)> handleInheritable;
    // processIdentity of the handle: GetProcessId and GetProcessTimes.
    std::function<NativeStreamProcessIdentity(std::uint64_t handle)> handleIdentity;
    // A copy within this process with the same two rights, or nothing with the error.
    std::function<std::optional<std::uint64_t>(std::uint64_t handle, std::uint32_t& error)> duplicateLocal;
    std::function<void(std::uint64_t handle)> closeHandle;
};

ServiceBindAccess platformServiceBindAccess();

// Throws "Invalid owned worker service binding" and WindowsOperationError "Delegate owned service
// query handle". The delegated handle stays in the worker for its whole life.
OwnedServiceBinding makeOwnedServiceBinding(const ServiceBindAccess& access, std::uintptr_t workerProcess);
OwnedServiceBinding makeOwnedServiceBinding(std::uintptr_t workerProcess);

std::string serviceBindMessage(const OwnedServiceBinding& binding);

// Only the exact five-member answer matching the binding; never throws.
bool isServiceBoundReply(const Json& message, const OwnedServiceBinding& binding);

// Checks a bind against the pipe's server process and returns the delegated handle; the nonce
// is written to `nonce`. Throws "native_stream_journal_invalid", "Invalid owned service binding
// packet" or "Owned service lifetime is not verified".
std::uint64_t acceptServiceBind(const ServiceBindAccess& access, const Json& message, std::uint32_t servicePid,
                                std::string& nonce);
std::uint64_t acceptServiceBind(const Json& message, std::uint32_t servicePid, std::string& nonce);

// workerPid is this worker's own process id (the short form asks the platform).
std::string serviceBoundMessage(const NativeStreamProcessIdentity& serviceIdentity, const std::string& nonce,
                                std::uint32_t workerPid);
std::string serviceBoundMessage(const NativeStreamProcessIdentity& serviceIdentity, const std::string& nonce);

// Throws WindowsOperationError "Retain owned service query handle".
std::uint64_t retainServiceQueryHandle(const ServiceBindAccess& access, std::uint64_t handle);
std::uint64_t retainServiceQueryHandle(std::uint64_t handle);

// "workerDeadlineMs" of a service request: an integral steadyMilliseconds value with
// now < value <= now + 90 000. Throws "Invalid worker resize deadline".
std::int64_t workerResizeDeadline(const Json& message, std::int64_t now);

}  // namespace host
