// A tracks session's layout changes as the service and the worker judge them: the layout a
// session starts with, the layout a failed change falls back to, the restart's session.start,
// the client's failure and restore notices, and whether a "stream.tracks.info" shows a layout.
#pragma once

#include <optional>
#include <string>

#include "display/topology/resize_requests.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

// previous's tracks under failed's ids and topology epoch. Throws "stale_topology" when failed
// does not follow previous, "invalid_track_request" when the result would not.
NativeTrackResize restoredTrackResize(const NativeTrackResize& previous, const NativeTrackResize& failed);
// The five display reasons are kept; anything else becomes "resize_failed".
std::string normalizeRestoreReason(const std::string& reason);
// The session.start a track stream restarts with; its size limits never shrink. Throws
// "invalid_track_request".
Json mergeTrackResizeIntoStart(const Json& sessionStart, const NativeTrackResize& tracks);

std::string streamTracksResizeFailedJson(const NativeTrackResize& request, const std::string& reason);
std::string streamTracksResizeRestoredJson(const NativeTrackResize& restored, const std::string& reason);

// The message names the pending request: same session, request and resize ids, topology epoch.
bool pendingTrackResizeMatches(const std::optional<NativeTrackResize>& pending, const Json& message);
// A "stream.tracks.resize.restored" that restores current after pending failed.
bool checkRestoredTrackResize(const NativeTrackResize& current, const NativeTrackResize& pending,
                              const Json& message) noexcept;

// Every described track is a monitor of the display with its size, position and primary flag.
bool streamTracksInfoMatchesDisplay(const Json& message, const DisplayState& display, bool sourceSizes) noexcept;
// The description is of these tracks (ids checked when checkIds), shifted by one common offset.
bool streamTracksInfoMatchesResize(const Json& message, const NativeTrackResize& tracks, bool checkIds,
                                   bool sourceSizes) noexcept;
bool acceptStreamTracksInfo(const Json& message, const NativeTrackResize& tracks, const DisplayState& display,
                            bool workerSucceeded, bool withoutIds, bool sourceSizes) noexcept;

}  // namespace host
