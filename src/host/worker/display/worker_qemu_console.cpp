#include "host/worker/display/worker_qemu_console.h"

#include <stdexcept>

#include "broker/enrollment/enrollment.h"
#include "display/topology/console_profile/adapter_identity.h"
#include "display/topology/console_profile/console_identity.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/time/clocks.h"
#include "host/worker/worker_bind.h"

namespace host {

std::string runQemuConsolePrepare(const Json& message, const QemuConsolePrepareAccess& access) {
    const DisplayOperationCorrelation correlation = readDisplayOperationCorrelation(message);
    QemuConsoleResult result;
    try {
        const NativeConsoleModelProof proof = parseQemuConsoleRequest(message, true);
        const Json& key = jsonMember(&message, "leaseKey");
        const std::string leaseKey = jsonString(&key);
        const std::int64_t now = access.steadyNow();
        const std::int64_t deadline = workerResizeDeadline(message, now);
        if (!key.isString() || leaseKey.empty() || leaseKey.size() > kQemuLeaseKeyMaxBytes || deadline - now < 1 ||
            deadline - now > kQemuConsoleWorkerMs)
            throw std::runtime_error("qemu_console_cancelled");
        QemuConsoleWorkerAccess worker = access.makeAccess();
        worker.proof = proof;
        worker.authority = [&access, correlation, leaseKey, deadline] {
            return access.authority(correlation, leaseKey, deadline);
        };
        // The deadline on the display table's own clock.
        const std::int64_t clockDeadline = deadline + static_cast<std::int64_t>(worker.display.nowMs()) - access.steadyNow();
        worker.deadline = clockDeadline > 0 ? static_cast<std::uint64_t>(clockDeadline) : 0;
        result = restoreQemuConsole(worker);
    } catch (...) {
        result = QemuConsoleResult{};
    }
    return qemuConsoleResultJson(correlation, result.ok, result.attempted, false, result.reason,
                                 "worker.qemu-console.result");
}

WorkerDispatchOutcome serveQemuConsolePrepare(InteractiveWorkerState& state, const Json& message) {
    // Only a worker that has taken nothing else on runs the hand-off.
    if (!state.streamSessionId.empty() || !state.commandSessionId.empty() || state.profileWorker || state.prepared ||
        state.v2Session || !state.makeDisplayV2Access)
        return WorkerDispatchOutcome::shutdown;
    QemuConsolePrepareAccess access;
    access.steadyNow = steadyMilliseconds;
    access.makeAccess = [&state] {
        QemuConsoleWorkerAccess a;
        a.display = state.makeDisplayV2Access(std::nullopt, false);
        a.machineUuid = [] { return readSmbiosUuid(); };
        a.remoteSession = platformRemoteSession;
        a.adapterIdentity = [](DisplayConfigLuid luid) { return queryNativeConsoleAdapterIdentity(luid); };
        return a;
    };
    access.authority = [&state](const DisplayOperationCorrelation& correlation, const std::string& leaseKey,
                                std::int64_t deadline) {
        QemuAuthorityExchange x;
        x.stop = &state.stopFlag;
        x.serviceEnded = [&state] { return state.serviceEnded && state.serviceEnded(); };
        x.now = steadyMilliseconds;
        x.deadline = deadline;
        x.servicePid = state.servicePid;
        x.leaseKey = leaseKey;
        x.correlation = correlation;
        x.readNativeDisplayState = [] { return readNativeDisplayState(); };
        x.send = [&state](const std::string& text) { return writeWorkerText(state, text); };
        x.receive = [&state](std::int64_t timeoutMs) -> std::optional<std::string> {
            bool isText = false;
            std::vector<std::uint8_t> payload;
            if (!readPipeMessage(state.io, state.pipe, isText, payload, state.stopFlag, timeoutMs, nullptr, nullptr) ||
                !isText)
                return std::nullopt;
            return std::string(payload.begin(), payload.end());
        };
        return requestQemuConsoleAuthority(x);
    };
    writeWorkerText(state, runQemuConsolePrepare(message, access));
    return WorkerDispatchOutcome::shutdown;
}

}  // namespace host
