// The worker's handling of "worker.profile.expired.restore": the request must name the profile
// on disk exactly, on this machine and for this console session, before the worker restores
// anything; the restore then always ends in one "worker.profile.expired.result".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/recovery/expired/expired_console_restore.h"

namespace host {

struct Json;

inline constexpr std::int64_t kExpiredRestoreWorkerBudgetMs = 22000;

// What the handler reaches; any empty member means no restore.
struct ExpiredRestoreRequestAccess {
    NativeRuntimeJournalAccess profileJournal;
    std::function<std::string()> configuredDeviceId;  // "deviceInstanceId" of native-display.json
    std::function<std::string()> machineUuid;         // the SMBIOS UUID
    std::function<std::optional<std::uint32_t>()> workerSession;
    // The worker may operate the native display for this profile now.
    std::function<bool(const NativeStreamProfileRecord& profile)> mayOperate;
    // The history folder exists (made when missing) and is a trusted system path.
    std::function<bool()> historyFolderReady;
    // Holds the service process for the run and answers the executor; throws when it cannot.
    std::function<NativeStreamExpiredConsoleExecutor()> retainExecutor;
    // This run's platform operations, bound to the profile, the executor and the run's deadline.
    std::function<NativeStreamExpiredConsoleTransactionAccess(
        const NativeStreamProfileRecord& profile, const NativeStreamExpiredConsoleExecutor& executor, std::int64_t deadlineMs)>
        transaction;
    std::function<std::int64_t()> steadyNow;  // milliseconds
    std::function<bool(const std::string& text)> send;
};

// True: the result was sent and the restore succeeded, the worker reads on. False: it ends its
// loop (with or without a result). A request of another shape or an unreadable profile throws,
// which ends the worker's run.
bool serveExpiredConsoleRestore(const ExpiredRestoreRequestAccess& access, const Json& message);

}  // namespace host
