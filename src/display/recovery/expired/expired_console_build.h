// Revision 1 of an expired-console record, built from the journals a restore starts from: which
// profile and launch, the restore context (the profile's layout, scope, console and device, and
// which private journals were absent), the topology it starts from and the one it must reach,
// and the ledger.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "display/journals/stream_profile/stream_profile_record.h"
#include "display/recovery/expired/expired_console_ledger.h"
#include "display/recovery/expired/expired_console_record.h"

namespace host {

struct NativeStreamExpiredConsoleInputs {
    std::string profileText;
    std::string launchText;
    NativeStreamProfileRecord profile;
    std::vector<NativeStreamExpiredConsolePrivateSnapshot> snapshots;
    std::vector<std::int32_t> absentKinds;
    NativeStreamExpiredConsoleLedger ledger;
};

// The text the context digest is taken over; it ends "|privateAbsent:[...]".
std::string expiredConsoleContextText(const NativeStreamExpiredConsoleInputs& inputs);
// Of source only the operation is used; one equal to the profile's own throws
// "native_stream_journal_invalid".
NativeStreamExpiredConsoleRecord buildExpiredConsoleRecord(const NativeStreamExpiredConsoleInputs& inputs,
                                                           const NativeStreamExpiredConsoleRecord& source,
                                                           const NativeStreamExpiredConsoleExecutor& executor);

}  // namespace host
