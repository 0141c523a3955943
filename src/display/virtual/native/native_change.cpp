#include "display/virtual/native/native_change.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "display/virtual/native/native_display_service.h"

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

namespace {

std::string resizeReplyText(std::string_view replyType, const std::string& type, const std::string& request,
                            const NativeChangeOutcome& outcome, const std::string& reason) {
    return "{\"type\":\"" + std::string(replyType) + "\",\"phase\":" + jsonQuote(type) + "," + request +
           ",\"accepted\":" + boolText(outcome.accepted) +
           ",\"driverChangeAttempted\":" + boolText(outcome.driverChangeAttempted) +
           ",\"pending\":" + boolText(outcome.pending) + ",\"recoveryRequired\":" + boolText(outcome.recoveryRequired) +
           ",\"snapshot\":" + (outcome.snapshot.empty() ? std::string("null") : outcome.snapshot) +
           ",\"reason\":" + jsonQuote(reason) + "}";
}

// What tells the viewport and the tracks families apart; the steps are the same.
template <typename Request>
struct ResizeFamily {
    std::string_view prefix;       // of the five request types
    std::string_view claimPrefix;  // of the types the family claims
    std::size_t unchangedMembers;
    Request (*parse)(const Json&);
    std::string (*reply)(const std::string&, const NativeResizeAuthorizationFor<Request>&, const NativeChangeOutcome&,
                         const std::string&);
    std::optional<Request> (NativeDisplayService::*prepared)() const;
    NativeChangeOutcome (NativeDisplayService::*prepare)(const Request&, const std::string&, std::int64_t,
                                                         const std::string&, const std::optional<NativeRecoveryScope>&);
    NativeChangeOutcome (NativeDisplayService::*unchanged)(const Request&, const std::string&, std::int64_t,
                                                           const std::string&, const std::optional<NativeRecoveryScope>&);
};

template <typename Request>
NativeChangeDispatch answerWorkerNativeResize(const ResizeFamily<Request>& family, const Json& message,
                                              const NativeResizeAuthorizationFor<Request>& authorization,
                                              NativeDisplayService* service) {
    const std::string type = textMember(message, "type");
    const std::string_view step = std::string_view(type).substr(std::min(type.size(), family.prefix.size()));
    const bool known = type.rfind(family.prefix, 0) == 0;
    const bool prepare = known && step == "prepare";
    const bool rollback = known && step == "rollback";
    const bool commit = known && step == "commit";
    const bool restored = known && step == "restored";
    const bool unchanged = known && step == "unchanged";
    if (!prepare && !rollback && !commit && !restored && !unchanged) return {type.rfind(family.claimPrefix, 0) == 0, {}};
    if (!authorization.request) return {true, {}};
    const auto refuse = [&](const char* reason) {
        return NativeChangeDispatch{true, family.reply(type, authorization, NativeChangeOutcome{}, reason)};
    };
    try {
        const Request request = family.parse(message);
        if (unchanged && std::get<JsonObject>(message).size() != family.unchangedMembers)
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
            outcome = (service->*family.prepare)(request, leaseKey, authorization.deadline,
                                                 textMember(message, "baseline"), authorization.scope);
        } else if (unchanged) {
            outcome = (service->*family.unchanged)(request, leaseKey, authorization.deadline,
                                                   textMember(message, "baseline"), authorization.scope);
        } else {
            std::lock_guard<std::mutex> guard(service->mutex());
            const bool matched = (service->*family.prepared)() == request;
            if (!matched)
                outcome = service->changeReplyLocked(false, false);
            else if (rollback)
                outcome = service->rollbackPreparedResizeLocked();
            else
                outcome = service->commitResizeLocked(leaseKey, restored, true, authorization.scope);
        }
        return {true, family.reply(type, authorization, outcome, outcome.accepted ? "" : "native_change_rejected")};
    } catch (...) {
        return refuse("invalid_native_change");
    }
}

const ResizeFamily<StreamResize> kViewportFamily{
    "worker.native.resize.", "worker.native.", 12, parseStreamResize, nativeViewportResizeReplyText,
    &NativeDisplayService::preparedViewportResizeLocked, &NativeDisplayService::prepareNativeViewportResize,
    &NativeDisplayService::acceptUnchangedResize};

const ResizeFamily<NativeTrackResize> kTracksFamily{
    "worker.native.tracks.resize.", "worker.native.tracks.", 10, parseNativeTrackResize, nativeTracksResizeReplyText,
    &NativeDisplayService::preparedTracksResizeLocked, &NativeDisplayService::prepareNativeTracksResize,
    &NativeDisplayService::acceptUnchangedResize};

}  // namespace

std::string nativeViewportResizeReplyText(const std::string& type, const NativeResizeAuthorization& authorization,
                                          const NativeChangeOutcome& outcome, const std::string& reason) {
    return resizeReplyText("worker.native.resize.reply", type,
                           streamResizeFields(authorization.request.value_or(StreamResize{})), outcome, reason);
}

std::string nativeTracksResizeReplyText(const std::string& type, const NativeTracksResizeAuthorization& authorization,
                                        const NativeChangeOutcome& outcome, const std::string& reason) {
    // Only called with an authorized request, whose fields always have their tracks.
    return resizeReplyText("worker.native.tracks.resize.reply", type,
                           nativeTrackResizeFields(authorization.request.value_or(NativeTrackResize{})), outcome, reason);
}

NativeChangeDispatch answerWorkerNativeViewportResize(const Json& message, const NativeResizeAuthorization& authorization,
                                                      NativeDisplayService* service) {
    return answerWorkerNativeResize(kViewportFamily, message, authorization, service);
}

NativeChangeDispatch answerWorkerNativeTracksResize(const Json& message,
                                                    const NativeTracksResizeAuthorization& authorization,
                                                    NativeDisplayService* service) {
    return answerWorkerNativeResize(kTracksFamily, message, authorization, service);
}

}  // namespace host
