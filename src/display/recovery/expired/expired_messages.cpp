#include "display/recovery/expired/expired_messages.h"

#include <utility>

#include "display/journals/journal_values.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "foundation/text/json.h"
#include "foundation/text/text.h"

namespace host {
namespace {

constexpr std::size_t kMessageCap = 32768;

std::string textMember(const Json& object, const char* key) {
    const Json& value = jsonMember(&object, key);
    requireJournalValid(value.isString());
    return std::get<std::string>(value);
}

Json parseBounded(const std::string& text) {
    requireJournalValid(!text.empty() && text.size() <= kMessageCap);
    return parseControlJson(text);
}

}  // namespace

std::string expiredRestoreRequestText(const NativeStreamProfileRecord& profile, const std::string& operation) {
    requireJournalValid(isSha256Hex(operation));
    return "{\"type\":\"worker.profile.expired.restore\",\"sessionId\":" + jsonQuote(profile.stream) +
           ",\"profileOperation\":" + jsonQuote(profile.operation) +
           ",\"deviceInstanceId\":" + jsonQuote(profile.deviceInstanceId) +
           ",\"journalSha256\":" + jsonQuote(sha256Hex(nativeStreamProfileJson(profile))) +
           ",\"operation\":" + jsonQuote(operation) + "}";
}

std::string expiredAuthorityRequestJson(const NativeStreamExpiredAuthorityMessage& m) {
    requireJournalValid(isSha256Hex(m.nonce));
    const std::string stage = expiredAuthorityStageName(m.stage);
    const std::string text = "{\"type\":\"worker.profile.expired.authority\",\"nonce\":" + jsonQuote(m.nonce) +
                             ",\"record\":" + nativeStreamExpiredConsoleJson(m.record) + ",\"stage\":" + jsonQuote(stage) + "}";
    requireJournalValid(text.size() <= kMessageCap);
    return text;
}

NativeStreamExpiredAuthorityMessage parseExpiredAuthorityRequest(const std::string& text) {
    const Json value = parseBounded(text);
    requireJournalValid(value.isObject() && std::get<JsonObject>(value).size() == 4);
    requireJournalValid(textMember(value, "type") == "worker.profile.expired.authority");
    NativeStreamExpiredAuthorityMessage m;
    m.nonce = textMember(value, "nonce");
    m.record = parseNativeStreamExpiredConsoleObject(jsonMember(&value, "record"));
    m.stage = parseExpiredAuthorityStage(jsonMember(&value, "stage"));
    requireJournalValid(expiredAuthorityRequestJson(m) == text);
    return m;
}

std::string expiredProofMessageJson(const NativeStreamExpiredProofMessage& m) {
    requireJournalValid(isSha256Hex(m.nonce) && isSha256Hex(m.recordSha256));
    const std::string text = "{\"type\":\"worker.profile.expired.proof\",\"nonce\":" + jsonQuote(m.nonce) +
                             ",\"recordSha256\":" + jsonQuote(m.recordSha256) +
                             ",\"proof\":" + expiredAuthorityProofJson(m.proof) + "}";
    requireJournalValid(text.size() <= kMessageCap);
    return text;
}

NativeStreamExpiredProofMessage parseExpiredProofMessage(const std::string& text) {
    const Json value = parseBounded(text);
    requireJournalValid(value.isObject() && std::get<JsonObject>(value).size() == 4);
    requireJournalValid(textMember(value, "type") == "worker.profile.expired.proof");
    NativeStreamExpiredProofMessage m;
    m.nonce = textMember(value, "nonce");
    m.recordSha256 = textMember(value, "recordSha256");
    m.proof = parseExpiredAuthorityProof(jsonMember(&value, "proof"));
    requireJournalValid(expiredProofMessageJson(m) == text);
    return m;
}

std::string expiredRestoreResultReason(const std::string& internalReason) {
    static const std::pair<const char*, const char*> kTable[] = {
        {"native_stream_expired_console_authority_lost", "restore_authority_lost"},
        {"native_stream_expired_console_completed_topology_changed", "restore_topology_changed"},
        {"native_stream_expired_console_history_unacknowledged", "restore_history"},
        {"native_stream_expired_console_prepare_unacknowledged", "restore_prepare"},
        {"native_stream_expired_console_prepare_unverified", "restore_prepare"},
        {"native_stream_expired_console_validate_failed", "restore_validate"},
        {"native_stream_expired_console_apply_failed", "restore_apply"},
        {"native_stream_expired_console_not_restored", "restore_not_restored"},
        {"native_stream_expired_console_complete_unacknowledged", "restore_complete"},
        {"native_stream_expired_console_complete_unverified", "restore_complete"},
        {"native_stream_expired_console_unverified", "restore_unverified"},
    };
    for (const auto& [internal, wire] : kTable) {
        if (internalReason == internal) return wire;
    }
    return "restore_rejected";
}

std::string expiredRestoreResultText(const std::string& stream, const std::string& operation, bool ok,
                                     const std::string& markerSha256, const std::string& internalReason) {
    return "{\"type\":\"worker.profile.expired.result\",\"sessionId\":" + jsonQuote(stream) +
           ",\"operation\":" + jsonQuote(operation) + ",\"ok\":" + (ok ? "true" : "false") +
           ",\"markerSha256\":" + jsonQuote(markerSha256) +
           ",\"reason\":" + jsonQuote(ok ? std::string("succeeded") : expiredRestoreResultReason(internalReason)) + "}";
}

ExpiredRestoreVerdict judgeExpiredRestoreFrame(const Json& frame, const std::string& stream, const std::string& operation) {
    requireJournalValid(frame.isObject());
    const JsonObject& members = std::get<JsonObject>(frame);
    const bool withReason = members.count("reason") != 0;
    requireJournalValid(members.size() == (withReason ? 6u : 5u));
    ExpiredRestoreVerdict verdict;
    const Json& type = jsonMember(&frame, "type");
    if (!type.isString() || std::get<std::string>(type) != "worker.profile.expired.result") return verdict;
    const Json& ok = jsonMember(&frame, "ok");
    if (ok.isBool() && !std::get<bool>(ok)) {
        // Only a restore failure's own name may stand for a failed result: "succeeded" or "none"
        // from a failed worker must not be recorded as a success.
        const Json& reason = jsonMember(&frame, "reason");
        const std::string text = reason.isString() ? std::get<std::string>(reason) : std::string();
        static const char* const kRestoreOutcomes[] = {"restore_rejected",       "restore_authority_lost",
                                                       "restore_topology_changed", "restore_history",
                                                       "restore_prepare",        "restore_validate",
                                                       "restore_apply",          "restore_not_restored",
                                                       "restore_complete",       "restore_unverified"};
        bool known = false;
        for (const char* name : kRestoreOutcomes) known = known || text == name;
        verdict.outcome = known ? text : std::string("restore_rejected");
        return verdict;
    }
    const Json& marker = jsonMember(&frame, "markerSha256");
    if (ok.isBool() && std::get<bool>(ok) && jsonMember(&frame, "sessionId").isString() &&
        std::get<std::string>(jsonMember(&frame, "sessionId")) == stream && jsonMember(&frame, "operation").isString() &&
        std::get<std::string>(jsonMember(&frame, "operation")) == operation && marker.isString() &&
        isSha256Hex(std::get<std::string>(marker))) {
        verdict.markerSha256 = std::get<std::string>(marker);
    }
    return verdict;
}

}  // namespace host
