/*
 * Carries out a tracks change as one fixed sequence of callbacks and compares the desktop's final
 * state with the tracks it should show. The result starts out as a refusal and its reason is
 * replaced once the change has been tried, so each early return already carries its answer.
 * Success or restoration is recorded only after the plan for the shown tracks has been parsed, so
 * a throw before that point cannot leave a half-made success.
 */
#include "stream/tracks/console_profile_tracks.h"

#include "display/topology/console_profile/console_profile_request.h"
#include "stream/session/initial_layout.h"
#include "stream/tracks/track_resize.h"

namespace host {

ConsoleProfileTracksResult prepareConsoleProfileTracks(const Json& start, const NativeTrackResize& requested,
                                                       const ConsoleProfileTracksAccess& access) {
    ConsoleProfileTracksResult result;
    try {
        // The parsed request is dropped; the call is here for its throw. A start without a
        // consoleProfile ends in the outer catch as "virtual_display_required" before any callback
        // has run.
        parseConsoleProfileRequest(start, true);
        const NativeTrackResize initial = initialSourceTrackResize(start);
        const NativeTrackResize fallback = restoredTrackResize(initial, requested);
        // The callbacks are tested for emptiness before the first one is called, and || stops at
        // the first failure, so beginTracks is not asked once alive() says no. The stream is still
        // running on this return.
        if (!access.alive || !access.beginTracks || !access.endStream || !access.applyTracks ||
            !access.completeTracks || !access.displayState || !access.monitors || !access.alive() ||
            !access.beginTracks(requested))
            return result;
        access.endStream();
        try {
            result.change = access.applyTracks();
        } catch (...) {
            // A throw becomes a failed change instead of leaving through the outer catch, because
            // the profile has accepted the change and completeTracks still has to settle it.
            result.change = NativeWorkerTrackResult{};
        }
        const bool applied = result.change.ok;
        result.reason = "virtual_display_required";
        // completeTracks stands before alive() so that the profile is told the outcome even if the
        // console was lost meanwhile. It gets the requested tracks after a failure too, with
        // applied false.
        if (!access.completeTracks(requested, applied) || !access.alive()) return result;
        const NativeTrackResize& shown = applied ? requested : fallback;
        const Json description = mergeTrackResizeIntoStart(start, shown);
        // Only a successful change has a stream description to compare; after a failure the
        // starting tracks are judged by the display state alone.
        if (applied && !jsonEquals(description, result.change.stream)) return result;
        const DisplayState state = access.displayState();
        if (!satisfiesTracks(state, shown, true)) return result;
        TrackSourcePlan plan = parseTrackSourcePlan(description, state, access.monitors());
        result.ok = applied;
        result.restored = !applied;
        result.reason = applied ? std::string() : result.change.reason;
        result.change.display = state;
        result.stream = description;
        result.tracks = shown;
        result.plan = std::move(plan);
    } catch (...) {
        result.ok = false;
        result.reason = "virtual_display_required";
    }
    return result;
}

}  // namespace host
