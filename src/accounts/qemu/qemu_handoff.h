// The service's conversation with the hand-off worker of a QEMU console hand-off: the worker is
// started in the console session, told what to do ("worker.qemu-console.prepare"), asks for
// authority before it changes the display configuration and reports its result; the service
// tears it down and checks the identity once more. What is stored and sent then is the lease's
// (qemu_console_lease.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accounts/qemu/qemu_console_lease.h"

namespace host {

inline constexpr std::int64_t kQemuWorkerReadMs = 18000;
inline constexpr std::size_t kQemuWorkerMessageMaxBytes = 4096;

// One hand-off worker over its pipe. Reads and writes stop at the stop flag and the deadline.
struct QemuHandOffWorker {
    virtual ~QemuHandOffWorker() = default;
    virtual bool send(const std::string& text, std::int64_t deadlineMs) = 0;
    // The next text frame within timeoutMs and before the deadline; nothing for a time-out, a
    // closed pipe, a binary frame or a frame over 4096 bytes.
    virtual std::optional<std::string> receive(std::int64_t timeoutMs, std::int64_t deadlineMs) = 0;
    // Closes the pipe and ends the worker (8 s to leave, its job closed, 5 s more); true when
    // the process ended.
    virtual bool reap() = 0;
    // A zero-time wait on a worker that outlived its teardown.
    virtual bool ended() = 0;
    // False for a process whose connection or bind failed: it gets no message, only the teardown.
    virtual bool bound() const { return true; }
};

struct QemuHandOffAccess {
    // Starts and binds the worker in the session. Throws (with a reason code as its text) when no
    // process was created; a process that was created but not bound comes back unbound, so that
    // its teardown decides whether it is gone.
    std::function<std::unique_ptr<QemuHandOffWorker>(std::uint32_t session, const std::atomic<bool>& stop)>
        launchWorker;
    // The session is the active console session and the active user session, and unlocked.
    std::function<bool(std::uint32_t session)> sessionIsTheUnlockedConsole;
    // The native display state is this service's, not pending, with the lease's signature, and
    // the machine is the one of the proof. May throw.
    std::function<bool(const std::string& leaseKey, const std::string& machineUuid)> identityHolds;
    std::function<std::int64_t()> nowMs;  // steady clock
};

struct QemuHandOffRun {
    DisplayOperationCorrelation correlation;
    std::int64_t workerDeadline = 0;
    const std::atomic<bool>* cancelled = nullptr;
    std::uint32_t sessionId = 0;
    NativeConsoleModelProof proof;
    std::string leaseKey;
};

struct QemuHandOffEnd {
    QemuConsoleOutcome outcome;
    // A worker still running after its teardown: kept for the polls, which see it end.
    std::unique_ptr<QemuHandOffWorker> survivor;
};

// {"type":"worker.qemu-console.prepare",...,"workerDeadlineMs":D}
std::string qemuWorkerPrepareJson(const QemuHandOffRun& run);

// Runs the hand-off to the outcome that the final store takes (storeQemuConsoleResult).
QemuHandOffEnd runQemuConsoleHandOffProtocol(const QemuHandOffRun& run, const QemuHandOffAccess& access);

}  // namespace host
