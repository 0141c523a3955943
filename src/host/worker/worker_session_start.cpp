#include "host/worker/worker_session_start.h"

#include "display/topology/readiness/display_readiness.h"
#include "display/topology/owned_monitor_selection.h"
#include "host/bridge/session/worker_messages.h"
#include "host/worker/display/worker_display_v2.h"
#include "host/worker/display/worker_profile.h"
#include "stream/session/initial_layout.h"

namespace host {
namespace {

constexpr std::uint32_t kProfileBeginStage = 10;
constexpr std::uint32_t kProfileWindowsErrorStage = 14;

// The owned monitors already show the start's tracks: the profile is reported active, and the
// start goes on only while the desktop still shows exactly those tracks.
SessionStartStep startOnInitialTracks(InteractiveWorkerState& state, const Json& message) {
    DisplayState display;
    try {
        if (state.displayStatus) display = state.displayStatus();
    } catch (...) {
        display = DisplayState{};
    }
    if (!virtualDisplayReady(display)) {
        sendWorkerStreamFailure(state, 11, 0);
        sendStreamUnavailable(state);
        return SessionStartStep::shutdown;
    }
    if (!state.profileWorker || !writeWorkerText(state, workerProfileActiveJson(state.streamSessionId, display)))
        return SessionStartStep::shutdown;
    bool shown = false;
    try {
        shown = satisfiesTracks(display, initialSourceTrackResize(message), true);
    } catch (...) {
    }
    if (!shown) {
        sendWorkerStreamFailure(state, 16, 0);
        sendStreamUnavailable(state);
        return SessionStartStep::shutdown;
    }
    return SessionStartStep::handOn;
}

}  // namespace

bool sessionStartNeedsPreparation(const Json& message) {
    if (jsonHasMember(message, "initialViewport") || jsonHasMember(message, "streamProfileTracksProtocol")) return true;
    const Json& epoch = jsonMember(&message, "epoch");
    return jsonString(&jsonMember(&message, "resizeProtocol")) == "epoch-v1" && epoch.isNumber() &&
           std::get<double>(epoch) == 1.0;
}

SessionStartStep prepareSessionStart(InteractiveWorkerState& state, Json& message) {
    // One worker serves exactly one stream session.
    if (!state.streamSessionId.empty()) return SessionStartStep::shutdown;
    const std::string sessionId = jsonString(&jsonMember(&message, "sessionId"));
    if (sessionId.empty()) return SessionStartStep::shutdown;
    // A prepared display must be the one this start asks for.
    const bool v2 = state.v2Session != nullptr;
    if (v2) {
        if (!acceptDisplayV2SessionStart(state, message)) {
            sendWorkerStreamFailure(state, 13, 0);
            return SessionStartStep::shutdown;
        }
    } else if (state.prepared || state.v2Command) {
        // A prepared viewport or prepared tracks: the start must be the command this worker
        // returned, with the profile's launch members added.
        const bool matches = state.preparedCommand && (state.initialTracks
                                                           ? profileTracksCommandMatches(*state.preparedCommand, message)
                                                           : viewportCommandMatches(*state.preparedCommand, message));
        if (!matches) {
            sendWorkerStreamFailure(state, 13, 0);
            return SessionStartStep::shutdown;
        }
        state.preparedCommand.reset();
    } else if (sessionStartNeedsPreparation(message)) {
        return SessionStartStep::shutdown;
    }

    state.streamSessionId = sessionId;
    *state.failureSessionId = sessionId;
    const Json& profile = jsonMember(&message, "consoleProfile");
    state.consoleProfile = jsonHasMember(message, "consoleProfile") && !profile.isNull();
    if (state.consoleProfile && !v2) {
        // The console is taken before the stream starts; a refusal ends the worker, whose finish
        // gives back whatever the profile changed.
        if (state.makeProfileWorker) state.profileWorker = state.makeProfileWorker("", 0);
        const Json& operation = jsonMember(&message, "profileOperation");
        if (!state.profileWorker ||
            !state.profileWorker->begin(message, operation.isString() ? std::get<std::string>(operation) : "",
                                        state.initialTracks)) {
            const std::string reason =
                state.profileWorker ? state.profileWorker->reason() : "native_stream_profile_access_missing";
            sendWorkerStreamFailure(state, kProfileBeginStage, nativeProfileReasonCode(reason));
            if (state.profileWorker && state.profileWorker->win32Error() != 0)
                sendWorkerStreamFailure(state, kProfileWindowsErrorStage, state.profileWorker->win32Error());
            sendStreamUnavailable(state);
            return SessionStartStep::shutdown;
        }
    }
    if (state.startWarmUp) state.startWarmUp(jsonBool(&jsonMember(&message, "audio"), true));

    const bool tracks = jsonString(&jsonMember(&message, "mediaProtocol")) == "tracks-v1";
    if (tracks && state.initialTracks) return startOnInitialTracks(state, message);
    if (!state.displayStatus || tracks) return SessionStartStep::handOn;
    DisplayState display;
    try {
        display = state.displayStatus();
    } catch (...) {
        display = DisplayState{};
    }
    if (!virtualDisplayReady(display)) {
        sendWorkerStreamFailure(state, 11, 0);
        sendStreamUnavailable(state);
        return SessionStartStep::shutdown;
    }
    if (state.profileWorker && !writeWorkerText(state, workerProfileActiveJson(sessionId, display)))
        return SessionStartStep::shutdown;
    if (jsonString(&jsonMember(&message, "monitor")).empty() && !display.monitors.empty()) {
        setJsonString(message, "monitor", display.monitors.front().id);
    }
    try {
        applyCaptureSelection(message, display, state.captureMonitors ? state.captureMonitors() : std::vector<CaptureMonitor>{});
    } catch (...) {
        sendWorkerStreamFailure(state, 12, 0);
        sendStreamUnavailable(state);
        return SessionStartStep::continueLoop;
    }
    return SessionStartStep::handOn;
}

}  // namespace host
