// The layouts a session start may ask for before its first frame: one owned monitor at the
// "initialViewport" size, or the owned monitors of a console profile's "tracks". The service
// admits them with these parsers and judges the worker's display against them. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "display/topology/resize_requests.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

// "initialViewport" as a request; none without it. Throws "initial_viewport_invalid", or what the
// encoder limit, decoder limit and stream.resize readers throw.
std::optional<StreamResize> parseInitialViewport(const Json& sessionStart, bool allowConsoleProfile);
// The console profile's tracks of "streamProfileTracksProtocol" "group-v1"; none without it.
// Throws "initial_profile_tracks_invalid", the console profile codes, or what the decoder limit
// and track readers throw.
std::optional<NativeTrackResize> parseInitialProfileTracks(const Json& sessionStart);
// Every track a valid display size of at most 3840 x 2160, and all tracks together at most
// 8 294 400 pixels.
bool fitsDefaultSizeLimits(const NativeTrackResize& tracks);
// The native display configuration switches the console profile's tracks on.
bool nativeStreamProfileTrialEnabled(const Json& config, bool nativeModeEnabled);
// A ready owned display outside a remote session showing just the requested monitor at its size.
bool satisfiesViewport(const DisplayState& state, const StreamResize& request);
// Every track shown by the owned monitor of its id, at its size and at its place relative to the
// first track; strict: monitor "0" is primary at (0, 0).
bool satisfiesTracks(const DisplayState& state, const NativeTrackResize& tracks, bool strict);
// The published native display state shows this service process's active, verified lease of
// that device, one lease target of each track's id and size, and the display shows the tracks
// (not strict). Never throws.
bool nativeStateConfirmsLease(const Json& nativeState, const DisplayState& state, const NativeTrackResize& tracks,
                              std::uint32_t servicePid, const std::string& deviceInstanceId);
// The worker's command for initial tracks: the stored session start with its "tracks" written as
// the request's, shown by the display (not strict).
bool profileTracksMatchState(const Json& sessionStart, const Json& command, const DisplayState& state,
                             const NativeTrackResize& tracks);
// The worker's check of the session start the service forwards against the command it returned:
// the same apart from the profile's "profileOperation" and "profileLaunchSha256" (64 lower-case
// hex digits each), which the service adds exactly when the command has a console profile.
bool viewportCommandMatches(const Json& remembered, const Json& received);
bool profileTracksCommandMatches(const Json& remembered, const Json& received);
// Deep equality; values nested more than 16 levels deep are never equal, nor is a number that is
// not finite on the left.
bool jsonEquals(const Json& a, const Json& b);

}  // namespace host
