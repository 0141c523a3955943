#include "host/worker/display/worker_stream_resize.h"

#include <stdexcept>

#include "display/virtual/stream_profile/profile_viewport_result.h"
#include "foundation/time/clocks.h"
#include "host/worker/worker_bind.h"
#include "stream/session/initial_layout.h"
#include "stream/session/resize_decoder_limits.h"
#include "stream/session/resize_results.h"

namespace host {

namespace {

constexpr const char* kInboxTypes[] = {"stream.lossless", "ping",    "stream.tracks.ready", "stream.bitrate",
                                       "stream.resize",   "stream.tracks.resize", "display.scale"};

std::string typeOf(const Json& message) { return jsonString(&jsonMember(&message, "type")); }

bool ask(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

// The resize could not be tried at all: nothing changed, and the service hears why.
WorkerViewportResult unsupported(const DisplayState& display) {
    WorkerViewportResult result;
    result.reason = "unsupported_display_mode";
    result.nativeStage = 1;
    result.unchanged = true;
    result.display = display;
    return result;
}

}  // namespace

bool offerToWorkerInbox(InteractiveWorkerState& state, const Json& message) {
    const std::string type = typeOf(message);
    bool known = false;
    for (const char* t : kInboxTypes) known = known || type == t;
    if (!known) return false;
    ++state.inboxOffered;
    if (type == "stream.lossless") {
        for (Json& queued : state.inbox) {
            if (typeOf(queued) == "stream.lossless") {
                queued = message;
                return true;
            }
        }
    }
    if (state.inbox.size() >= kWorkerInboxLimit) return false;
    state.inbox.push_back(message);
    return true;
}

void passClipboardPacket(InteractiveWorkerState& state, const Json& message) {
    const Json& session = jsonMember(&message, "sessionId");
    if (state.clipboardWorker && session.isString() && std::get<std::string>(session) == state.clipboardSessionId)
        state.clipboardWorker->handleMessage(jsonMember(&message, "payload"),
                                             positiveSafeInteger(jsonNumber(&jsonMember(&message, "generation"), 0)));
}

bool nativeChangeWaitFilter(InteractiveWorkerState& state, const Json& message) {
    const std::string type = typeOf(message);
    if (type == "clip.packet") {
        passClipboardPacket(state, message);
        return true;
    }
    if (type == "input.reset") {
        if (state.agentControl) state.agentControl(message);
        return true;
    }
    if (type == "session.stop" || type == "session.ended") {
        state.stopFlag = true;
        return false;
    }
    return offerToWorkerInbox(state, message);
}

bool preparationWaitFilter(InteractiveWorkerState& state, const Json& message) {
    const std::string type = typeOf(message);
    if (type == "input.reset") {
        if (state.agentControl) state.agentControl(message);
        return true;
    }
    if ((type == "session.stop" || type == "session.ended") &&
        jsonString(&jsonMember(&message, "sessionId")) == state.commandSessionId) {
        state.stopFlag = true;
        return false;
    }
    return offerToWorkerInbox(state, message);
}

WorkerDispatchOutcome serveInitialViewportPrepare(InteractiveWorkerState& state, const Json& message) {
    if (!state.streamSessionId.empty() || state.profileWorker || state.prepared || state.serviceStopping)
        return WorkerDispatchOutcome::shutdown;
    state.prepared = true;
    try {
        const Json command = jsonMember(&message, "sourceCommand");
        const std::optional<StreamResize> viewport = parseInitialViewport(command, true);
        if (!viewport || !state.applyInitialViewport) return WorkerDispatchOutcome::shutdown;
        state.commandSessionId = viewport->sessionId;
        *state.failureSessionId = viewport->sessionId;
        StreamResizeBudget budget;
        budget.clock = [] { return steadyMilliseconds(); };
        budget.cancelled = [&state] { return state.stopFlag.load(); };
        budget.deadlineMs = workerResizeDeadline(message, budget.clock());
        const WorkerViewportResult result = state.applyInitialViewport(
            command, *viewport, budget, [&state](const Json& m) { return preparationWaitFilter(state, m); });
        if (!writeWorkerText(state, initialViewportResultJson(*viewport, result, ask(state.consoleReady))) ||
            !result.ok)
            return WorkerDispatchOutcome::shutdown;
        state.preparedCommand = result.stream;
        return WorkerDispatchOutcome::continueLoop;
    } catch (const std::exception&) {
        return WorkerDispatchOutcome::shutdown;
    }
}

bool serveWorkerStreamResize(InteractiveWorkerState& state, const Json& message) {
    const StreamResize resize = parseStreamResize(message);
    // The console profile records the resize in flight first; one it refuses changes nothing.
    if (state.profileWorker && !state.profileWorker->allowsResize(resize))
        return writeWorkerText(state, "{\"type\":\"stream.resize.failed\"," + resizeIdentityFields(resize) +
                                          ",\"reason\":\"unsupported_display_mode\",\"unchanged\":true}");
    StreamResizeBudget budget;
    budget.clock = [] { return steadyMilliseconds(); };
    budget.cancelled = [&state] { return state.stopFlag.load(); };
    budget.deadlineMs = workerResizeDeadline(message, budget.clock());
    if (state.endStream) state.endStream(true);

    WorkerViewportResult result;
    bool driverChangePossible = true;
    if (state.applyViewport) {
        result = state.applyViewport(state.currentStart, resize, state.currentMonitor, budget,
                                     [&state](const Json& m) { return nativeChangeWaitFilter(state, m); });
        const Json& possible = jsonMember(&result.details, "driverChangePossible");
        driverChangePossible = !possible.isBool() || std::get<bool>(possible);
    } else {
        // This worker has no way to change the monitor: the request is refused as a mode the
        // display cannot take, before anything changed.
        DisplayState display;
        try {
            if (state.displayStatus) display = state.displayStatus();
        } catch (...) {
        }
        result = unsupported(display);
    }
    if (state.profileWorker) {
        state.profileResize = budget;
        completeProfileViewport(*state.profileWorker, result, resize, driverChangePossible);
        state.profileResize.reset();
    }
    Json command;
    if (result.ok) {
        try {
            command = applyResizeDecoderLimits(state.currentStart, result.stream, message);
        } catch (const std::exception&) {
            // The display changed, but the stream cannot follow it: the display needs recovery.
            result.ok = false;
            result.reason = "native_topology_recovery_required";
        }
    }
    if (!writeWorkerText(state, nativeResizeResultJson(resize, result,
                                                           state.profileWorker ? state.profileWorker->profileStage() : 0,
                                                           ask(state.consoleReady)))) return false;
    if (!result.ok) return writeWorkerText(state, nativeResizeFailedJson(resize, result));
    state.currentStart = command;
    if (state.agentControl) state.agentControl(command);
    return true;
}

}  // namespace host
