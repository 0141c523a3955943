/*
 * Drives one hand-off from launch to outcome: it starts the worker, sends the prepare message,
 * then answers authority asks in a loop until a result arrives. A failure on the way is thrown and
 * becomes a reason code, so control still reaches the teardown. After the teardown, a process that
 * will not end, a cancellation or a failed last check can still turn a reported success into a
 * failure.
 */
#include "accounts/qemu/qemu_handoff.h"

#include <stdexcept>

namespace host {
namespace {

// A failure with a reason code of its own.
struct HandOffError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Compared with exact counts, so that a message with an extra member is refused; 0 for anything
// but an object.
std::size_t memberCount(const Json& message) {
    return message.isObject() ? std::get<JsonObject>(message).size() : 0;
}

// Leaves the object open: the caller appends its own members and the closing brace. The type is
// not escaped, so it has to be a plain literal.
std::string correlated(const char* type, const DisplayOperationCorrelation& correlation) {
    return std::string("{\"type\":\"") + type + "\",\"protocol\":\"" + kQemuConsoleProtocol + "\"," +
           displayOperationCorrelationJson(correlation);
}

}  // namespace

std::string qemuWorkerPrepareJson(const QemuHandOffRun& run) {
    return correlated("worker.qemu-console.prepare", run.correlation) + ",\"machineUuid\":" +
           jsonQuote(run.proof.machineUuid) + ",\"model\":\"std\",\"leaseKey\":" + jsonQuote(run.leaseKey) +
           ",\"workerDeadlineMs\":" + std::to_string(run.workerDeadline) + "}";
}

QemuHandOffEnd runQemuConsoleHandOffProtocol(const QemuHandOffRun& run, const QemuHandOffAccess& access) {
    QemuHandOffEnd end;
    QemuConsoleOutcome& outcome = end.outcome;
    outcome.reason = "qemu_console_unavailable";
    const auto cancelled = [&] { return run.cancelled != nullptr && run.cancelled->load(); };
    bool prepareSent = false;
    std::unique_ptr<QemuHandOffWorker> worker;
    // Once the prepare has gone out the worker may have changed the displays, so attempted turns
    // true even when no report came back.
    const auto fail = [&](const std::string& reason) {
        outcome.ok = false;
        outcome.attempted = outcome.attempted || prepareSent;
        outcome.reason = knownQemuConsoleReason(reason);
    };
    try {
        // Static, because a worker that outlives this call may still hold the reference to its
        // stop flag.
        static const std::atomic<bool> kNever{false};
        worker = access.launchWorker(run.sessionId, run.cancelled != nullptr ? *run.cancelled : kNever);
        // An unbound worker stays in the variable, so the teardown below still runs for it.
        if (!worker || !worker->bound()) throw HandOffError("qemu_console_unavailable");
        if (cancelled() || run.sessionId == 0 || run.sessionId == 0xFFFFFFFFu ||
            !access.sessionIsTheUnlockedConsole(run.sessionId))
            throw HandOffError("qemu_console_cancelled");
        // Set before the send, so that a send that fails also counts as attempted.
        prepareSent = true;
        if (!worker->send(qemuWorkerPrepareJson(run), run.workerDeadline)) throw HandOffError("qemu_console_cancelled");
        for (;;) {
            const std::optional<std::string> text = worker->receive(kQemuWorkerReadMs, run.workerDeadline);
            if (!text || text->size() > kQemuWorkerMessageMaxBytes) throw HandOffError("qemu_console_timeout");
            const Json message = parseControlJson(*text);
            const std::string type = jsonString(&jsonMember(&message, "type"));
            const bool ours = jsonString(&jsonMember(&message, "protocol")) == kQemuConsoleProtocol &&
                              run.correlation.matches(message);
            if (type == "worker.qemu-console.authority") {
                // Five members: type, protocol, operationId, nonce and leaseKey. The conditions
                // are checked anew for each ask.
                bool grant = memberCount(message) == 5 && ours &&
                             jsonString(&jsonMember(&message, "leaseKey")) == run.leaseKey &&
                             jsonMember(&message, "leaseKey").isString() && !cancelled() &&
                             access.nowMs() < run.workerDeadline && access.sessionIsTheUnlockedConsole(run.sessionId);
                if (grant) {
                    // A check that throws becomes a refusal here, so the worker still gets its
                    // answer before the hand-off ends.
                    try {
                        grant = access.identityHolds(run.leaseKey, run.proof.machineUuid);
                    } catch (...) {
                        grant = false;
                    }
                }
                const std::string answer = correlated("worker.qemu-console.authority.result", run.correlation) +
                                           ",\"ok\":" + (grant ? "true" : "false") + "}";
                // The send comes first in the condition: a refusal is sent, then ends the
                // hand-off.
                if (!worker->send(answer, run.workerDeadline) || !grant) throw HandOffError("qemu_console_cancelled");
                continue;
            }
            const Json& ok = jsonMember(&message, "ok");
            const Json& attempted = jsonMember(&message, "attempted");
            // The bool checks guard the std::get calls below. workerQuiescent is one of the eight
            // members but is not read: the teardown decides it.
            if (memberCount(message) != 8 || type != "worker.qemu-console.result" || !ours || !ok.isBool() ||
                !attempted.isBool())
                throw HandOffError("qemu_console_unavailable");
            outcome.ok = std::get<bool>(ok);
            outcome.attempted = std::get<bool>(attempted);
            outcome.reason = knownQemuConsoleReason(jsonString(&jsonMember(&message, "reason")));
            // Success is accepted with these two reasons only; the throw resets ok through fail.
            if (outcome.ok && outcome.reason != "qemu_console_active" && outcome.reason != "qemu_console_restored")
                throw HandOffError("qemu_console_unavailable");
            break;
        }
    } catch (const HandOffError& error) {
        fail(error.what());
    } catch (const std::exception& error) {
        fail(error.what());
    } catch (...) {
        fail("qemu_console_unavailable");
    }
    const bool launched = worker != nullptr;
    const bool exited = launched && worker->reap();
    outcome.workerQuiescent = !launched || exited;
    if (launched && !exited) {
        outcome.ok = false;
        outcome.reason = "qemu_console_unavailable";
        end.survivor = std::move(worker);
    }
    // Checked last of the overrides, so cancellation also replaces the reason of a surviving
    // worker.
    if (cancelled()) {
        outcome.ok = false;
        outcome.reason = "qemu_console_cancelled";
    }
    if (outcome.ok) {
        try {
            // Time has passed since the last grant, so a success has to hold again after the
            // teardown. A clock equal to the deadline is already too late.
            if (access.nowMs() >= run.workerDeadline || !access.sessionIsTheUnlockedConsole(run.sessionId) ||
                !access.identityHolds(run.leaseKey, run.proof.machineUuid)) {
                outcome.ok = false;
                outcome.reason = "qemu_console_identity_changed";
            }
        } catch (...) {
            outcome.ok = false;
            outcome.reason = "qemu_console_unavailable";
        }
    }
    return end;
}

}  // namespace host
