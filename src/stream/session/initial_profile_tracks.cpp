#include "stream/session/initial_profile_tracks.h"

#include <optional>

#include "display/topology/readiness/display_readiness.h"
#include "stream/session/initial_layout.h"

namespace host {

NativeWorkerTrackResult applyInitialProfileTracksWith(const Json& description, NativeWorkerTrackAccess access,
                                                      const StreamResizeBudget& budget,
                                                      const InitialTracksChange& change,
                                                      const InitialTracksCheck& check) {
    NativeWorkerTrackResult result;
    result.reason = "unsupported_display_mode";
    std::optional<NativeTrackResize> tracks;
    try {
        tracks = parseInitialProfileTracks(description);
        if (!tracks) return result;
        budget.take(1, 0);
        if (!access.alive || !access.alive() || !access.topology.interactive || !access.topology.interactive())
            return result;
        const DisplayState state = access.displayState();
        budget.take(1, 0);
        if (!virtualDisplayReady(state) || state.remoteSession != 0 || state.viewportProvisioning == 0 ||
            state.monitors.size() != tracks->tracks.size())
            return result;
        result = change(description, *tracks, std::move(access), budget, true);
    } catch (...) {
        return result;
    }
    // A change that reports success still has to show the start's tracks; a check that cannot
    // tell is no confirmation.
    try {
        if (result.ok && !check(description, result.stream, result.display, *tracks)) {
            result.ok = false;
            result.reason = "initial_profile_tracks_invalid";
        }
    } catch (...) {
        result.ok = false;
        result.reason = "initial_profile_tracks_invalid";
    }
    return result;
}

NativeWorkerTrackResult applyInitialProfileTracks(const Json& description, NativeWorkerTrackAccess access,
                                                  const StreamResizeBudget& budget) {
    return applyInitialProfileTracksWith(description, std::move(access), budget, applyNativeWorkerTracks,
                                         profileTracksMatchState);
}

std::string initialTracksResultJson(const NativeTrackResize& tracks, bool ok, bool desktopAvailable,
                                    const std::string& displayJson, const std::string& commandJson) {
    return "{\"type\":\"worker.initial.tracks.result\",\"sessionId\":" + jsonQuote(tracks.sessionId) +
           ",\"requestId\":" + jsonQuote(tracks.requestId) + ",\"resizeId\":" + jsonQuote(tracks.resizeId) +
           ",\"topologyEpoch\":" + std::to_string(tracks.topologyEpoch) + ",\"ok\":" + (ok ? "true" : "false") +
           ",\"desktopAvailable\":" + (desktopAvailable ? "true" : "false") + ",\"display\":" + displayJson +
           ",\"command\":" + commandJson + "}";
}

std::uint32_t initialTracksFailureCode(const NativeWorkerTrackResult& result) {
    std::uint32_t code = 15;
    if (result.reason == "unsupported_display_mode")
        code = 1;
    else if (result.reason == "display_change_failed")
        code = 2;
    else if (result.reason == "initial_profile_tracks_invalid")
        code = 3;
    if (result.rollbackAttempted) code += 16;
    if (result.restored) code += 32;
    return code;
}

}  // namespace host
