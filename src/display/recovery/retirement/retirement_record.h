// The retirement of a stream profile (native-stream-retirement.json): "prepared", then "retired"
// naming the prepared text by its digest. It pins the six journals it retires, whose copies are
// kept write-once in a history folder named by the retirement's operation before the live files
// are removed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "display/journals/journal_file_access.h"
#include "display/journals/process_identity_record.h"
#include "display/journals/recovery_scope.h"
#include "display/topology/console_profile/console_identity.h"

namespace host {

inline constexpr std::uint64_t kNativeRetirementCap = 16384;
inline constexpr std::size_t kRetiredJournalCount = 6;

struct NativeStreamRetirementRecord {
    std::string stream;
    std::string profileOperation;
    std::string deviceInstanceId;
    std::uint32_t session = 0;
    std::string operation;
    std::string phase = "prepared";  // "prepared" or "retired"
    std::string geometry;
    std::string previousSha256;
    std::string expiredConsoleSha256;
    NativeStreamProcessIdentity service;
    NativeStreamProcessIdentity worker;
    NativeRecoveryScope fresh;
    NativeConsoleBinding console;
    std::uint64_t replacement = 0;
    std::uint32_t generation = 0;
    // profile, launch, runtime, identity, reclaim, baseline; the last two empty for an absent file.
    std::array<std::string, kRetiredJournalCount> pins;
};

// Throws "native_stream_journal_invalid".
std::string nativeStreamRetirementJson(const NativeStreamRetirementRecord& record);
NativeStreamRetirementRecord parseNativeStreamRetirement(std::string_view text);

NativeRuntimeJournalAccess nativeStreamRetirementMarkerAccess(const std::u16string& path, JournalTrust trusted,
                                                              JournalFileSystem files);
NativeRuntimeJournalAccess nativeStreamRetirementMarkerAccess(const std::u16string& path, JournalTrust trusted);

// The file of journal index (0..6, the six journals then the marker) in the history folder of a
// retirement; throws "native_stream_journal_invalid" for a bad operation or index.
std::u16string retirementHistoryPath(const std::u16string& privateFolder, std::string_view operation, std::size_t index);
// The history cap of an index (the baseline's copy may be larger than its live file).
std::uint64_t retirementHistoryCap(std::size_t index);
std::u16string retiredJournalFileName(std::size_t index);

struct RecoveryFileSystem;

// The journal operations of a retirement in one private folder.
struct NativeStreamRetirementIo {
    NativeRuntimeJournalAccess marker;
    std::array<NativeRuntimeJournalAccess, kRetiredJournalCount> journals;
    // Throws "native_retirement_archive_unreadable"/"_untrusted" for a bad folder, or the read's errors.
    std::function<std::optional<std::string>(std::string_view operation, std::size_t index)> readHistory;
    // Creates the copy once; an existing copy, even an equal one, gives false. Never throws.
    std::function<bool(std::string_view operation, std::size_t index, const std::string& text)> writeHistory;
    // Only the profile, launch, reclaim and baseline (0, 1, 4, 5), and only while they hold expected.
    std::function<bool(std::size_t index, const std::string& expected)> removeJournal;
    std::function<std::optional<std::string>(std::string_view operation, std::string_view recordSha256)> readRecord;
    std::function<bool(std::string_view operation, std::string_view recordSha256, const std::string& text)> writeRecord;
};

// The folder's final component must be "private"; throws "native_stream_journal_invalid".
NativeStreamRetirementIo nativeStreamRetirementFileAccess(const std::u16string& privateFolder, JournalTrust trusted,
                                                          JournalFileSystem files, const RecoveryFileSystem& recovery);
NativeStreamRetirementIo nativeStreamRetirementFileAccess(const std::u16string& privateFolder, JournalTrust trusted);

}  // namespace host
