// The worker's side of a tracks session's layout changes: the initial tracks of a starting
// session and each "stream.tracks.resize" the service forwards. The worker stops its stream,
// has the owned monitors changed, reports "worker.tracks.resize.result", and then restarts the
// stream with the new tracks, restarts it with the restored ones after a rolled-back change
// ("stream.tracks.resize.restored"), or gives up ("stream.tracks.resize.failed").
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "display/virtual/worker/native_worker_tracks.h"
#include "foundation/text/json.h"

namespace host {

inline constexpr std::int64_t kTrackChangeReserveMs = 5000;
inline constexpr std::int64_t kTrackChangeMinimumMs = 1000;
inline constexpr std::int64_t kTrackRestoreReserveMs = 20000;
inline constexpr std::int64_t kTrackRestoreThresholdMs = 30000;

struct WorkerTrackResizeAccess {
    std::function<std::int64_t()> clock;  // steady ms
    std::function<bool()> cancelled;
    // The owned monitors' change; applyNativeWorkerTracks with the worker's native access.
    std::function<NativeWorkerTrackResult(const Json& description, const NativeTrackResize& request,
                                          const StreamResizeBudget& budget, bool initial)>
        apply;
    std::function<bool(const std::string& text)> send;
    // The interactive desktop (not the secure one) is the input desktop.
    std::function<bool()> desktopAvailable;
};

struct WorkerTrackResizeOutcome {
    bool restart = false;  // start the stream again with description
    Json description;      // the session.start the worker holds from now on
};

// "worker.tracks.resize.result": the request's canonical fields, the change's outcome without
// stage detail (a failed change is reported at stage 9), no retries. Throws what displayStateJson
// throws.
std::string workerTracksResizeResultJson(const NativeTrackResize& request, bool ok, bool desktopAvailable,
                                         const DisplayState& display);

// The worker's stream is stopped by the caller first. message: the service's request with its
// checked deadline. Throws "invalid_track_request" for a request that does not parse; nothing is
// sent then.
WorkerTrackResizeOutcome serveTrackResizeRequest(const Json& description, const std::string& workerSessionId,
                                                 const Json& message, std::int64_t deadlineMs,
                                                 const WorkerTrackResizeAccess& access);

// The tracks a session starts with, before its stream starts. Throws like
// initialSourceTrackResize for a start without valid tracks.
WorkerTrackResizeOutcome serveInitialTracks(const Json& sessionStart, std::int64_t deadlineMs,
                                            const WorkerTrackResizeAccess& access);

}  // namespace host
