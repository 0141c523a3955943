// The restore of a stream profile whose console session expired, step by step
// (native-stream-expired-console.json): a fixed plan of digests (which profile and launch, the
// context found, the topology it starts from and the one it must reach, the ledger) and, per
// revision, the phase, the revision number, the digest of the revision before and the processes
// that execute it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "display/journals/journal_file_access.h"
#include "display/journals/process_identity_record.h"

namespace host {

struct Json;

inline constexpr std::uint64_t kNativeExpiredConsoleCap = 4096;
inline constexpr std::uint32_t kExpiredConsoleMaxRevision = 32;

struct NativeStreamExpiredConsoleExecutor {
    NativeStreamProcessIdentity service;
    NativeStreamProcessIdentity worker;
    bool valid() const;
    friend bool operator==(const NativeStreamExpiredConsoleExecutor&, const NativeStreamExpiredConsoleExecutor&) = default;
};

struct NativeStreamExpiredConsoleRecord {
    std::string operation;
    std::string profileSha256;
    std::string launchSha256;
    std::string contextSha256;
    std::string planSha256;
    std::string beforeSha256;
    std::string restoredSha256;
    std::string ledgerSha256;
    std::string phase = "prepared";  // "prepared" or "completed"
    std::string previousSha256;
    std::uint32_t revision = 1;
    NativeStreamExpiredConsoleExecutor executor;

    // The same plan: the eight digests from operation to ledgerSha256.
    bool operator==(const NativeStreamExpiredConsoleRecord& other) const;
};

// Throws "native_stream_journal_invalid".
std::string nativeStreamExpiredConsoleJson(const NativeStreamExpiredConsoleRecord& record);
NativeStreamExpiredConsoleRecord parseNativeStreamExpiredConsole(std::string_view text);
// The record embedded in a larger message; no text comparison.
NativeStreamExpiredConsoleRecord parseNativeStreamExpiredConsoleObject(const Json& value);

std::string expiredConsoleExecutorJson(const NativeStreamExpiredConsoleExecutor& executor);
NativeStreamExpiredConsoleExecutor parseExpiredConsoleExecutor(const Json& value);
std::string expiredProcessIdentityJson(const NativeStreamProcessIdentity& identity);
NativeStreamProcessIdentity parseExpiredProcessIdentity(const Json& value);

// "prepared" or "completed" for the recovery inventory; the parser's exception propagates.
std::string expiredConsoleInventoryPhase(std::string_view text);

NativeRuntimeJournalAccess nativeStreamExpiredConsoleFileAccess(const std::u16string& path, JournalTrust trusted,
                                                                JournalFileSystem files);
NativeRuntimeJournalAccess nativeStreamExpiredConsoleFileAccess(const std::u16string& path, JournalTrust trusted);
// An archived revision in folder, named by the digest of its text.
NativeRuntimeJournalAccess nativeStreamExpiredConsoleHistoryAccess(const std::u16string& folder, std::string_view sha256,
                                                                   JournalTrust trusted, JournalFileSystem files);
NativeRuntimeJournalAccess nativeStreamExpiredConsoleHistoryAccess(const std::u16string& folder, std::string_view sha256,
                                                                   JournalTrust trusted);

struct RecoveryFileSystem;

// Moves a completed record that the retired profile's retirement names into the archive folder
// "native-stream-expired-history" and removes the live file. True when no live record remains;
// never throws.
bool archiveCompletedExpiredConsole(const std::u16string& privateFolder, const JournalTrust& trusted,
                                    const JournalFileSystem& files, const RecoveryFileSystem& recovery);
bool archiveCompletedExpiredConsole(const std::u16string& privateFolder, const JournalTrust& trusted);

}  // namespace host
