// The private journals read as one set of snapshots and evaluated into the expired-console
// ledger, and the check with which a retirement proves that a completed expired-console record
// belongs to the profile it retires.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display/journals/journal_file_access.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/recovery/expired/expired_console_ledger.h"
#include "display/recovery/retirement/retirement_journal.h"

namespace host {

struct NativeStreamProfileRecord;

// The runtime, identity, viewport receipt, reclaim and baseline accesses of a private folder, in
// that order; the folder's final component must be "private" ("native_stream_journal_invalid").
std::vector<std::pair<std::int32_t, NativeRuntimeJournalAccess>> privateJournalAccesses(const std::u16string& privateFolder,
                                                                                       const JournalTrust& trusted);

struct NativeStreamExpiredConsolePrivateState {
    NativeStreamExpiredConsoleLedger ledger;
    std::vector<NativeStreamExpiredConsolePrivateSnapshot> snapshots;
    std::array<std::uint64_t, 2> privateDisplays{};
};

// Never throws; reason (when given) ends "ok" or the first refusal's name.
std::optional<NativeStreamExpiredConsolePrivateState> expiredConsolePrivateSnapshots(
    const NativeStreamProfileRecord& profile, const NativeStreamLaunchReceipt& launch,
    const std::vector<std::pair<std::int32_t, NativeRuntimeJournalAccess>>& accesses, std::string* reason);

// The proof of a completed record of this profile whose restored topology the observation shows;
// never throws.
std::optional<NativeStreamRetirementExpiredConsoleProof> verifyExpiredConsoleProof(
    const NativeStreamProfileRecord& profile, const NativeStreamRetirementObservation& observation,
    const std::string& launchText, const std::string& expiredConsoleText);

}  // namespace host
