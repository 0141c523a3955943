// The owned monitors a console profile's tracks session starts on: the worker sets them to the
// start's "tracks" before the first frame and answers the service with the display it shows and
// the start rewritten to the applied tracks, which the service then forwards as the session start.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "display/virtual/worker/native_worker_tracks.h"
#include "foundation/text/json.h"

namespace host {

// "worker.initial.tracks.prepare": the start's tracks applied on the native display, checked
// against the start. reason "unsupported_display_mode" when the start has none, the worker may
// not change the display or it is not ready for them; "initial_profile_tracks_invalid" when the
// display or the command does not match the start. Never throws.
NativeWorkerTrackResult applyInitialProfileTracks(const Json& description, NativeWorkerTrackAccess access,
                                                  const StreamResizeBudget& budget);

// The same with its tracks change and its check of the outcome given (the above passes
// applyNativeWorkerTracks and profileTracksMatchState).
using InitialTracksChange = std::function<NativeWorkerTrackResult(
    const Json& description, const NativeTrackResize& tracks, NativeWorkerTrackAccess access,
    const StreamResizeBudget& budget, bool initial)>;
using InitialTracksCheck = std::function<bool(const Json& description, const Json& command, const DisplayState& state,
                                              const NativeTrackResize& tracks)>;
NativeWorkerTrackResult applyInitialProfileTracksWith(const Json& description, NativeWorkerTrackAccess access,
                                                      const StreamResizeBudget& budget,
                                                      const InitialTracksChange& change,
                                                      const InitialTracksCheck& check);

// {"type":"worker.initial.tracks.result","sessionId","requestId","resizeId","topologyEpoch","ok",
// "desktopAvailable","display","command"}: displayJson and commandJson are written as given.
std::string initialTracksResultJson(const NativeTrackResize& tracks, bool ok, bool desktopAvailable,
                                    const std::string& displayJson, const std::string& commandJson);

// The error the worker reports with its failed initial tracks: 1 unsupported, 2 display change
// failed, 3 tracks invalid, 15 anything else; plus 16 once a rollback was tried and 32 once the
// display was restored.
std::uint32_t initialTracksFailureCode(const NativeWorkerTrackResult& result);

}  // namespace host
