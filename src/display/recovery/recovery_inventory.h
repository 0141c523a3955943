// What the native display journals hold right now and how stream-profile recovery last went, as
// one JSON object for the diagnostics. Reads every journal through its access, writes nothing,
// and reports a missing or damaged journal as "absent" or "invalid" instead of failing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/journals/journal_file_access.h"
#include "display/journals/recovery_scope.h"
#include "display/journals/stream_profile/launch_receipt.h"

namespace host {

class NativeRecoveryTrace;

struct NativeRecoveryInventoryAccess {
    std::u16string privateDirectory;
    NativeStreamProcessIdentity service;  // the calling service process
    std::function<NativeStreamProcessState(const NativeStreamProcessIdentity&)> processState;  // may be empty
    std::optional<NativeRecoveryScope> consoleScope;  // the active console user's scope, when known
    JournalTrust trustedPath;
};

// Throws only for resource exhaustion or an exception of processState.
std::string nativeRecoveryInventoryJson(const NativeRecoveryInventoryAccess& access, const NativeRecoveryTrace& trace,
                                        std::uint64_t now);

// The diagnostics report's ,"recovery":{...} for this machine: the inventory of the host data
// directory's private folder and the process's trace, checked by the diagnostics section. Empty
// when it cannot be made. The launch's recorded processes are observed (processStateOf).
std::string nativeRecoveryFragment(const NativeStreamProcessIdentity& self,
                                   const std::optional<NativeRecoveryScope>& consoleScope);

}  // namespace host
