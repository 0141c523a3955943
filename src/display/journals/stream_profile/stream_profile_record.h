// The worker's stream display profile (native-stream-profile.json): which stream and operation
// took the displays, the leases held then and now, the scope and console binding it was taken
// under, the payload it must give back, how far it got, and any resize in flight. Every write is
// a whole new revision; other records name a profile text by its SHA-256.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "display/journals/display_lease.h"
#include "display/journals/journal_file_access.h"
#include "display/journals/recovery_scope.h"
#include "display/journals/stream_profile/stream_profile_payload.h"
#include "display/topology/console_profile/console_identity.h"

namespace host {

inline constexpr std::size_t kStreamProfileCap = 60000;

struct NativeStreamProfileEvidence;

enum class NativeStreamProfilePhase : std::uint32_t { prepared = 0, active = 1, restoring = 2, restored = 3, recovery = 4 };

struct NativeStreamProfileResize {
    std::string operation;      // 64 lower-case hex digits
    std::string requestSha256;  // of the resize request's canonical text
    std::uint32_t sequence = 0;
    friend bool operator==(const NativeStreamProfileResize&, const NativeStreamProfileResize&) = default;
};

struct NativeStreamProfileRecord {
    std::string stream;
    std::string operation;
    std::string deviceInstanceId;
    std::uint32_t session = 0;
    NativeStreamProfilePhase phase = NativeStreamProfilePhase::prepared;
    std::uint32_t revision = 1;
    std::uint32_t resizeSequence = 0;
    bool stopRequested = false;
    NativeDisplayLease entry;
    NativeDisplayLease current;
    NativeRecoveryScope scope;
    NativeConsoleBinding console;
    NativeStreamProfilePayload profile;
    std::string profileSha256;
    std::string launchSha256;  // empty: schema 1
    std::optional<NativeStreamProfileResize> resize;

    // The observed displays fit this profile at the phase (0 prepared, 1 active, 2 restoring,
    // 3 restored; any other value counts as active). Every exception inside gives false
    // (stream_profile_evidence.cpp).
    bool matchesEvidence(const NativeStreamProfileEvidence& evidence, std::uint32_t phase, bool ignoreCurrentLease) const;
};

// A written profile: its revision and the SHA-256 of its canonical text.
struct NativeStreamProfileKey {
    std::uint32_t revision = 0;
    std::string sha256;
    friend bool operator==(const NativeStreamProfileKey&, const NativeStreamProfileKey&) = default;
};

// "prepared", "active", "restoring", "restored", "recovery"; else "native_stream_journal_invalid".
std::string streamProfilePhaseName(NativeStreamProfilePhase phase);
// Throws "native_stream_journal_invalid" or the reason of the embedded payload, topology, scope
// or binding check that fails.
void validateStreamProfileRecord(const NativeStreamProfileRecord& record);
// Validates, then the canonical text.
std::string nativeStreamProfileJson(const NativeStreamProfileRecord& record);
// Only the canonical text of a valid record.
NativeStreamProfileRecord parseNativeStreamProfile(std::string_view text);
// The key of the record's canonical text; throws what the writer throws.
NativeStreamProfileKey nativeStreamProfileKey(const NativeStreamProfileRecord& record);

// Cap 60000, validated by the parser; a file of another name throws "native_stream_journal_invalid".
NativeRuntimeJournalAccess nativeStreamProfileFileAccess(const std::u16string& path, JournalTrust trusted,
                                                         JournalFileSystem files);
NativeRuntimeJournalAccess nativeStreamProfileFileAccess(const std::u16string& path, JournalTrust trusted);

}  // namespace host
