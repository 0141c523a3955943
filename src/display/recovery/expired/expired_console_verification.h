// What an expired-console restore in the worker may rely on: the journals it starts from, read
// and cross-checked once (the snapshot), the proof that they still read so, the console's
// topology seen afresh (either the stream topology to undo, with the plan that undoes it, or
// the restored one already), and the service's proof checked against the snapshot. Nothing
// here changes the machine; the platform is reached only through the transaction access.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "display/journals/journal_file_access.h"
#include "display/journals/recovery_scope.h"
#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/recovery/expired/expired_authority_check.h"
#include "display/recovery/expired/expired_console_ledger.h"
#include "display/recovery/expired/expired_console_record.h"
#include "display/topology/console_profile/console_identity.h"

namespace host {

// The console as the worker sees it: the whole configuration, the scope of the current process
// over its compacted active paths (every one foreign) and the machine's SMBIOS UUID.
struct NativeStreamExpiredConsoleObservation {
    NativeCcdData ccd;
    NativeRecoveryScope scope;
    std::string machineUuid;
};

// The worker's platform operations for one restore. A missing history or authority operation
// makes that step answer false; any other missing one ends the restore as unverified.
struct NativeStreamExpiredConsoleTransactionAccess {
    NativeRuntimeJournalAccess expiredConsoleJournal;
    NativeRuntimeJournalAccess profileJournal;
    NativeRuntimeJournalAccess launchJournal;
    std::function<NativeRuntimeJournalAccess(const std::string& sha256)> historyJournal;
    // Throws "native_stream_expired_console_unverified" when the worker may not operate the display.
    std::function<NativeStreamExpiredConsoleObservation()> observe;
    NativeConsoleAdapterResolver adapterIdentity;
    std::function<NativeForeignBinding(const DisplayConfigPath& path)> foreignBinding;
    std::function<std::optional<NativeStreamExpiredConsoleAuthorityProof>(const NativeStreamExpiredConsoleAuthorityRequest&)>
        authority;
    // SetDisplayConfig with the supplied tables; the Windows status.
    std::function<std::int32_t(const NativeCcdData& ccd, std::uint32_t flags)> applyTopology;
    std::function<std::uint64_t()> now = [] { return defaultTick(); };
    std::vector<std::pair<std::int32_t, NativeRuntimeJournalAccess>> privateJournals;
    std::function<std::optional<NativeStreamExpiredConsoleLedger>(
        const NativeStreamProfileRecord& profile, const NativeStreamLaunchReceipt& launch,
        const std::vector<NativeStreamExpiredConsolePrivateSnapshot>& snapshots)>
        buildLedger;

    static std::uint64_t defaultTick();  // the machine's tick count
};

// Where the console must go back to, all from the profile.
struct NativeStreamExpiredConsoleRestoreTarget {
    NativeCcdData restoreCcd;  // the console topology before the profile was applied
    NativeCcdData streamCcd;   // the stream's topology with its targets
    std::vector<NativeDisplayTarget> targets;
    std::optional<DisplayV2Console> consolePath;  // set: the console was suppressed
    NativeRecoveryScope scope;
    NativeConsoleBinding binding;
    std::string deviceInstanceId;
};

struct NativeStreamExpiredConsoleSnapshot {
    std::string profileText;
    std::string launchText;
    NativeStreamProfileRecord profile;
    NativeStreamLaunchReceipt launch;
    std::vector<NativeStreamExpiredConsolePrivateSnapshot> privateSnapshots;
    std::vector<std::int32_t> absentPrivateIds;
    NativeStreamExpiredConsoleLedger ledger;
    NativeStreamExpiredConsoleRestoreTarget target;
};

struct NativeStreamExpiredConsoleTopology {
    NativeCcdData observed;  // the compacted active topology now
    NativeCcdData plan;      // what to apply; observed when already restored
    NativeRecoveryScope observedScope;
    NativeRecoveryScope targetScope;
    bool restored = false;
};

// The largest text each private journal may hold in a snapshot, by id.
std::uint64_t expiredPrivateSnapshotBound(std::int32_t id);

// Every failure throws "native_stream_journal_invalid".
NativeStreamExpiredConsoleSnapshot captureExpiredConsoleSnapshot(const NativeStreamExpiredConsoleTransactionAccess& access);
// Never throws; a read failure counts as changed.
bool expiredConsoleJournalsUnchanged(const NativeStreamExpiredConsoleTransactionAccess& access,
                                     const NativeStreamExpiredConsoleSnapshot& snapshot);
// Throws "native_stream_expired_console_unverified", "native_topology_mode_invalid" or the
// codes of the topology and scope checks it calls.
NativeStreamExpiredConsoleTopology checkExpiredConsoleTopology(const NativeStreamExpiredConsoleTransactionAccess& access,
                                                               const NativeStreamExpiredConsoleRestoreTarget& target,
                                                               const NativeStreamExpiredConsoleObservation& observation,
                                                               std::uint64_t now);
// Also throws "native_stream_journal_invalid" when the journals changed or a print differs.
NativeStreamExpiredConsoleTopology verifyExpiredConsoleTopology(const NativeStreamExpiredConsoleTransactionAccess& access,
                                                                const NativeStreamExpiredConsoleSnapshot& snapshot);
// Asks for a proof of the record at the stage and checks it against the snapshot; token is
// fixed by the first accepted proof. False for a refused proof; an exception of the exchange
// (a proof that does not parse) propagates.
bool requestExpiredConsoleAuthority(const NativeStreamExpiredConsoleTransactionAccess& access,
                                    const NativeStreamExpiredConsoleSnapshot& snapshot,
                                    const NativeStreamExpiredConsoleRecord& record,
                                    const NativeStreamExpiredConsoleExecutor& executor,
                                    const std::optional<NativeStreamExpiredConsoleExecutor>& previous,
                                    NativeStreamExpiredConsoleStage stage, std::string& token);
// Revision 1 of the restore of operation by executor over the snapshot.
NativeStreamExpiredConsoleRecord prepareExpiredConsoleRecord(const NativeStreamExpiredConsoleSnapshot& snapshot,
                                                             const std::string& operation,
                                                             const NativeStreamExpiredConsoleExecutor& executor);

}  // namespace host
