// The four messages of an expired-console restore between the service and its worker: the
// restore request, the worker's authority request before each stage, the service's proof and
// the worker's result. The authority and proof messages are taken only in their canonical
// form; the result is judged by the service member by member.
#pragma once

#include <optional>
#include <string>

#include "display/recovery/expired/expired_authority_proof.h"
#include "display/recovery/expired/expired_console_record.h"

namespace host {

struct Json;
struct NativeStreamProfileRecord;

// {"type":"worker.profile.expired.restore",...} for the profile and the restore's operation.
std::string expiredRestoreRequestText(const NativeStreamProfileRecord& profile, const std::string& operation);

struct NativeStreamExpiredAuthorityMessage {
    std::string nonce;
    NativeStreamExpiredConsoleRecord record;
    NativeStreamExpiredConsoleStage stage = NativeStreamExpiredConsoleStage::prepare;
};
// Throw "native_stream_journal_invalid" ("native_stream_expired_rpc_invalid" for an unknown stage).
std::string expiredAuthorityRequestJson(const NativeStreamExpiredAuthorityMessage& message);
NativeStreamExpiredAuthorityMessage parseExpiredAuthorityRequest(const std::string& text);

struct NativeStreamExpiredProofMessage {
    std::string nonce;
    std::string recordSha256;
    NativeStreamExpiredConsoleAuthorityProof proof;
};
std::string expiredProofMessageJson(const NativeStreamExpiredProofMessage& message);
NativeStreamExpiredProofMessage parseExpiredProofMessage(const std::string& text);

// The result's wire reason for an internal reason; anything unknown is "restore_rejected".
std::string expiredRestoreResultReason(const std::string& internalReason);

// {"type":"worker.profile.expired.result",...}: "succeeded" when ok, else the internal reason's
// wire name; markerSha256 is written as given.
std::string expiredRestoreResultText(const std::string& stream, const std::string& operation, bool ok,
                                     const std::string& markerSha256, const std::string& internalReason);

// What a frame of the worker that is no authority request tells the service: the run's outcome
// once it failed, and the digest of the completed record once it succeeded (checked against
// the live record by the caller). Throws "native_stream_journal_invalid" for an object of
// another shape.
struct ExpiredRestoreVerdict {
    std::optional<std::string> outcome;  // set only for a failed result
    std::string markerSha256;            // set only for a successful result of this restore
};
ExpiredRestoreVerdict judgeExpiredRestoreFrame(const Json& frame, const std::string& stream, const std::string& operation);

}  // namespace host
