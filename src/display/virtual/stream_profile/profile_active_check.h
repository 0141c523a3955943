// The service's checks of a worker's word on the console stream profile: that it is active (the
// display the worker reports, and the profile and launch records on disk, must show this
// session's profile active on the lease the service holds, begun by this very worker), and that
// a tracks change it rolled back left the profile settled on the lease the service holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "display/journals/journal_file_access.h"
#include "display/journals/process_identity_record.h"
#include "display/topology/resize_requests.h"
#include "display/virtual/exchange/bridge_display_access.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

struct StreamProfileActiveAccess {
    std::optional<NativeRuntimeJournalAccess> profile;  // native-stream-profile.json
    std::optional<NativeRuntimeJournalAccess> launch;   // native-stream-launch.json
    // native-display-state.json as this service published it.
    std::function<Json()> readNativeDisplayState;
    std::uint32_t servicePid = 0;
    std::function<NativeStreamProcessIdentity(std::uintptr_t process)> processIdentity;
    // A zero-time wait on the process times out.
    std::function<bool(std::uintptr_t process)> processRunning;
    // Read by the rolled-back tracks check only.
    std::optional<NativeRuntimeJournalAccess> receipt;   // native-stream-viewport-commit.json
    std::optional<NativeRuntimeJournalAccess> runtime;   // native-display-runtime.json
    std::optional<NativeRuntimeJournalAccess> baseline;  // native-display-baseline.json
};

// True when the display is ready with monitor "0" first and primary, and both records show the
// key's profile active, with no resize or stop, on the state's lease and launched for the worker
// process, which still runs. Never throws.
bool streamProfileActiveConfirmed(const DisplayState& display, const StreamProfileKey& key, std::uintptr_t worker,
                                  const StreamProfileActiveAccess& access);

// True when the key's profile, launched as the launch record says, is active again with no
// resize or stop on the lease the state publishes, the receipt on disk settles exactly `pending`
// with the displays as they were before it (a rolled-back track commit or a cancel of it), and the
// runtime record is stable at that lease. Never throws.
bool streamProfileTrackRestoreSettled(const StreamProfileKey& key, const NativeTrackResize& pending,
                                      const StreamProfileActiveAccess& access);

// The records of the host data directory's private folder and this process.
StreamProfileActiveAccess platformStreamProfileActiveAccess();

}  // namespace host
