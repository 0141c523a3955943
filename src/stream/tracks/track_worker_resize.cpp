#include "stream/tracks/track_worker_resize.h"

#include <algorithm>
#include <exception>

#include "display/virtual/display_state_json.h"
#include "stream/tracks/track_resize.h"

namespace host {

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

bool desktopAvailable(const WorkerTrackResizeAccess& access) {
    try {
        return access.desktopAvailable && access.desktopAvailable();
    } catch (...) {
        return false;
    }
}

bool send(const WorkerTrackResizeAccess& access, const std::string& text) { return access.send && access.send(text); }

StreamResizeBudget changeBudget(const WorkerTrackResizeAccess& access, std::int64_t now, std::int64_t deadlineMs) {
    // The rollback of a failed change runs inside this budget; what is held back covers the
    // report and the stream's restart.
    StreamResizeBudget budget;
    budget.clock = access.clock;
    budget.cancelled = access.cancelled ? access.cancelled : [] { return false; };
    budget.deadlineMs = now + std::max(kTrackChangeMinimumMs, deadlineMs - now - kTrackChangeReserveMs);
    return budget;
}

NativeWorkerTrackResult applyGuarded(const WorkerTrackResizeAccess& access, const Json& description,
                                     const NativeTrackResize& request, const StreamResizeBudget& budget, bool initial) {
    NativeWorkerTrackResult failed;
    if (!access.apply) return failed;
    try {
        return access.apply(description, request, budget, initial);
    } catch (...) {
        return failed;
    }
}

// The result goes first: the service judges the restart's description against it.
bool sendResult(const WorkerTrackResizeAccess& access, const NativeTrackResize& request,
                const NativeWorkerTrackResult& result) {
    std::string text;
    try {
        text = workerTracksResizeResultJson(request, result.ok, desktopAvailable(access), result.display);
    } catch (const std::exception&) {
        return false;
    }
    return send(access, text);
}

}  // namespace

std::string workerTracksResizeResultJson(const NativeTrackResize& request, bool ok, bool desktopAvailable,
                                         const DisplayState& display) {
    return "{\"type\":\"worker.tracks.resize.result\"," + nativeTrackResizeFields(request) + ",\"ok\":" + flag(ok) +
           ",\"nativeStage\":" + (ok ? "0" : "9") +
           ",\"nativeError\":0,\"nativeReason\":0,\"consoleReturned\":false,\"profileStage\":0,\"desktopAvailable\":" +
           flag(desktopAvailable) + ",\"sdkRetries\":0,\"confirmRetries\":0,\"deferredPackets\":0,\"display\":" +
           displayStateJson(display) + "}";
}

WorkerTrackResizeOutcome serveTrackResizeRequest(const Json& description, const std::string& workerSessionId,
                                                 const Json& message, std::int64_t deadlineMs,
                                                 const WorkerTrackResizeAccess& access) {
    const NativeTrackResize request = parseNativeTrackResize(message);
    WorkerTrackResizeOutcome out;
    out.description = description;
    const std::int64_t now = access.clock();

    bool proceed = now < deadlineMs && request.sessionId == workerSessionId &&
                   jsonString(&jsonMember(&description, "mediaProtocol")) == "tracks-v1";
    NativeTrackResize previous;
    if (proceed) {
        try {
            previous = initialSourceTrackResize(description);
            proceed = previous.isFollowedBy(request);
        } catch (...) {
            proceed = false;
        }
    }
    if (!proceed) {
        // Nothing was changed and nothing is on screen that the service could store.
        send(access, streamTracksResizeFailedJson(request, "display_change_failed"));
        return out;
    }

    const NativeWorkerTrackResult result =
        applyGuarded(access, description, request, changeBudget(access, now, deadlineMs), false);
    if (!sendResult(access, request, result)) return out;
    if (result.ok) {
        out.description = result.stream;
        out.restart = true;
        return out;
    }
    if (result.restored) {
        // The rollback put the previous tracks back; they go on under this request's identity so
        // that the client's next request follows them.
        try {
            const NativeTrackResize restored = restoredTrackResize(previous, request);
            Json restart = mergeTrackResizeIntoStart(description, restored);
            if (send(access, streamTracksResizeRestoredJson(restored, "display_change_failed"))) {
                out.description = std::move(restart);
                out.restart = true;
            }
            return out;
        } catch (const std::exception&) {
        }
    }
    send(access, streamTracksResizeFailedJson(request, "display_change_failed"));
    return out;
}

WorkerTrackResizeOutcome serveInitialTracks(const Json& sessionStart, std::int64_t deadlineMs,
                                            const WorkerTrackResizeAccess& access) {
    const NativeTrackResize initial = initialSourceTrackResize(sessionStart);
    WorkerTrackResizeOutcome out;
    out.description = sessionStart;
    const std::int64_t now = access.clock();
    if (now >= deadlineMs) {
        send(access, streamTracksResizeFailedJson(initial, "display_change_failed"));
        return out;
    }
    const NativeWorkerTrackResult result =
        applyGuarded(access, sessionStart, initial, changeBudget(access, now, deadlineMs), true);
    if (!sendResult(access, initial, result)) return out;
    if (result.ok) {
        out.description = result.stream;
        out.restart = true;
        return out;
    }
    send(access, streamTracksResizeFailedJson(initial, "display_change_failed"));
    return out;
}

}  // namespace host
