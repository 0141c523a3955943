// The takeover of a stream profile's display by a restarted service (native-stream-reclaim.json):
// which launch, profile and runtime texts it took over, the owner lease it replaced and the new
// one, the new generation and processes, and the identity and runtime texts as they were before.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "display/journals/journal_file_access.h"
#include "display/journals/process_identity_record.h"

namespace host {

struct Json;
struct NativeStreamProfileRecord;
struct NativeStreamProfileEvidence;
enum class NativeStreamProcessState : std::uint32_t;

inline constexpr std::uint64_t kNativeReclaimCap = 32768;

struct NativeStreamReclaimRecord {
    std::string stream;
    std::string profileOperation;
    std::string deviceInstanceId;
    std::uint32_t session = 0;
    std::string operation;
    std::string launchSha256;
    std::string profileSha256;
    std::string runtimeSha256;
    std::uint64_t previous = 0;
    std::uint64_t replacement = 0;
    std::uint32_t generation = 0;
    NativeStreamProcessIdentity service;
    NativeStreamProcessIdentity worker;
    std::string identityBefore;  // the protected owner file's bytes
    std::string runtimeBefore;
    friend bool operator==(const NativeStreamReclaimRecord&, const NativeStreamReclaimRecord&) = default;
};

// What the service tells the recovering worker so it can find and prove the same texts.
struct NativeStreamReclaimIntent {
    std::string intentSha256;
    std::string identitySha256;
    std::string runtimeSha256;
    std::uint32_t generation = 0;
    friend bool operator==(const NativeStreamReclaimIntent&, const NativeStreamReclaimIntent&) = default;
};

// Throws "native_stream_journal_invalid", or the owner identity's reasons for identityBefore.
std::string nativeStreamReclaimJson(const NativeStreamReclaimRecord& record);
NativeStreamReclaimRecord parseNativeStreamReclaim(std::string_view text);

// Two lower-case hexadecimal digits per byte.
std::string journalHexBytes(std::string_view bytes);
// 1 to 16384 characters of even length from "0123456789abcdef"; throws "native_stream_journal_invalid".
std::string readJournalHexBytes(const Json& value);

// The runtime text that must be on disk after the takeover: runtimeBefore, stable and one
// generation below, raised to the record's generation in phase "recovery".
std::string reclaimRuntimeText(const NativeStreamReclaimRecord& record);

// What the reclaim check reads, each the file's current content or nothing:
// native-stream-reclaim.json, native-stream-launch.json, native-stream-profile.json,
// native-display-runtime.json and native-display.dpapi.
struct NativeStreamReclaimReaders {
    std::function<std::optional<std::string>()> reclaim;
    std::function<std::optional<std::string>()> launch;
    std::function<std::optional<std::string>()> profile;
    std::function<std::optional<std::string>()> runtime;
    std::function<std::optional<std::string>()> identity;
};

// A recovering worker takes the service's takeover of the profile's display only when the
// journals the intent names, read twice and unchanged, chain the profile's launch to the new
// owner lease and generation, the launch's processes are gone and the new ones run; `now` is on
// the clock of the evidence's scope tick. Never throws.
bool matchesReclaim(const NativeStreamProfileRecord& profile, const NativeStreamProfileEvidence& evidence,
                    const NativeStreamReclaimIntent& intent, const NativeStreamReclaimReaders& readers,
                    const NativeStreamProcessIdentity& service, const NativeStreamProcessIdentity& worker,
                    const std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)>& observer,
                    std::uint64_t now);

std::string reclaimIntentJson(const NativeStreamReclaimIntent& intent);
NativeStreamReclaimIntent parseReclaimIntent(const Json& value);

NativeRuntimeJournalAccess nativeStreamReclaimFileAccess(const std::u16string& path, JournalTrust trusted,
                                                         JournalFileSystem files);
NativeRuntimeJournalAccess nativeStreamReclaimFileAccess(const std::u16string& path, JournalTrust trusted);

}  // namespace host
