// The hand-off worker's "worker.qemu-console.prepare": the QEMU console hand-off that the service
// runs through a worker of its own in the console session. The worker asks the service for
// authority before each step over the same pipe, answers with "worker.qemu-console.result" and
// ends.
#pragma once

#include "accounts/qemu/qemu_console_worker.h"
#include "foundation/text/json.h"
#include "host/worker/worker_main_loop.h"

namespace host {

// The worker's tables for one hand-off; the dispatch builds them from the platform.
struct QemuConsolePrepareAccess {
    std::function<std::int64_t()> steadyNow;  // the service's clock of "workerDeadlineMs"
    // The display table, machine and adapter reads, without proof, authority and deadline.
    std::function<QemuConsoleWorkerAccess()> makeAccess;
    // One authority exchange for the prepare's correlation and leaseKey, before the deadline.
    std::function<bool(const DisplayOperationCorrelation& correlation, const std::string& leaseKey,
                       std::int64_t steadyDeadline)>
        authority;
};

// The result text to send; throws the correlation reader's error (the worker then ends unanswered).
std::string runQemuConsolePrepare(const Json& message, const QemuConsolePrepareAccess& access);

// Handles the message in the worker loop; always ends the worker.
WorkerDispatchOutcome serveQemuConsolePrepare(InteractiveWorkerState& state, const Json& message);

}  // namespace host
