// The worker's stream display profile (native-stream-profile.json): which stream and operation
// took the displays, the leases held then and now, the scope and console binding it was taken
// under, the payload it must give back, how far it got, and any resize in flight. Every write is
// a whole new revision; other records name a profile text by its SHA-256.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "display/journals/display_lease.h"
#include "display/journals/journal_file_access.h"
#include "display/journals/recovery_scope.h"
#include "display/journals/stream_profile/stream_profile_payload.h"
#include "display/topology/console_profile/console_identity.h"

namespace host {

inline constexpr std::size_t kStreamProfileCap = 60000;

struct NativeStreamProfileEvidence;
struct NativeStreamViewportCommit;
struct NativeStreamTrackCommitEvidence;
struct NativeStreamViewportCancelEvidence;
struct NativeTrackResize;
struct StreamResize;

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

    // A receipt's change started from this profile: its text is the receipt's "profileBefore",
    // or, with allowStopped, that text after a later stop (a higher revision, stop requested,
    // phase active or recovery). Never throw (stream_receipt_checks.cpp).
    bool precedesViewportCommit(const NativeStreamViewportCommit& receipt, bool allowStopped) const;
    bool precedesTrackCommit(const NativeStreamTrackCommitEvidence& receipt, bool allowStopped) const;
    bool precedesViewportCancel(const NativeStreamViewportCancelEvidence& receipt, bool allowStopped) const;
    // This profile is the receipt's "profileBefore" with the resize closed as a later revision
    // (for a track commit, with the receipt's after lease taken in). Never throw.
    bool succeedsTrackCommit(const NativeStreamTrackCommitEvidence& receipt) const;
    bool succeedsViewportCancel(const NativeStreamViewportCancelEvidence& receipt) const;
    // A finished viewport resize: the commit answers this profile's pending resize with the lease
    // and runtime observed now. Never throws.
    bool viewportCommitConsistent(const NativeStreamProfileEvidence& evidence, const StreamResize& request,
                                  const NativeStreamViewportCommit& commit, const std::string& runtimeText,
                                  bool allowStopped) const;
    // A finished track resize of this active profile: the receipt settles exactly this request
    // (a rolled-back track commit or a cancel this profile succeeds) and the runtime is stable at
    // the lease's outputs. Never throws.
    bool confirmsTrackResize(const NativeTrackResize& request,
                             const std::variant<NativeStreamViewportCommit, NativeStreamTrackCommitEvidence,
                                                NativeStreamViewportCancelEvidence>& receipt,
                             const std::string& runtimeText, const std::string& baselineText,
                             const NativeDisplayLease& lease) const;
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
