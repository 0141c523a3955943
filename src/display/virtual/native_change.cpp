#include "display/virtual/native_change.h"

#include <mutex>
#include <stdexcept>

#include "display/virtual/native_display_service.h"

namespace host {

namespace {

constexpr std::string_view kCountPrefix = "worker.native.count.";

const char* boolText(bool value) { return value ? "true" : "false"; }

std::string textMember(const Json& message, std::string_view key) {
    const Json& value = jsonMember(&message, key);
    return value.isString() ? std::get<std::string>(value) : std::string();
}

bool leaseKeyFits(const std::string& key) { return !key.empty() && key.size() <= kNativeLeaseKeyLimit; }

}  // namespace

std::string nativeCountReplyText(const std::string& type, const NativeCountAuthorization& authorization,
                                 const NativeChangeOutcome& outcome, const std::string& reason) {
    return "{\"type\":\"worker.native.count.reply\",\"phase\":" + jsonQuote(type) + "," +
           nativeCountRequestText({authorization.operationId, authorization.nonce, authorization.count}) +
           ",\"accepted\":" + boolText(outcome.accepted) +
           ",\"driverChangeAttempted\":" + boolText(outcome.driverChangeAttempted) +
           ",\"pending\":" + boolText(outcome.pending) + ",\"recoveryRequired\":" + boolText(outcome.recoveryRequired) +
           ",\"snapshot\":" + (outcome.snapshot.empty() ? std::string("null") : outcome.snapshot) +
           ",\"reason\":" + jsonQuote(reason) + "}";
}

NativeChangeDispatch answerWorkerNativeCount(const Json& message, const NativeCountAuthorization& authorization,
                                             NativeDisplayService* service) {
    const std::string type = textMember(message, "type");
    const bool prepare = type == "worker.native.count.prepare";
    const bool rollback = type == "worker.native.count.rollback";
    const bool commit = type == "worker.native.count.commit";
    const bool restored = type == "worker.native.count.restored";
    if (!prepare && !rollback && !commit && !restored) return {type.rfind(kCountPrefix, 0) == 0, {}};
    const auto refuse = [&](const char* reason) {
        return NativeChangeDispatch{true, nativeCountReplyText(type, authorization, NativeChangeOutcome{}, reason)};
    };
    try {
        const NativeCountRequest request = parseNativeCountRequest(message);
        const bool inTime = authorization.clock && authorization.clock() < authorization.deadline;
        if (!(request == NativeCountRequest{authorization.operationId, authorization.nonce, authorization.count}) ||
            !service || !authorization.authorized ||
            ((prepare || commit) && (!authorization.notCancelled || !inTime)) ||
            (!rollback && (!authorization.consoleActive || !authorization.unlocked || !authorization.scope)))
            return refuse("native_change_not_authorized");
        const std::string leaseKey = textMember(message, "leaseKey");
        if (!rollback && !leaseKeyFits(leaseKey)) return refuse("invalid_native_change");
        NativeChangeOutcome outcome;
        if (prepare) {
            outcome = service->prepareNativeCountChange(request, leaseKey, authorization.deadline,
                                                        textMember(message, "baseline"), authorization.scope);
        } else if (rollback) {
            outcome = service->rollbackNativeCountChange(request);
        } else {
            const Json& verified = jsonMember(&message, "windowsVerified");
            if (!verified.isBool() || !std::get<bool>(verified)) return refuse("native_windows_verification_required");
            outcome = service->commitNativeCountChange(request, leaseKey, restored, true, authorization.scope);
        }
        return {true, nativeCountReplyText(type, authorization, outcome,
                                           outcome.accepted ? "" : "native_change_rejected")};
    } catch (...) {
        return refuse("invalid_native_change");
    }
}

std::string nativeViewportResizeReplyText(const std::string& type, const NativeResizeAuthorization& authorization,
                                          const NativeChangeOutcome& outcome, const std::string& reason) {
    return "{\"type\":\"worker.native.resize.reply\",\"phase\":" + jsonQuote(type) + "," +
           streamResizeFields(authorization.request.value_or(StreamResize{})) + ",\"accepted\":" +
           boolText(outcome.accepted) + ",\"driverChangeAttempted\":" + boolText(outcome.driverChangeAttempted) +
           ",\"pending\":" + boolText(outcome.pending) + ",\"recoveryRequired\":" + boolText(outcome.recoveryRequired) +
           ",\"snapshot\":" + (outcome.snapshot.empty() ? std::string("null") : outcome.snapshot) +
           ",\"reason\":" + jsonQuote(reason) + "}";
}

NativeChangeDispatch answerWorkerNativeViewportResize(const Json& message, const NativeResizeAuthorization& authorization,
                                                      NativeDisplayService* service) {
    const std::string type = textMember(message, "type");
    const bool prepare = type == "worker.native.resize.prepare";
    const bool rollback = type == "worker.native.resize.rollback";
    const bool commit = type == "worker.native.resize.commit";
    const bool restored = type == "worker.native.resize.restored";
    const bool unchanged = type == "worker.native.resize.unchanged";
    if (!prepare && !rollback && !commit && !restored && !unchanged)
        return {type.rfind("worker.native.", 0) == 0, {}};
    if (!authorization.request) return {true, {}};
    const auto refuse = [&](const char* reason) {
        return NativeChangeDispatch{true,
                                    nativeViewportResizeReplyText(type, authorization, NativeChangeOutcome{}, reason)};
    };
    try {
        const StreamResize request = parseStreamResize(message);
        if (unchanged && std::get<JsonObject>(message).size() != 12)
            throw std::runtime_error("native_stream_journal_invalid");
        const bool inTime = authorization.clock && authorization.clock() < authorization.deadline;
        if (!(request == *authorization.request) || !service || !authorization.nativeEnabled || authorization.stopping ||
            (!rollback && (!inTime || !authorization.consoleActive || !authorization.unlocked || !authorization.scope)))
            return refuse("native_change_not_authorized");
        const Json& keyMember = jsonMember(&message, "leaseKey");
        const std::string leaseKey = keyMember.isString() ? std::get<std::string>(keyMember) : std::string();
        if (!rollback && !leaseKeyFits(leaseKey)) return refuse("invalid_native_change");
        const Json& verified = jsonMember(&message, "windowsVerified");
        if ((commit || restored || unchanged) && !(verified.isBool() && std::get<bool>(verified)))
            return refuse("native_windows_verification_required");
        NativeChangeOutcome outcome;
        if (prepare) {
            outcome = service->prepareNativeViewportResize(request, leaseKey, authorization.deadline,
                                                           textMember(message, "baseline"), authorization.scope);
        } else if (unchanged) {
            outcome = service->acceptUnchangedResize(request, leaseKey, authorization.deadline,
                                                     textMember(message, "baseline"), authorization.scope);
        } else {
            std::lock_guard<std::mutex> guard(service->mutex());
            const bool matched = service->preparedViewportResizeLocked() == request;
            if (!matched)
                outcome = service->changeReplyLocked(false, false);
            else if (rollback)
                outcome = service->rollbackPreparedResizeLocked();
            else
                outcome = service->commitResizeLocked(leaseKey, restored, true, authorization.scope);
        }
        return {true, nativeViewportResizeReplyText(type, authorization, outcome,
                                                    outcome.accepted ? "" : "native_change_rejected")};
    } catch (...) {
        return refuse("invalid_native_change");
    }
}

}  // namespace host
