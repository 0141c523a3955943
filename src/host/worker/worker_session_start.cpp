#include "host/worker/worker_session_start.h"

#include "display/topology/readiness/display_readiness.h"
#include "display/topology/owned_monitor_selection.h"
#include "host/worker/worker_display_v2.h"

namespace host {
namespace {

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
    // A prepared display must be the one this start asks for. Of the preparations only the
    // display v2 start is served by this worker, so a start that needs another has nothing to
    // match.
    if (state.v2Session) {
        if (!acceptDisplayV2SessionStart(state, message)) {
            sendWorkerStreamFailure(state, 13, 0);
            return SessionStartStep::shutdown;
        }
    } else if (state.prepared || state.v2Command) {
        sendWorkerStreamFailure(state, 13, 0);
        return SessionStartStep::shutdown;
    } else if (sessionStartNeedsPreparation(message)) {
        return SessionStartStep::shutdown;
    }

    state.streamSessionId = sessionId;
    *state.failureSessionId = sessionId;
    const Json& profile = jsonMember(&message, "consoleProfile");
    state.consoleProfile = jsonHasMember(message, "consoleProfile") && !profile.isNull();
    if (state.startWarmUp) state.startWarmUp(jsonBool(&jsonMember(&message, "audio"), true));

    const bool tracks = jsonString(&jsonMember(&message, "mediaProtocol")) == "tracks-v1";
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
