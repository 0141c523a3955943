#include "accounts/qemu/qemu_console_lease.h"

#include <array>
#include <stdexcept>

#include "display/virtual/native/native_display_state.h"
#include "foundation/text/text.h"

namespace host {
namespace {

std::size_t memberCount(const Json& message) {
    return message.isObject() ? std::get<JsonObject>(message).size() : 0;
}

bool isCancelled(const QemuConsoleHandOffRecord& record) {
    return record.cancelled != nullptr && record.cancelled->load();
}

void setCancelled(QemuConsoleHandOffRecord& record) {
    if (record.cancelled != nullptr) record.cancelled->store(true);
}

void endLease(QemuConsoleHandOffRecord& record, const char* reason) {
    record.leaseActive = false;
    setCancelled(record);
    record.outcome.ok = false;
    record.outcome.reason = reason;
}

}  // namespace

QemuConsoleMessage classifyQemuConsoleMessage(const Json& message) {
    (void)readDisplayOperationCorrelation(message);
    if (jsonString(&jsonMember(&message, "protocol")) != kQemuConsoleProtocol) return QemuConsoleMessage::Ignored;
    const std::string type = jsonString(&jsonMember(&message, "type"));
    if (type == "host.qemu-console.cancel" || type == "host.qemu-console.status") {
        if (memberCount(message) != 4) return QemuConsoleMessage::Ignored;
        return type == "host.qemu-console.cancel" ? QemuConsoleMessage::Cancel : QemuConsoleMessage::Status;
    }
    if (type == "host.qemu-console.renew") return QemuConsoleMessage::Renew;
    return QemuConsoleMessage::Prepare;
}

NativeConsoleModelProof parseQemuConsoleRequest(const Json& message, bool fromService) {
    const char* type = fromService ? "worker.qemu-console.prepare" : "host.qemu-console.prepare";
    if (memberCount(message) != (fromService ? 8u : 6u) ||
        jsonString(&jsonMember(&message, "protocol")) != kQemuConsoleProtocol ||
        jsonString(&jsonMember(&message, "type")) != type)
        throw std::runtime_error("Invalid QEMU console request");
    (void)readDisplayOperationCorrelation(message);
    const Json& uuid = jsonMember(&message, "machineUuid");
    const Json& model = jsonMember(&message, "model");
    const std::optional<std::string> normalised =
        uuid.isString() ? normalizeGuidText(jsonString(&uuid)) : std::optional<std::string>();
    if (!normalised || !model.isString() || jsonString(&model) != "std")
        throw std::runtime_error("Invalid QEMU console proof");
    return NativeConsoleModelProof{*normalised, "std"};
}

bool qemuConsoleStateHolds(const Json& state, std::uint32_t servicePid, const std::string& leaseKey,
                           const std::function<std::string(const Json&)>& signature) {
    const Json& pid = jsonMember(&state, "servicePid");
    const double statePid = pid.isNumber() ? std::get<double>(pid) : 0.0;
    const Json& pending = jsonMember(&state, "configurationPending");
    if (statePid != static_cast<double>(servicePid) || (pending.isBool() && std::get<bool>(pending))) return false;
    return (signature ? signature(state) : nativeDisplayStateSignature(state)) == leaseKey;
}

bool sameMachineUuid(const std::string& a, const std::string& b) {
    const std::optional<std::string> x = normalizeGuidText(a);
    const std::optional<std::string> y = normalizeGuidText(b);
    return x.has_value() == y.has_value() && (!x || *x == *y);
}

std::uint32_t parseQemuConsoleRenewal(const Json& message) {
    const Json& sequence = jsonMember(&message, "sequence");
    if (memberCount(message) != 5 || jsonString(&jsonMember(&message, "type")) != "host.qemu-console.renew" ||
        jsonString(&jsonMember(&message, "protocol")) != kQemuConsoleProtocol || !sequence.isNumber() ||
        !isWholeNumberInRange(std::get<double>(sequence), 1, 4294967295.0))
        throw std::runtime_error("Invalid QEMU console renewal");
    (void)readDisplayOperationCorrelation(message);
    return static_cast<std::uint32_t>(std::get<double>(sequence));
}

std::string knownQemuConsoleReason(std::string_view reason) {
    static constexpr std::array<std::string_view, 11> kKnown = {
        "qemu_console_active",           "qemu_console_restored",         "qemu_console_inactive",
        "qemu_console_state_missing",    "qemu_console_state_invalid",    "qemu_console_identity_changed",
        "qemu_console_foreign_changed",  "qemu_console_unavailable",      "qemu_console_cancelled",
        "qemu_console_busy",             "qemu_console_timeout"};
    for (const std::string_view known : kKnown)
        if (reason == known) return std::string(reason);
    return "qemu_console_unavailable";
}

std::string qemuConsoleResultJson(const DisplayOperationCorrelation& correlation, bool ok, bool attempted,
                                  bool workerQuiescent, std::string_view reason, std::string_view type) {
    const auto flag = [](bool b) { return b ? "true" : "false"; };
    return "{\"type\":" + jsonQuote(type) + ",\"protocol\":\"" + kQemuConsoleProtocol +
           "\",\"operationId\":" + jsonQuote(correlation.operationId) + ",\"nonce\":" + jsonQuote(correlation.nonce) +
           ",\"ok\":" + flag(ok) + ",\"attempted\":" + flag(attempted) + ",\"workerQuiescent\":" +
           flag(workerQuiescent) + ",\"reason\":" + jsonQuote(knownQemuConsoleReason(reason)) + "}";
}

std::string qemuConsoleHeldJson(const DisplayOperationCorrelation& correlation, std::uint32_t sequence) {
    return "{\"type\":\"host.qemu-console.held\",\"protocol\":\"" + std::string(kQemuConsoleProtocol) +
           "\",\"operationId\":" + jsonQuote(correlation.operationId) + ",\"nonce\":" + jsonQuote(correlation.nonce) +
           ",\"sequence\":" + std::to_string(sequence) + ",\"leaseMs\":" + std::to_string(kQemuConsoleLeaseMs) + "}";
}

QemuConsoleOutcome storeQemuConsoleResult(QemuConsoleHandOffRecord& record, QemuConsoleOutcome outcome,
                                          std::int64_t nowMs) {
    if (isCancelled(record)) {
        outcome.ok = false;
        outcome.reason = "qemu_console_cancelled";
    } else if (nowMs >= record.workerDeadline) {
        outcome.ok = false;
        outcome.reason = "qemu_console_timeout";
    }
    record.outcome = outcome;
    record.completed = true;
    if (outcome.ok && outcome.workerQuiescent) {
        record.leaseActive = true;
        record.leaseGranted = true;
        record.lastSequence = 0;
        record.leaseDeadline = nowMs + kQemuConsoleLeaseMs;
    }
    record.consoleTaken = record.leaseActive || !record.outcome.workerQuiescent;
    return record.outcome;
}

std::optional<QemuConsoleOutcome> reportedQemuConsoleResult(const QemuConsoleHandOffRecord& record) {
    if (!record.completed) return std::nullopt;
    QemuConsoleOutcome reported = record.outcome;
    reported.ok = reported.ok && reported.workerQuiescent && !isCancelled(record) && record.leaseActive;
    return reported;
}

QemuConsoleRenewal renewQemuConsoleLease(QemuConsoleHandOffRecord& record, std::uint32_t sequence, bool identityOk,
                                         std::int64_t nowMs) {
    QemuConsoleRenewal renewal;
    if (!record.completed) return renewal;
    if (record.leaseActive && nowMs >= record.leaseDeadline) {
        endLease(record, "qemu_console_timeout");
        renewal.leaseEnded = true;
    }
    if (record.leaseActive && !identityOk) {
        endLease(record, "qemu_console_identity_changed");
        renewal.leaseEnded = true;
    }
    if (renewal.leaseEnded)
        record.consoleTaken = !record.outcome.workerQuiescent || (record.leaseGranted && !record.released);
    if (record.leaseActive) {
        if (!isCancelled(record) && nowMs < record.leaseDeadline && record.lastSequence != 0xFFFFFFFFu &&
            sequence == record.lastSequence + 1) {
            record.lastSequence = sequence;
            record.leaseDeadline = nowMs + kQemuConsoleLeaseMs;
            renewal.held = sequence;
        }
        return renewal;
    }
    QemuConsoleOutcome result = record.outcome;
    result.ok = false;
    renewal.result = result;
    return renewal;
}

QemuConsoleOutcome cancelQemuConsole(QemuConsoleHandOffRecord& record) {
    setCancelled(record);
    record.leaseActive = false;
    record.outcome.ok = false;
    record.outcome.reason = "qemu_console_cancelled";
    const bool quiescent = record.completed && record.outcome.workerQuiescent;
    if (quiescent && (!record.leaseGranted || record.released)) record.consoleTaken = false;
    return QemuConsoleOutcome{false, record.outcome.attempted, quiescent, record.outcome.reason};
}

QemuConsolePoll pollQemuConsoleLease(QemuConsoleHandOffRecord& record, std::int64_t nowMs,
                                     const std::function<bool()>& workerEnded) {
    QemuConsolePoll poll;
    if (record.leaseActive && nowMs >= record.leaseDeadline) {
        endLease(record, "qemu_console_timeout");
        poll.changed = true;
    }
    if (!record.completed) return poll;
    if (!record.outcome.workerQuiescent && workerEnded && workerEnded()) {
        record.outcome.workerQuiescent = true;
        poll.changed = true;
    }
    poll.needsSettling =
        !record.leaseActive && record.outcome.workerQuiescent && record.leaseGranted && !record.released;
    record.consoleTaken = record.leaseActive || !record.outcome.workerQuiescent || poll.needsSettling;
    poll.quiescent = record.outcome.workerQuiescent;
    return poll;
}

void markQemuConsoleReleased(QemuConsoleHandOffRecord& record) {
    record.released = true;
    record.consoleTaken = false;
}

}  // namespace host
