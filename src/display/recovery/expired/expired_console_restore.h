// The worker's restore of a console whose stream profile outlived its session: stage by stage
// (prepare or handoff, validate, apply, complete), each under a fresh proof from the service,
// with every revision of its record journalled in native-stream-expired-console.json and each
// superseded revision kept write-once in the history folder, at most 32 revisions in all.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/recovery/expired/expired_console_verification.h"
#include "display/recovery/expired/expired_messages.h"

namespace host {

struct NativeStreamExpiredConsoleRestoreResult {
    bool ok = false;
    bool prepared = false;        // the operation's record was written
    bool applyAttempted = false;  // the apply call was made
    bool restored = false;        // the console was seen restored
    bool completed = false;
    bool failed = true;
    std::uint32_t win32Error = 0;  // the last validate or apply status
    std::string reason = "native_stream_expired_console_unverified";
    std::optional<NativeStreamExpiredConsoleRecord> record;
};

// Never throws: a failed step ends it with that step's reason, an exception as unverified.
NativeStreamExpiredConsoleRestoreResult restoreExpiredConsole(NativeStreamExpiredConsoleTransactionAccess& access,
                                                              const std::string& operation,
                                                              const NativeStreamExpiredConsoleExecutor& executor);

// The chain from record back to revision 1 through the history is intact. Never throws.
bool verifyExpiredConsoleHistory(const NativeStreamExpiredConsoleTransactionAccess& access,
                                 const NativeStreamExpiredConsoleRecord& record);
// Archives current and makes successor its next revision (not written to the live file).
// Never throws.
bool advanceExpiredConsoleRecord(const NativeStreamExpiredConsoleTransactionAccess& access,
                                 const NativeStreamExpiredConsoleRecord& current,
                                 NativeStreamExpiredConsoleRecord& successor);

// The reply answers the request: same nonce, the digest of the request's record and a proof of
// its operation, profile and launch. Never throws.
bool expiredAuthorityReplyMatches(const NativeStreamExpiredProofMessage& reply,
                                  const NativeStreamExpiredAuthorityMessage& request);

// What the worker's exchange of one authority request reaches.
struct ExpiredAuthorityExchange {
    NativeStreamExpiredConsoleExecutor executor;   // this run's
    std::function<bool()> mayOperate;              // the worker may still operate the native display
    std::function<bool()> serviceRunning;          // a zero-time wait on the retained handle times out
    std::function<std::string()> randomHex;        // 32 random lowercase hex digits
    std::function<bool(const std::string& text)> send;
    // One text frame of at most 32768 bytes within the time-out and the run's deadline.
    std::function<std::optional<std::string>(std::int64_t timeoutMs)> receive;
};
inline constexpr std::int64_t kExpiredProofReplyTimeoutMs = 3000;

// Asks the service once; a reply that is no proof message throws (the restore then ends as
// unverified), a proof of another request gives none.
std::optional<NativeStreamExpiredConsoleAuthorityProof> requestExpiredConsoleProof(
    const ExpiredAuthorityExchange& exchange, const NativeStreamExpiredConsoleAuthorityRequest& request);

}  // namespace host
