// The part of the dispatch that ends and starts a session, routes the session's clipboard
// packets to its clipboard worker, the profile and console requests and the service's display
// and catalog requests to their handlers.
#include "host/worker/worker_dispatch.h"

#include "host/bridge/session/console_transfer_protocol.h"
#include "host/worker/display/worker_display_requests.h"
#include "host/worker/display/worker_display_v2.h"
#include "host/worker/display/worker_qemu_console.h"
#include "host/worker/worker_session_start.h"
#include "host/worker/display/worker_stream_resize.h"
#include "host/worker/display/worker_tracks_resize.h"

namespace host {

WorkerDispatchOutcome dispatchWorkerMessage(InteractiveWorkerState& state, Json message) {
    const std::string typeText = jsonString(&jsonMember(&message, "type"));
    const std::string_view type = typeText;  // a view's comparisons look at the lengths first
    if (state.serviceStopping && type != "worker.profile.recover") return WorkerDispatchOutcome::shutdown;

    if (type == "worker.profile.recover") {
        // A fresh worker takes over a profile an earlier one left; it ends after the attempt, and
        // its stop report carries the result.
        if (!state.streamSessionId.empty() || !state.commandSessionId.empty()) return WorkerDispatchOutcome::shutdown;
        state.streamSessionId = jsonString(&jsonMember(&message, "sessionId"));
        *state.failureSessionId = state.streamSessionId;
        state.consoleProfile = true;
        state.recoverHandled = true;
        state.recoverResult = false;
        const Json& generation = jsonMember(&message, "generation");
        if (generation.isNumber() && isWholeNumberInRange(std::get<double>(generation), 1, 4294967295.0) &&
            state.makeProfileWorker) {
            state.profileWorker = state.makeProfileWorker(jsonString(&jsonMember(&message, "deviceInstanceId")),
                                                          static_cast<std::uint32_t>(std::get<double>(generation)));
            if (state.profileWorker) state.recoverResult = state.profileWorker->recover(message);
        }
        return WorkerDispatchOutcome::shutdown;
    }
    if (type == "session.stop" || type == "session.ended") {
        const std::string sessionId = jsonString(&jsonMember(&message, "sessionId"));
        if (!state.streamSessionId.empty()) {
            return sessionId == state.streamSessionId ? WorkerDispatchOutcome::shutdown
                                                      : WorkerDispatchOutcome::continueLoop;
        }
        return sessionId == state.commandSessionId ? WorkerDispatchOutcome::shutdown
                                                   : WorkerDispatchOutcome::continueLoop;
    }
    if (type == "clip.packet") {
        const Json& session = jsonMember(&message, "sessionId");
        if (state.clipboardWorker && session.isString() && std::get<std::string>(session) == state.clipboardSessionId) {
            state.clipboardWorker->handleMessage(jsonMember(&message, "payload"),
                                                 positiveSafeInteger(jsonNumber(&jsonMember(&message, "generation"), 0)));
        }
        return WorkerDispatchOutcome::continueLoop;
    }
    if (type == "worker.console.prepare") {
        // The console transfer of this worker's session; a malformed prepare is not answered.
        const StreamConsoleWorkerAccess access = platformStreamConsoleWorkerAccess(
            [&state](const std::string& text) { return writeWorkerText(state, text); },
            [&state](std::int64_t timeoutMs) {
                return readServiceReply(state.io, state.pipe, state.stopFlag, timeoutMs, kConsoleWorkerReplyMaxBytes);
            },
            [&state] { return state.stopFlag.load(); });
        try {
            prepareStreamConsoleWorker(message, access);
        } catch (const std::exception&) {
        }
        // The hand-off is this worker's whole task: it serves nothing after it.
        return WorkerDispatchOutcome::shutdown;
    }
    if (type == "worker.profile.expired.restore") {
        // Only a worker that has accepted nothing else restores; a restore that cannot run or did
        // not succeed ends the worker.
        if (!state.streamSessionId.empty() || !state.commandSessionId.empty() || state.profileWorker || state.prepared ||
            state.preparedCommand || state.v2Command || state.v2Session || !state.restoreExpiredConsole)
            return WorkerDispatchOutcome::shutdown;
        try {
            return state.restoreExpiredConsole(message) ? WorkerDispatchOutcome::continueLoop
                                                        : WorkerDispatchOutcome::shutdown;
        } catch (...) {
            return WorkerDispatchOutcome::shutdown;
        }
    }
    if (type == "worker.profile.observe" || type == "worker.profile.retire.observe") {
        // Only a worker that has taken no session observes; an unanswered request ends it.
        const auto& observe = type == "worker.profile.observe" ? state.observeProfile : state.observeRetirement;
        if (!state.streamSessionId.empty() || !state.commandSessionId.empty() || !observe)
            return WorkerDispatchOutcome::shutdown;
        std::optional<std::string> reply;
        try {
            reply = observe(message);
        } catch (...) {
        }
        return reply && writeWorkerText(state, *reply) ? WorkerDispatchOutcome::continueLoop
                                                       : WorkerDispatchOutcome::shutdown;
    }
    if (type == "worker.v2.start") return serveWorkerV2Start(state, message);
    if (type == "worker.v2.tracks.start") return serveWorkerV2TracksStart(state, message);
    if (type == "worker.v2.restore") return serveWorkerV2Restore(state, message);
    if (type == "worker.qemu-console.prepare") return serveQemuConsolePrepare(state, message);
    if (type == "worker.initial.tracks.prepare") return serveInitialTracksPrepare(state, message);
    if (type == "worker.initial.prepare") return serveInitialViewportPrepare(state, message);
    if (type == "stream.resize") {
        WorkerDispatchOutcome outcome = WorkerDispatchOutcome::continueLoop;
        if (serveDisplayV2StreamResize(state, message, outcome)) return outcome;
        return serveWorkerStreamResize(state, message) ? WorkerDispatchOutcome::continueLoop
                                                       : WorkerDispatchOutcome::shutdown;
    }
    if (type == "worker.display.prepare") return serveWorkerDisplayPrepare(state, message);
    if (type == "worker.catalog.prepare") return serveWorkerCatalogPrepare(state, message);
    if (type == "worker.probe" || type == "worker.native.activate") return serveWorkerDisplayProbe(state, message);
    if (type == "display.scale") {
        serveDisplayScale(state, message);
        return WorkerDispatchOutcome::continueLoop;
    }
    if (type == "stream.tracks.resize") {
        WorkerDispatchOutcome outcome = WorkerDispatchOutcome::continueLoop;
        if (serveDisplayV2TracksResize(state, message, outcome)) return outcome;
        if (state.profileWorker) return serveProfileTracksResize(state, message);
        serveWorkerTracksResize(state, message);
        return WorkerDispatchOutcome::continueLoop;
    }
    if (type == "session.start") {
        switch (prepareSessionStart(state, message)) {
            case SessionStartStep::shutdown: return WorkerDispatchOutcome::shutdown;
            case SessionStartStep::continueLoop: return WorkerDispatchOutcome::continueLoop;
            case SessionStartStep::handOn: break;
        }
        const std::string sessionId = state.streamSessionId;
        state.currentMonitor = jsonString(&jsonMember(&message, "monitor"));
        state.currentStart = message;
        // The new session's clipboard worker replaces (and so ends) any earlier one.
        state.clipboardWorker.reset();
        state.clipboardSessionId = sessionId;
        if (state.makeClipboardWorker) {
            try {
                state.clipboardWorker = state.makeClipboardWorker(sessionId);
            } catch (...) {
                // The session runs without clipboard redirection.
            }
        }
    }
    // A display v2 track session's owned monitors were set by its start.
    if (type == "session.start" && jsonString(&jsonMember(&message, "mediaProtocol")) == "tracks-v1" &&
        !state.v2Session && !state.initialTracks && !startWithInitialTracks(state, message))
        return WorkerDispatchOutcome::continueLoop;
    // The agent takes the message as read: written and read once more, it would cost every input
    // event a second writing and parse.
    if (type != "session.start") {
        if (state.agentControl) state.agentControl(std::move(message));
        return WorkerDispatchOutcome::continueLoop;
    }
    if (state.agentControl) state.agentControl(message);
    if (state.v2Session && state.v2IsTracks)
        reapplyTrackDisplayScales(state, message);
    else
        reapplySessionDisplayScale(state, message);
    return WorkerDispatchOutcome::continueLoop;
}

}  // namespace host
