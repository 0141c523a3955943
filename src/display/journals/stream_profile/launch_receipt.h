// The record of one stream launch (native-stream-launch.json): which service and worker
// processes, which display lease and which leased outputs the stream started with. The stream
// profile names it by the SHA-256 of its canonical text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/journals/display_lease.h"
#include "display/journals/journal_file_access.h"
#include "display/journals/process_identity_record.h"
#include "display/journals/recovery_scope.h"

namespace host {

inline constexpr std::size_t kNativeLaunchCap = 8192;

struct NativeStreamLaunchOutput {
    std::uint64_t display = 0;
    std::uint32_t connector = 0;
    friend bool operator==(const NativeStreamLaunchOutput&, const NativeStreamLaunchOutput&) = default;
};

// 0 unknown, 1 running (same id and creation time), 2 gone.
enum class NativeStreamProcessState : std::uint32_t { unknown = 0, running = 1, gone = 2 };

// The process calls a worker binding check makes; the stream profile side supplies them.
struct NativeStreamProcessObserver {
    // The identity of the process behind a handle (both 0 when unreadable).
    std::function<NativeStreamProcessIdentity(std::uintptr_t process)> identityOf;
    // A zero-time-out wait on the handle reports that the process ended.
    std::function<bool(std::uintptr_t process)> exited;
    // observeProcessState, with the handle it opened closed again.
    std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)> observe;
};

// Same stream, operation, device and session: the four fields every stream record carries.
template <class A, class B>
bool sameStreamOperation(const A& a, const B& b) {
    return a.stream == b.stream && a.operation == b.operation && a.deviceInstanceId == b.deviceInstanceId &&
           a.session == b.session;
}

struct NativeStreamLaunchReceipt {
    std::string stream;
    std::string operation;
    std::string deviceInstanceId;
    std::uint32_t session = 0;
    NativeStreamProcessIdentity service;
    NativeStreamProcessIdentity worker;
    NativeRecoveryScope scope;
    NativeDisplayLease entry;
    std::uint64_t lease = 0;
    std::vector<NativeStreamLaunchOutput> outputs;

    // Throws "native_stream_journal_invalid" at the first broken invariant.
    void validate() const;

    // What a profile must share with the launch: its launchSha256 naming this text, the stream
    // operation, the entry lease and a scope this launch's scope matches.
    template <class Profile>
    int verifyWorkerBinding(const Profile& profile, std::uint32_t servicePid, const NativeStreamProcessIdentity& caller,
                            bool recovering, std::optional<std::uintptr_t> serviceProcess,
                            const NativeStreamProcessObserver& observer) const {
        try {
            return verifyWorkerBindingOf(profile.launchSha256, sameStreamOperation(*this, profile), profile.entry,
                                         profile.scope, servicePid, caller, recovering, serviceProcess, observer);
        } catch (...) {
            return 13;
        }
    }
    // Codes 1 to 4 of verifyWorkerBinding: 0 when the profile belongs to this launch. Throws for an
    // invalid receipt.
    int profileLinkCode(const std::string& profileLaunchSha256, bool sameOperation, const NativeDisplayLease& profileEntry,
                        const NativeRecoveryScope& profileScope) const;
    // The codes: 0 bound; 1 digest, 2 operation, 3 entry lease, 4 scope, 5 service pid, 6 caller,
    // 7 service identity, 8 service exited, 9 service not running, 10 caller is not the worker,
    // 11 recovering worker is the original, 12 original worker not gone, 13 an error.
    int verifyWorkerBindingOf(const std::string& profileLaunchSha256, bool sameOperation,
                              const NativeDisplayLease& profileEntry, const NativeRecoveryScope& profileScope,
                              std::uint32_t servicePid, const NativeStreamProcessIdentity& caller, bool recovering,
                              std::optional<std::uintptr_t> serviceProcess,
                              const NativeStreamProcessObserver& observer) const;

    friend bool operator==(const NativeStreamLaunchReceipt&, const NativeStreamLaunchReceipt&) = default;
};

// Validates, then the canonical text.
std::string nativeStreamLaunchJson(const NativeStreamLaunchReceipt& receipt);
// Only the canonical text of a valid receipt; throws "native_stream_journal_invalid".
NativeStreamLaunchReceipt parseNativeStreamLaunch(std::string_view text);

// Never throws.
template <class Profile>
bool launchMatchesProfile(const NativeStreamLaunchReceipt& launch, const Profile& profile) {
    try {
        return launch.profileLinkCode(profile.launchSha256, sameStreamOperation(launch, profile), profile.entry,
                                      profile.scope) == 0;
    } catch (...) {
        return false;
    }
}

struct NativeDisplayOwnerRecord;

// The launch's lease value is the owner record's, and output i shows the record's instance word
// i with a real connector. Never throws.
bool sameOutputIdentities(const NativeDisplayOwnerRecord& owner, std::uint64_t ownerLease,
                          const std::vector<NativeStreamLaunchOutput>& outputs);

// Cap 8192, validated by the parser; a file of another name throws "native_stream_journal_invalid".
NativeRuntimeJournalAccess nativeStreamLaunchFileAccess(const std::u16string& path, JournalTrust trusted,
                                                        JournalFileSystem files);
NativeRuntimeJournalAccess nativeStreamLaunchFileAccess(const std::u16string& path, JournalTrust trusted);

}  // namespace host
