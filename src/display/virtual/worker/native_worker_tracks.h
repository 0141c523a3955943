// The worker's change of its owned monitors to a tracks layout: every track an owned monitor at
// the exact size and place asked for, agreed with the service (prepare, commit), applied and
// verified, and rolled back to the baseline when anything fails after the service prepared it.
// A bound console profile keeps its console switched off throughout.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "display/topology/console_profile/console_identity.h"
#include "display/topology/resize_requests.h"
#include "display/virtual/worker/native_worker_count.h"

namespace host {

struct NativeWorkerTrackAccess : NativeWorkerCountAccess {
    // The console profile binding the baseline implies; empty when the session keeps no profile.
    std::function<std::optional<NativeConsoleBinding>(const NativeTopologyBaseline& baseline)> consoleProfile;
    // The bound profile is still the one the session started with.
    std::function<bool(const NativeConsoleBinding& binding)> consoleProfileMatches;
};

struct NativeWorkerTrackResult {
    bool ok = false;
    bool rollbackAttempted = false;
    bool restored = false;
    DisplayState display;
    Json stream;  // on success the stream description rewritten to the applied tracks
    std::string reason = "display_change_failed";
};

// description: the session.start as received or as the last success rewrote it. initial: the
// tracks a session starts with. Never throws.
NativeWorkerTrackResult applyNativeWorkerTracks(const Json& description, const NativeTrackResize& request,
                                                NativeWorkerTrackAccess access, const StreamResizeBudget& budget,
                                                bool initial);

}  // namespace host
