// The service's side of a QEMU console hand-off once it is running: the broker's
// "host.qemu-console.*" messages and the two replies, and the hand-off's record with its lease
// (sequence numbers from 1, 30 s from each accepted renewal), its end and the release that
// follows. Times are steady-clock milliseconds handed in by the caller, which holds the console
// operation mutex around every call on the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "display/topology/console_profile/console_identity.h"
#include "display/virtual/exchange/display_operation.h"
#include "foundation/text/json.h"

namespace host {

inline constexpr std::int64_t kQemuConsoleLeaseMs = 30000;
inline constexpr std::int64_t kQemuConsoleWorkerMs = 18000;
inline constexpr char kQemuConsoleProtocol[] = "qemu-console-v2";

enum class QemuConsoleMessage { Ignored, Prepare, Renew, Cancel, Status };

// Throws the correlation's error for a message without a valid one; an other protocol, or a
// cancel or status that is not exactly 4 members, is Ignored. Every other type is a Prepare,
// whose parser refuses what is not one.
QemuConsoleMessage classifyQemuConsoleMessage(const Json& message);
// "host.qemu-console.prepare" of 6 members, or from the service "worker.qemu-console.prepare" of
// 8. Throws "Invalid QEMU console request", the correlation's error or "Invalid QEMU console
// proof"; the proof's UUID is lower-case.
NativeConsoleModelProof parseQemuConsoleRequest(const Json& message, bool fromService);
// The sequence, 1 to 4294967295. Throws "Invalid QEMU console renewal" or the correlation's error.
std::uint32_t parseQemuConsoleRenewal(const Json& message);
// One of the eleven reason codes, else "qemu_console_unavailable".
std::string knownQemuConsoleReason(std::string_view reason);
std::string qemuConsoleResultJson(const DisplayOperationCorrelation& correlation, bool ok, bool attempted,
                                  bool workerQuiescent, std::string_view reason, std::string_view type);
std::string qemuConsoleHeldJson(const DisplayOperationCorrelation& correlation, std::uint32_t sequence);

// The native display state is still the one the lease was taken on: that service process
// ("servicePid", 0 when absent), no configuration pending and the lease's signature
// (nativeDisplayStateSignature unless another is given). Throws the signature's errors.
bool qemuConsoleStateHolds(const Json& state, std::uint32_t servicePid, const std::string& leaseKey,
                           const std::function<std::string(const Json&)>& signature = nullptr);
// Both UUIDs normalise and are equal; one that does not normalise counts as absent.
bool sameMachineUuid(const std::string& a, const std::string& b);

struct QemuConsoleOutcome {
    bool ok = false;
    bool attempted = false;
    bool workerQuiescent = false;
    std::string reason;
    friend bool operator==(const QemuConsoleOutcome&, const QemuConsoleOutcome&) = default;
};

// The hand-off's part of the console operation record.
struct QemuConsoleHandOffRecord {
    DisplayOperationCorrelation correlation;
    std::int64_t workerDeadline = 0;
    std::atomic<bool>* cancelled = nullptr;  // the record's flag, read by the pipe I/O without the mutex
    bool completed = false;
    QemuConsoleOutcome outcome;
    bool leaseActive = false;
    bool leaseGranted = false;
    bool released = false;
    std::uint32_t lastSequence = 0;
    std::int64_t leaseDeadline = 0;
    // The console stays taken (the console-operation flag) while this is true.
    bool consoleTaken = true;
};

// The hand-off thread's final store: a cancel or the passed worker deadline overrides success;
// success with a quiescent worker starts the lease. Returns the outcome to send.
QemuConsoleOutcome storeQemuConsoleResult(QemuConsoleHandOffRecord& record, QemuConsoleOutcome outcome,
                                          std::int64_t nowMs);
// The stored result as status and a repeated prepare report it; nothing before completion.
std::optional<QemuConsoleOutcome> reportedQemuConsoleResult(const QemuConsoleHandOffRecord& record);

struct QemuConsoleRenewal {
    std::optional<std::uint32_t> held;         // "host.qemu-console.held" with this sequence
    std::optional<QemuConsoleOutcome> result;  // "host.qemu-console.result"
    bool leaseEnded = false;
};
// A renewal of a completed hand-off; identityOk: the session, the machine and the native display
// state still are those of the prepare.
QemuConsoleRenewal renewQemuConsoleLease(QemuConsoleHandOffRecord& record, std::uint32_t sequence, bool identityOk,
                                         std::int64_t nowMs);
// Ends the hand-off or its lease at once; the reply to send.
QemuConsoleOutcome cancelQemuConsole(QemuConsoleHandOffRecord& record);

struct QemuConsolePoll {
    bool quiescent = false;      // no hand-off worker runs
    bool needsSettling = false;  // call settleQemuConsoleRelease after unlocking
    bool changed = false;
};
// A lease past its deadline ends; a worker that outlived the hand-off counts once workerEnded
// says so (a zero-time wait on its process).
QemuConsolePoll pollQemuConsoleLease(QemuConsoleHandOffRecord& record, std::int64_t nowMs,
                                     const std::function<bool()>& workerEnded);
// The release was settled: the console is free.
void markQemuConsoleReleased(QemuConsoleHandOffRecord& record);

}  // namespace host
