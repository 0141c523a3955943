#include "host/worker/display/worker_display_v2.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "broker/enrollment/enrollment.h"
#include "display/scale/display_scale_access.h"
#include "display/topology/console_profile/console_profile_request.h"
#include "display/topology/readiness/native_display_status.h"
#include "display/topology/resize_requests.h"
#include "stream/session/resize_decoder_limits.h"
#include "stream/session/initial_layout.h"
#include "stream/session/resize_results.h"
#include "stream/tracks/track_resize.h"
#include "display/v2/v2_restore.h"
#include "display/v2/v2_session_changes.h"
#include "display/virtual/display_state_json.h"
#include "display/virtual/display_status.h"
#include "display/virtual/exchange/owned_monitor_waits.h"
#include "display/virtual/worker/worker_console_check.h"
#include "display/virtual/worker/worker_display_v2_access.h"
#include "foundation/text/text.h"
#include "foundation/time/clocks.h"
#include "host/worker/worker_bind.h"
#include "host/worker/display/worker_stream_resize.h"
#include "media/capture/input_desktop.h"
#include "media/selection/monitor_list.h"

namespace host {
namespace {

std::string textOf(const Json& message, const char* key) { return jsonString(&jsonMember(&message, key)); }

bool desktopAvailable(const InteractiveWorkerState& state) {
    try {
        return state.desktopAvailable ? state.desktopAvailable() : false;
    } catch (...) {
        return false;
    }
}

// What a display v2 request does with the service's other messages while it waits.
bool sessionCommandFilter(InteractiveWorkerState& state, const Json& message) {
    const std::string type = textOf(message, "type");
    if (type == "clip.packet") {
        passClipboardPacket(state, message);
        return true;
    }
    if (type == "input.reset") {
        if (state.agentControl) state.agentControl(message);
        return true;
    }
    if (type == "input") return true;
    if (type == "session.stop" || type == "session.ended") {
        state.stopFlag = true;
        return true;
    }
    return offerToWorkerInbox(state, message);
}

std::int64_t steadyNow() { return steadyMilliseconds(); }

// The budget of a change: what is left of the service's deadline less 5 s for the reply, at
// least 1 s, as an absolute time on the display v2 table's clock.
std::uint64_t changeDeadline(const DisplayV2Session& session, std::int64_t deadline) {
    const std::int64_t remaining = deadline - steadyNow();
    const std::int64_t budget = remaining >= 6000 ? remaining - 5000 : 1000;
    return session.access.nowMs() + static_cast<std::uint64_t>(budget);
}

DisplayState emptyOnFailure(DisplayState state, bool ok) {
    if (!ok) {
        state.activeDisplay = 0;
        state.viewportProvisioning = 0;
    }
    return state;
}

void startWarmUp(InteractiveWorkerState& state, const Json& command) {
    if (state.startWarmUp) state.startWarmUp(jsonBool(&jsonMember(&command, "audio"), true));
}

// The v2 session of this worker; its restore is part of the worker's shutdown.
DisplayV2Session& newV2Session(InteractiveWorkerState& state, const std::optional<NativeConsoleModelProof>& proof) {
    state.v2Session = std::make_unique<DisplayV2Session>();
    state.v2Session->access = state.makeDisplayV2Access(proof, false);
    state.restoreDisplayV2 = [&state](std::int64_t budgetMs) {
        if (!state.v2Session) return true;
        return restoreDisplayV2Topology(*state.v2Session, static_cast<std::uint64_t>(budgetMs)).outcome != 3;
    };
    return *state.v2Session;
}

// The tracks the desktop shows once a track start took effect, with the plan they stream by.
std::optional<DisplayState> trackLayoutShown(InteractiveWorkerState& state, const Json& request,
                                             const NativeTrackResize& tracks) {
    if (!state.trackLayoutAccess) return std::nullopt;
    std::optional<TrackSourcePlan> plan;
    return awaitTrackLayout(request, tracks, plan, state.trackLayoutAccess());
}

const char* boolText(bool v) { return v ? "true" : "false"; }

// What a display v2 resize does before its change: the service's deadline (none: not eligible),
// the stream stopped, the request time-out of a change and the inbox count to report growth of.
struct ResizeStart {
    std::int64_t deadline = 0;
    std::int64_t remaining = 0;
    std::uint32_t offeredBefore = 0;
};
ResizeStart beginDisplayV2Resize(InteractiveWorkerState& state, const Json& message) {
    ResizeStart start;
    try {
        start.deadline = workerResizeDeadline(message, steadyNow());
        start.remaining = start.deadline - steadyNow();
    } catch (...) {
        start.remaining = 0;
    }
    if (state.endStream) state.endStream(true);
    state.v2ReplyTimeoutMs = kDisplayV2ReplyTimeoutMs;
    start.offeredBefore = state.inboxOffered;
    return start;
}

// The display a failed resize reports: as it is now, offering no viewport change.
DisplayState failedResizeDisplay(std::uint32_t servicePid) {
    DisplayState display;
    try {
        display = displayStatusFor(servicePid);
    } catch (...) {
        display = {};
    }
    display.viewportProvisioning = 0;
    return display;
}

}  // namespace

bool acceptDisplayV2SessionStart(InteractiveWorkerState& state, const Json& message) {
    const bool tracks = textOf(message, "mediaProtocol") == "tracks-v1";
    const bool matches = state.v2Command && serializeJson(&*state.v2Command) == serializeJson(&message) &&
                         tracks == state.v2IsTracks;
    state.v2Command.reset();
    return matches;
}

WorkerDispatchOutcome serveWorkerV2Start(InteractiveWorkerState& state, const Json& message) {
    if (!state.streamSessionId.empty() || state.profileWorker || state.prepared || state.v2Session ||
        state.serviceStopping || !state.makeDisplayV2Access)
        return WorkerDispatchOutcome::shutdown;
    state.prepared = true;
    Json command;
    std::optional<NativeConsoleModelProof> proof;
    std::optional<StreamResize> viewport;
    std::int64_t deadline = 0;
    try {
        command = jsonMember(&message, "sourceCommand");
        state.commandSessionId = textOf(command, "sessionId");
        *state.failureSessionId = state.commandSessionId;
        if (textOf(command, "type") != "session.start" || textOf(command, "mode") != "stream" ||
            textOf(command, "mediaProtocol") == "tracks-v1" || jsonHasMember(command, "streamProfileTracksProtocol"))
            return WorkerDispatchOutcome::shutdown;
        if (jsonHasMember(command, "initialViewport")) {
            viewport = parseInitialViewport(command, true);
            if (!viewport) return WorkerDispatchOutcome::shutdown;
        }
        if (jsonHasMember(command, "consoleProfile") && !jsonMember(&command, "consoleProfile").isNull())
            proof = parseConsoleProfileRequest(command, false);
        deadline = workerResizeDeadline(message, steadyNow());
    } catch (...) {
        sendWorkerStreamFailure(state, 17, 0);
        return WorkerDispatchOutcome::shutdown;
    }
    std::uint32_t width = 0, height = 0;
    if (viewport) {
        width = viewport->width;
        height = viewport->height;
        // The stream starts as the viewport's first resize.
        setJsonString(command, "requestId", viewport->requestId);
        setJsonString(command, "resizeId", viewport->resizeId);
        setJsonNumber(command, "epoch", viewport->epoch);
        std::get<JsonObject>(command).erase("initialViewport");
    } else {
        try {
            for (const NativeDisplayTarget& t : state.readOwnedTargets())
                if (t.id == "0") width = t.width, height = t.height;
        } catch (...) {
        }
    }
    if (state.endStream) state.endStream(true);
    state.v2ReplyTimeoutMs = kDisplayV2ReplyTimeoutMs;
    startWarmUp(state, command);
    DisplayV2Session& session = newV2Session(state, proof);

    DisplayState display;
    Json checked = command;  // with the capture members of the monitor that settled
    auto settled = [&] {
        checked = command;
        const std::optional<DisplayState> seen = state.waitSelectedMonitor(checked, width, height);
        if (seen) display = *seen;
        return seen.has_value();
    };
    DisplayV2ChangeResult result;
    startOwnedDisplayV2(session, result, state.commandSessionId, width, height, proof.has_value(),
                        changeDeadline(session, deadline), settled);
    const bool ok = result.ok;
    const std::string shown = displayStateJson(emptyOnFailure(display, ok));
    // A viewport start hands the service the command the stream starts with, and the session
    // start must be that command.
    const std::string reply =
        viewport ? initialViewportV2ResultJson(*viewport, result, ok, desktopAvailable(state), shown, serializeJson(&checked))
                 : workerV2StartedJson(state.commandSessionId, result, ok, desktopAvailable(state), shown);
    if (!writeWorkerText(state, reply) || !ok) return WorkerDispatchOutcome::shutdown;
    state.v2Command = viewport ? checked : command;
    return WorkerDispatchOutcome::continueLoop;
}

WorkerDispatchOutcome serveWorkerV2TracksStart(InteractiveWorkerState& state, const Json& message) {
    if (!state.streamSessionId.empty() || state.profileWorker || state.prepared || state.v2Session ||
        state.serviceStopping || !state.makeDisplayV2Access)
        return WorkerDispatchOutcome::shutdown;
    state.prepared = true;
    Json command;
    NativeTrackResize tracks;
    std::int64_t deadline = 0;
    try {
        command = jsonMember(&message, "sourceCommand");
        state.commandSessionId = textOf(command, "sessionId");
        *state.failureSessionId = state.commandSessionId;
        if (textOf(command, "type") != "session.start" || textOf(command, "mode") != "stream" ||
            textOf(command, "mediaProtocol") != "tracks-v1")
            return WorkerDispatchOutcome::shutdown;
        // Profile tracks belong to the console stream profile, which this start does not run.
        if (jsonHasMember(command, "streamProfileTracksProtocol") || jsonHasMember(command, "consoleProfile"))
            return WorkerDispatchOutcome::shutdown;
        tracks = initialSourceTrackResize(command);
        deadline = workerResizeDeadline(message, steadyNow());
    } catch (...) {
        sendWorkerStreamFailure(state, 17, 0);
        return WorkerDispatchOutcome::shutdown;
    }
    if (state.endStream) state.endStream(true);
    state.v2ReplyTimeoutMs = kDisplayV2ReplyTimeoutMs;
    DisplayV2Session& session = newV2Session(state, std::nullopt);
    state.v2IsTracks = true;

    const std::vector<DisplayV2Output> outputs = trackResizeOutputs(tracks);
    DisplayState display;
    auto settled = [&] {
        const std::optional<DisplayState> seen = trackLayoutShown(state, command, tracks);
        if (seen) display = *seen;
        return seen.has_value();
    };
    DisplayV2ChangeResult result;
    startOwnedTracksV2(session, result, state.commandSessionId, outputs, false, changeDeadline(session, deadline),
                       settled);
    const bool ok = result.ok;
    const std::string reply = tracksStartedJson(state.commandSessionId, result, ok, desktopAvailable(state),
                                                displayStateJson(emptyOnFailure(display, ok)));
    if (!writeWorkerText(state, reply) || !ok) return WorkerDispatchOutcome::shutdown;
    state.v2Command = command;
    return WorkerDispatchOutcome::continueLoop;
}

bool serveDisplayV2TracksResize(InteractiveWorkerState& state, const Json& message, WorkerDispatchOutcome& outcome) {
    if (!state.v2Session) return false;
    outcome = WorkerDispatchOutcome::continueLoop;
    const NativeTrackResize resize = parseNativeTrackResize(message);
    const auto [deadline, remaining, offeredBefore] = beginDisplayV2Resize(state, message);
    DisplayV2Session& session = *state.v2Session;
    bool eligible = false;
    // The tracks before this request, under its identity: what a failed change falls back to.
    std::optional<NativeTrackResize> fallback;
    try {
        const NativeTrackResize previous = initialSourceTrackResize(state.currentStart);
        eligible = remaining > 0 && state.v2IsTracks && session.active && resize.sessionId == state.streamSessionId &&
                   textOf(state.currentStart, "mediaProtocol") == "tracks-v1" && previous.isFollowedBy(resize);
        if (eligible) fallback = restoredTrackResize(previous, resize);
    } catch (...) {
        fallback.reset();
    }
    // The change is confirmed against the request it makes; the restore against the tracks before.
    TrackLayoutConfirmation confirmation;
    confirmation.current = resize;
    confirmation.fallbackRequest = state.currentStart;
    if (eligible) {
        try {
            confirmation.changeRequest = sessionStartWithResizeLimits(state.currentStart, message);
            mergeTrackResizeRequest(confirmation.changeRequest, resize);
        } catch (const std::exception&) {
            eligible = false;
        }
    }
    DisplayV2ChangeResult result;
    DisplayState display;
    bool restored = false;
    auto settledOn = [&](const NativeTrackResize& confirming) {
        return [&state, &display, &confirmation, &confirming] {
            const bool shown = state.trackLayoutAccess &&
                               confirmTrackLayout(confirmation, confirming, state.trackLayoutAccess());
            if (shown) display = *confirmation.state;
            return shown;
        };
    };
    if (!eligible) {
        setDisplayV2Failure(result, 1, "display_v2_ineligible");
    } else {
        const std::uint64_t fullDeadline = changeDeadline(session, deadline);
        std::uint64_t firstDeadline = fullDeadline;
        // A long budget keeps 20 s for putting the previous tracks back.
        if (fallback && fullDeadline > session.access.nowMs() + 30000) firstDeadline = fullDeadline - 20000;
        changeOwnedDisplaySizesV2(session, result, trackResizeOutputs(resize), firstDeadline, settledOn(resize),
                                  fallback.has_value());
        if (!result.ok && fallback && session.active) {
            // Without the fallback flag a failure here restores the recorded topology.
            DisplayV2ChangeResult back;
            changeOwnedDisplaySizesV2(session, back, trackResizeOutputs(*fallback), fullDeadline, settledOn(*fallback),
                                      false);
            restored = back.ok;
            if (!restored) {
                result.stage = back.stage;
                result.windowsError = back.windowsError;
                result.foreignChange = back.foreignChange;
                result.restoreAttempted = back.restoreAttempted;
                result.restore = back.restore;
            }
        }
    }
    const bool ok = result.ok;
    if (!ok && !restored) display = failedResizeDisplay(state.servicePid);
    const std::string reply = tracksResizeResultJson(resize, result, ok, desktopAvailable(state), displayStateJson(display),
                                                     state.inboxOffered - offeredBefore);
    if (!writeWorkerText(state, reply)) {
        outcome = WorkerDispatchOutcome::shutdown;
        return true;
    }
    if (ok || restored) {
        if (restored &&
            !writeWorkerText(state, streamTracksResizeRestoredJson(*fallback, "display_change_failed"))) {
            outcome = WorkerDispatchOutcome::shutdown;
            return true;
        }
        // The previous tracks go on under this request's identity, so that the client's next
        // request follows them.
        state.currentStart = confirmation.request;
        if (state.agentControl) state.agentControl(state.currentStart);
        reapplyTrackDisplayScales(state, state.currentStart);
        return true;
    }
    if (!writeWorkerText(state, streamTracksResizeFailedJson(resize, "display_change_failed")))
        outcome = WorkerDispatchOutcome::shutdown;
    return true;
}

WorkerDispatchOutcome serveWorkerV2Restore(InteractiveWorkerState& state, const Json& message) {
    if (!state.streamSessionId.empty() || state.profileWorker || state.prepared || state.v2Session ||
        !state.makeDisplayV2Access)
        return WorkerDispatchOutcome::shutdown;
    DisplayV2RestoreResult result;
    result.outcome = 3;
    state.v2ReplyTimeoutMs = kDisplayV2ShutdownReplyTimeoutMs;
    try {
        DisplayV2Session session;
        session.access = state.makeDisplayV2Access(std::nullopt, jsonBool(&jsonMember(&message, "discardStale"), false));
        result = restoreDisplayV2Topology(session, kDisplayV2RestoreBudgetMs);
    } catch (...) {
    }
    writeWorkerText(state, displayV2RestoredJson(result));
    return WorkerDispatchOutcome::shutdown;
}

bool serveDisplayV2StreamResize(InteractiveWorkerState& state, const Json& message, WorkerDispatchOutcome& outcome) {
    if (!state.v2Session) return false;
    outcome = WorkerDispatchOutcome::continueLoop;
    const StreamResize resize = parseStreamResize(message);
    const std::int64_t arrivedMs = steadyNow();
    const auto [deadline, remaining, offeredBefore] = beginDisplayV2Resize(state, message);
    const std::int64_t stoppedMs = steadyNow();
    std::int64_t confirmMs = 0;
    DisplayV2Session& session = *state.v2Session;

    // A start without "epoch" streams at epoch 0 (its stream description says so): the stream
    // start refused any epoch that was not a number.
    const double startEpoch = jsonNumber(&jsonMember(&state.currentStart, "epoch"), 0);
    bool eligible = remaining > 0 && session.active && resize.monitor == "0" &&
                    resize.sessionId == state.streamSessionId &&
                    textOf(state.currentStart, "resizeProtocol") == "epoch-v1" &&
                    startEpoch < static_cast<double>(resize.epoch);
    DisplayV2ChangeResult result;
    Json next = state.currentStart;
    DisplayState display;
    std::optional<ViewportEncoderSize> encoder;
    if (eligible) {
        try {
            next = sessionStartWithResizeLimits(state.currentStart, message);
            // The stream keeps the encoder size its limits give; the display takes the resize's.
            encoder = parseViewportEncoderLimits(next);
        } catch (const std::exception&) {
            eligible = false;
        }
    }
    if (!eligible) {
        setDisplayV2Failure(result, 1, "display_v2_ineligible");
    } else {
        setJsonString(next, "type", "session.start");
        setJsonString(next, "requestId", resize.requestId);
        setJsonString(next, "resizeId", resize.resizeId);
        setJsonNumber(next, "epoch", resize.epoch);
        setJsonNumber(next, "width", encoder ? encoder->width : resize.width);
        setJsonNumber(next, "height", encoder ? encoder->height : resize.height);
        setJsonNumber(next, "fps", resize.fps);
        setJsonString(next, "monitor", "0");
        auto settled = [&] {
            const std::int64_t waitStart = steadyNow();
            const std::optional<DisplayState> seen = state.waitSelectedMonitor(next, resize.width, resize.height);
            confirmMs += steadyNow() - waitStart;
            if (seen) display = *seen;
            return seen.has_value();
        };
        changeOwnedDisplaySizeV2(session, result, resize.width, resize.height, changeDeadline(session, deadline), settled);
    }
    const std::int64_t changedMs = steadyNow();
    const bool ok = result.ok;
    if (!ok) display = failedResizeDisplay(state.servicePid);
    const std::string reply =
        "{\"type\":\"worker.resize.result\"," + resizeIdentityFields(resize) + ",\"ok\":" + boolText(ok) +
        ",\"nativeStage\":" + std::to_string(displayV2NativeStage(result, ok)) +
        ",\"nativeError\":" + std::to_string(displayV2NativeError(result, ok)) +
        ",\"nativeReason\":0,\"consoleReturned\":" + boolText(result.consoleRemoved) +
        ",\"profileStage\":0,\"desktopAvailable\":" + boolText(desktopAvailable(state)) +
        resizeRetryCountersJson(result, state.inboxOffered - offeredBefore) + ",\"display\":" + displayStateJson(display) + "}";
    if (!writeWorkerText(state, reply)) {
        outcome = WorkerDispatchOutcome::shutdown;
        return true;
    }
    if (ok) {
        state.currentStart = next;
        // The restarted stream's first description reports how long each step of the resize took.
        const auto measured = [](std::uint64_t ms) {
            return resizeStageMs(static_cast<std::int64_t>(std::min<std::uint64_t>(ms, kResizeStageCapMs)));
        };
        const ResizeStages stages{resizeStageMs(stoppedMs - arrivedMs), resizeStageMs(changedMs - stoppedMs),
                                  measured(result.sdkMs), measured(result.topologyMs), resizeStageMs(confirmMs),
                                  0, 0, 0, 0};
        const Json timed = withResizeStages(state.currentStart, stages);
        if (state.agentControl) state.agentControl(timed);
        reapplySessionDisplayScale(state, state.currentStart);
        return true;
    }
    const bool rolledBack = result.restoreAttempted;
    const std::string failed = "{\"type\":\"stream.resize.failed\"," + resizeIdentityFields(resize) + ",\"reason\":\"" +
                               (result.unsupportedMode ? "unsupported_display_mode" : "display_change_failed") +
                               "\",\"unchanged\":" + boolText(result.unsupportedMode) +
                               ",\"rollbackAttempted\":" + boolText(rolledBack) +
                               ",\"rollbackSucceeded\":" + boolText(rolledBack && result.restore.outcome != 3) + "}";
    if (!writeWorkerText(state, failed)) {
        outcome = WorkerDispatchOutcome::shutdown;
        return true;
    }
    if (result.unsupportedMode && state.agentControl) {
        state.agentControl(state.currentStart);
        reapplySessionDisplayScale(state, state.currentStart);
    }
    return true;
}

void serveDisplayScale(InteractiveWorkerState& state, const Json& message) {
    const std::optional<std::int32_t> scale = parseDisplayScaleMessage(message);
    if (!scale || state.streamSessionId.empty() || textOf(message, "sessionId") != state.streamSessionId) return;
    try {
        if (state.outputScale.initialised && state.outputScale.supported && !state.outputScale.outputIds.empty()) {
            if (const auto results = state.outputScale.requestScale(*scale))
                writeWorkerText(state, displayScaleOutputsJson(state.streamSessionId, *results));
        } else if (const auto result = state.sessionScale.requestScale(*scale)) {
            if (!state.sessionScale.displayName.empty())
                writeWorkerText(state, displayScaleAppliedJson(state.streamSessionId, *result));
        }
    } catch (...) {
        // A scale that cannot be answered is dropped; the stream goes on.
    }
}

void reapplySessionDisplayScale(InteractiveWorkerState& state, const Json& sessionStart) {
    if (textOf(sessionStart, "mediaProtocol") == "tracks-v1") return;
    try {
        const std::optional<DisplayScaleResult> result = state.sessionScale.selectDisplayFromMessage(sessionStart);
        if (result && !state.sessionScale.displayName.empty())
            writeWorkerText(state, displayScaleAppliedJson(state.streamSessionId, *result));
    } catch (...) {
    }
}

void reapplyTrackDisplayScales(InteractiveWorkerState& state, const Json& sessionStart) {
    try {
        const NativeTrackResize tracks = initialSourceTrackResize(sessionStart);
        const DisplayState display = displayStatusFor(state.servicePid);
        std::vector<DisplayScaleTrackOutput> outputs;
        for (const NativeTrack& t : tracks.tracks) {
            DisplayScaleTrackOutput output{t.id, {}};
            for (const DisplayMonitor& m : display.monitors)
                if (m.id == t.id) output.displayDeviceName = toWide(m.displayDeviceName);
            outputs.push_back(std::move(output));
        }
        if (const auto results = state.outputScale.selectOutputs(sessionStart, outputs))
            writeWorkerText(state, displayScaleOutputsJson(state.streamSessionId, *results));
    } catch (...) {
    }
}

WorkerDisplayV2Binding workerPipeDisplayV2Binding(InteractiveWorkerState& state) {
    WorkerDisplayV2Binding binding;
    binding.io = state.io;
    binding.pipe = state.pipe;
    binding.stopFlag = &state.stopFlag;
    binding.writeMutex = &state.writeMutex;
    binding.servicePid = state.servicePid;
    return binding;
}

void installPlatformDisplayV2(InteractiveWorkerState& state) {
    state.sessionScale = DisplayScaleStore(nativeDisplayScaleAccess());
    state.outputScale = DisplayScaleOutputs(nativeDisplayScaleAccess());
    state.restoreScales = [&state] {
        try {
            state.sessionScale.restorePrevious();
        } catch (...) {
        }
        try {
            state.outputScale.restorePrevious();
        } catch (...) {
        }
    };
    state.readOwnedTargets = [&state] { return readOwnedTargets(state.servicePid); };
    state.makeDisplayV2Access = [&state](const std::optional<NativeConsoleModelProof>& proof, bool discardStale) {
        WorkerDisplayV2Binding binding = workerPipeDisplayV2Binding(state);
        binding.otherMessage = [&state](const Json& message) { return sessionCommandFilter(state, message); };
        binding.requestTimeoutMs = &state.v2ReplyTimeoutMs;
        binding.mayChangeDisplays = [] {
            return workerConsoleCheck(platformWorkerConsoleAccess(isInputDesktopCurrent), true);
        };
        binding.discardStale = discardStale;
        // A console model proof lets the start find the console display it replaces.
        binding.machineUuid = [] { return readSmbiosUuid(); };
        binding.remoteSession = [] {
            const NativeDisplayStatusAccess status = platformNativeDisplayStatusAccess();
            return !status.remoteSession || status.remoteSession();
        };
        binding.adapterIdentity = [](DisplayConfigLuid luid) { return queryNativeConsoleAdapterIdentity(luid); };
        return workerDisplayV2Access(binding, proof);
    };
    state.trackLayoutAccess = [&state] {
        TrackLayoutWaitAccess access;
        access.displayState = [&state] { return displayStatusFor(state.servicePid); };
        access.monitors = [] { return listCaptureMonitors(); };
        access.clipboardWindow = [] { return probeClipboardWindow(); };
        access.tickMs = machineTickMilliseconds;
        access.sleepMs = [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
        access.steadyNs = [] {
            return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count();
        };
        return access;
    };
    state.waitSelectedMonitor = [&state](Json& request, std::uint32_t width, std::uint32_t height) {
        SelectedTopologyAccess access;
        // The native display's own view, which says whether it takes a client's viewport size.
        access.status = [&state] { return displayStatusFor(state.servicePid); };
        access.monitors = []() -> std::optional<std::vector<CaptureMonitor>> {
            try {
                return listCaptureMonitors();
            } catch (...) {
                return std::nullopt;
            }
        };
        access.clipboardWindow = [] { return true; };
        access.now = machineTickMilliseconds;
        access.sleep = [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
        return waitForSelectedMonitorTopology(request, width, height, access);
    };
}

}  // namespace host
