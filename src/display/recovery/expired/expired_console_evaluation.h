// Whether the private journals tell one consistent story about a stream profile: the displays
// still under the launch's owner lease, the runtime record describing the profile's lease, and
// every resize since the launch explained by a receipt or a pending resize. The result is the
// expired-console ledger, or the name of the first thing that does not fit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "display/journals/stream_profile/launch_receipt.h"
#include "display/journals/stream_profile/stream_viewport_receipts.h"
#include "display/recovery/expired/expired_console_ledger.h"

namespace host {

struct NativeStreamProfileRecord;

// Never throws; without a ledger a given empty reason gets the first refusal's name.
std::optional<NativeStreamExpiredConsoleLedger> evaluateExpiredConsoleJournals(
    const NativeStreamProfileRecord& profile, const NativeStreamLaunchReceipt& launch,
    const std::vector<NativeStreamExpiredConsolePrivateSnapshot>& snapshots, bool settled, std::string* reason,
    const NativeOwnedPlacements& ownedLayout = {});
std::optional<NativeStreamExpiredConsoleLedger> deriveExpiredConsoleLedger(
    const NativeStreamProfileRecord& profile, const NativeStreamLaunchReceipt& launch,
    const std::vector<NativeStreamExpiredConsolePrivateSnapshot>& snapshots);

}  // namespace host
