// A tracks change of a session whose console a stream profile holds: the profile accepts the
// tracks first, the stream stops, the owned monitors change, the profile settles the change, and
// the stream goes on with whatever the desktop then shows, the requested tracks or, after a
// failed change, the session's starting ones.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "display/virtual/worker/native_worker_tracks.h"
#include "foundation/text/json.h"
#include "media/selection/capture_selection.h"
#include "stream/tracks/track_source_plan.h"

namespace host {

struct ConsoleProfileTracksAccess {
    std::function<bool()> alive;                                  // not stopping, still the usable console
    std::function<bool(const NativeTrackResize&)> beginTracks;    // the profile accepts the change
    std::function<void()> endStream;
    std::function<NativeWorkerTrackResult()> applyTracks;         // the owned monitors' change
    std::function<bool(const NativeTrackResize&, bool ok)> completeTracks;  // the profile settles it
    std::function<DisplayState()> displayState;
    std::function<std::vector<CaptureMonitor>()> monitors;
};

struct ConsoleProfileTracksResult {
    bool ok = false;        // the requested tracks are applied and shown
    bool restored = false;  // the change failed, and the desktop shows the starting tracks again
    std::string reason = "unsupported_display_mode";
    NativeWorkerTrackResult change;
    Json stream;  // the start rewritten to the shown tracks
    std::optional<NativeTrackResize> tracks;
    std::optional<TrackSourcePlan> plan;
};

// start: the session's "session.start" with its "consoleProfile". Never throws: a refused
// change is "unsupported_display_mode", anything after the profile accepted it that does not end
// with the desktop showing the tracks is "virtual_display_required".
ConsoleProfileTracksResult prepareConsoleProfileTracks(const Json& start, const NativeTrackResize& requested,
                                                       const ConsoleProfileTracksAccess& access);

}  // namespace host
