// The service's side of a tracks session's layout changes: which client request it lets through
// to the worker, and what it makes of the worker's result, failure, restore and stream
// description. The bridge holds its resize mutex around every call and gathers what the calls
// need to know about the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/topology/resize_requests.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"
#include "stream/session/worker_deadline.h"

namespace host {

inline constexpr std::int64_t kTrackResizeDeadlineMs = workerDeadlineRule(WorkerDeadlineKind::tracksResize).lengthMs;

struct TrackResizeSession {
    bool protocol = false;  // a tracks session whose layout changes are handled here
    std::optional<NativeTrackResize> current;  // last confirmed by a stream description
    std::optional<NativeTrackResize> pending;  // admitted (or restored), not yet confirmed
    bool firstTracksInfoSeen = false;
    bool workerConfirmed = false;
    bool tracksInfoWithoutIds = false;
    // The session's initial profile tracks; confirmed at once when it has none.
    std::optional<NativeTrackResize> initialProfileTracks;
    bool initialProfileTracksConfirmed = true;
    // Steady ms, 0 none: the start's or the admitted change's deadline, which the session's
    // worker deadline follows.
    std::int64_t deadlineMs = 0;

    // The session.start's source tracks become current and pending. Throws "invalid_track_request".
    void start(const Json& sessionStart, std::int64_t nowMs);
};

// What the bridge knows of the machine when a client's request arrives.
struct TrackAdmissionFacts {
    std::string sessionId;
    bool streamSizeV2 = false;
    bool singleResizePending = false;
    bool nativeDisplayMode = false;  // the native display service exists and native mode is on
    std::optional<DisplayState> cachedState;  // the display status cache's state of the session
    bool consoleUserUnlocked = false;  // the active console user session, unlocked
};

struct TrackAdmission {
    bool admitted = false;
    std::string forward;  // admitted: the request with "workerDeadlineMs" for the worker
    std::string refusal;  // refused: the client's "stream.tracks.resize.failed"
};

// A client's "stream.tracks.resize" whose decoder limits the caller has read. One that does not
// parse is refused like any other when its session id, request id and resize id read (its
// topology epoch is then echoed when it reads); otherwise the record's parse error is thrown.
// workerDeadlineMs: the deadline the worker is given.
TrackAdmission admitTrackResize(TrackResizeSession& session, const Json& message, const TrackAdmissionFacts& facts,
                                std::int64_t nowMs, std::int64_t workerDeadlineMs);

// What the worker's messages are checked against.
struct TrackHandlingFacts {
    bool stopping = false;
    bool consoleDisplayMode = false;
    bool consoleUserUnlocked = false;
    bool sourceSizes = false;  // a stream-size-v2 session
    std::function<DisplayState()> displayState;
    // The display shows the tracks (strict: output "0" active at the origin).
    std::function<bool(const DisplayState& display, const NativeTrackResize& tracks, bool strict)> satisfiesTracks;
    // Outside console display mode: the stream profile's lease, reservation and journals agree with
    // the restored layout, which the worker put back after `pending` failed.
    std::function<bool(const NativeTrackResize& pending, const NativeTrackResize& restored)> profileAgreesWithRestore;
    // In console display mode: the result's outcome reads and its events are logged.
    std::function<bool(const Json& result)> consoleOutcome;
    // The result's display state goes to the display status cache (and, when it asks for
    // recovery outside console display mode, the native service's resize is cancelled); false
    // when the cache refused it.
    std::function<bool(const DisplayState& display)> storeDisplay;
};

// 0 not the handler's or passed on, 1 consumed, 2 forward and stop the worker, -1 refused (the
// session ends). A result that names the pending request but does not parse throws.
int handleWorkerTracksResize(TrackResizeSession& session, const Json& message, const TrackHandlingFacts& facts,
                             std::int64_t nowMs, std::int64_t& lastMediaMs);

}  // namespace host
