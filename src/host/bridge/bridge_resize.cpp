// A single-monitor session's resize after its admission: the native display service's answers to
// the worker's change requests, the worker's result with its events, and the stream description
// (or failure) that completes the resize.
#include "host/bridge/bridge_resize.h"

#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/maintenance/display_state_parse.h"
#include "host/bridge/service_bridge.h"
#include "stream/session/initial_layout.h"
#include "stream/session/resize_decoder_limits.h"
#include "stream/session/resize_results.h"
#include "stream/session/stream_size.h"

namespace host {

namespace {

constexpr std::int64_t kResizeAction = 202;

std::string typeText(const Json& message) { return jsonString(&jsonMember(&message, "type")); }

bool numberEquals(const Json& message, const char* key, double expected) {
    const Json& value = jsonMember(&message, key);
    return value.isNumber() && std::get<double>(value) == expected;
}

}  // namespace

// Console display mode reports the display v2 change's retries.
void ServiceBridge::logResizeRetryEvents(const Json& result, std::int64_t ok) {
    const std::pair<const char*, std::pair<std::int64_t, std::uint32_t>> retries[] = {
        {"deferredPackets", {410, 1024}}, {"sdkRetries", {411, 64}}, {"confirmRetries", {412, 64}}};
    for (const auto& [key, stageAndLimit] : retries) {
        const std::uint32_t count = readOptionalUnsigned(result, key, stageAndLimit.second).value_or(0);
        if (count != 0) logAction({{"action", kResizeAction}, {"stage", stageAndLimit.first}, {"error", count}, {"ok", ok}});
    }
}

void ServiceBridge::logTrackResultEvents(const Json& result, const NativeResizeOutcome& outcome,
                                         const NativeTrackResize& pending) {
    const std::int64_t ok = jsonBool(&jsonMember(&result, "ok"), false) ? 1 : 0;
    const std::int64_t width = pending.tracks.empty() ? 0 : pending.tracks.front().width;
    const std::int64_t height = pending.tracks.empty() ? 0 : pending.tracks.front().height;
    logAction({{"action", kResizeAction},
               {"stage", outcome.nativeStage + 100},
               {"error", outcome.nativeError},
               {"ok", ok},
               {"width", width},
               {"height", height},
               {"monitors", static_cast<std::int64_t>(pending.tracks.size())}});
    if (outcome.consoleReturned) logAction({{"action", kResizeAction}, {"stage", 400}, {"ok", ok}, {"active", 1}});
    logResizeRetryEvents(result, ok);
}

void ServiceBridge::logTrackRestored(std::size_t monitors) {
    logAction({{"action", kResizeAction}, {"stage", 420}, {"ok", 1}, {"monitors", static_cast<std::int64_t>(monitors)}});
}

void addResizeStreamAccess(StreamBridgeAccess& stream) {
    stream.parseStreamResize = [](const Json& message, bool) {
        const StreamResize r = parseStreamResize(message);
        return StreamResizeRequest{r.sessionId, r.requestId, r.resizeId, r.monitor,
                                   r.epoch,     r.width,     r.height,   static_cast<std::int32_t>(r.fps)};
    };
    stream.parseResizeDecoderLimits = [](const Json& message, bool streamSizeV2) -> std::optional<ResizeDecoderLimits> {
        const std::optional<DecoderLimits> limits = parseResizeDecoderLimits(message, streamSizeV2);
        if (!limits) return std::nullopt;
        return ResizeDecoderLimits{limits->maxWidth, limits->maxHeight, limits->maxPixels, limits->maxPixelRate};
    };
    stream.parseViewportEncoderLimits = [](const Json& sessionStart) {
        const std::optional<ViewportEncoderSize> size = parseViewportEncoderLimits(sessionStart);
        return size ? ViewportEncoderLimits{size->width, size->height, true} : ViewportEncoderLimits{};
    };
}

template <typename Authorization>
void ServiceBridge::completeResizeAuthorization(Authorization& authorization, bool rollback) {
    const BridgeDisplayAccess& display = neighbours_.display;
    const std::uint32_t windowsSession = windowsSessionId_.load();
    authorization.consoleActive = platform_.isActiveConsoleUserSession(windowsSession);
    authorization.unlocked = platform_.isSessionUnlocked(windowsSession);
    try {
        authorization.nativeEnabled =
            authorization.nativeEnabled && display.nativeDisplayModeEnabled && display.nativeDisplayModeEnabled();
    } catch (...) {
        authorization.nativeEnabled = false;
    }
    authorization.stopping = stopping_.load() || sessionEnded_.load();
    authorization.clock = [this] { return platform_.steadyNs() / 1000000; };
    // The owner's scope as it is now: the worker's baseline, taken earlier, must lead up to it.
    // A rollback needs none.
    try {
        if (authorization.request && !rollback && display.sessionRecoveryScope)
            authorization.scope = display.sessionRecoveryScope(windowsSession);
    } catch (...) {
        authorization.scope.reset();
    }
}

NativeResizeAuthorization ServiceBridge::nativeResizeAuthorization() {
    NativeResizeAuthorization authorization;
    authorization.deadline = workerDeadline_.dueMs();
    {
        std::lock_guard lock(displayStateMutex_);
        // A session that starts with a viewport of its own awaits it until the worker's result
        // was accepted; afterwards only a resize the bridge admitted.
        if (sessionDisplay_.initialViewport.armed && !sessionDisplay_.initialViewport.accepted)
            authorization.request = sessionDisplay_.initialViewport.viewport;
        else if (sessionDisplay_.resizePending && !sessionDisplay_.initialViewport.armed)
            authorization.request = sessionDisplay_.pendingRequest;
    }
    authorization.nativeEnabled = true;
    completeResizeAuthorization(authorization, false);
    return authorization;
}

NativeTracksResizeAuthorization ServiceBridge::nativeTracksResizeAuthorization(bool rollback) {
    NativeTracksResizeAuthorization authorization;
    {
        std::lock_guard lock(displayStateMutex_);
        authorization.deadline = workerDeadline_.dueMs();
        // Only a layout change the bridge admitted (or the starting tracks) and still awaits.
        if (sessionDisplay_.trackResize.protocol && sessionDisplay_.trackResize.pending &&
            sessionDisplay_.trackResize.pending->sessionId == session_.id)
            authorization.request = sessionDisplay_.trackResize.pending;
        authorization.nativeEnabled = authorization.request.has_value() && neighbours_.display.hasNativeDisplayService;
    }
    completeResizeAuthorization(authorization, rollback);
    return authorization;
}

int ServiceBridge::handleResizeMessage(const Json& message, std::int64_t& lastVideoNs) {
    const std::string type = typeText(message);
    if (type != "worker.resize.result" && type != "stream.info" && type != "stream.resize.failed") return 0;
    const BridgeDisplayAccess& display = neighbours_.display;
    const std::uint32_t windowsSession = windowsSessionId_.load();
    const bool unlocked = platform_.isSessionUnlocked(windowsSession);
    const bool activeUser = platform_.activeUserSessionId() == windowsSession;
    std::lock_guard lock(displayStateMutex_);
    // A session that starts with a viewport of its own: its launch exchange judges the worker's
    // result, and the stream's first description at that viewport confirms it.
    if (sessionDisplay_.initialViewport.armed && !sessionDisplay_.initialViewport.confirmed) {
        if (!sessionDisplay_.initialViewport.accepted) return 0;
        if (type != "stream.info") return -1;
        const StreamResize& r = sessionDisplay_.initialViewport.viewport;
        const DisplayState shown = displayCache_.snapshot(windowsSession, unlocked);
        // The encoded size: even, from 16 up to the session start's own.
        const auto encoded = [&](const char* key, std::uint32_t limit) {
            const Json& value = jsonMember(&message, key);
            if (!value.isNumber()) return false;
            const double d = std::get<double>(value);
            return isWholeNumberInRange(d, 16, limit) && static_cast<std::uint64_t>(d) % 2 == 0;
        };
        const bool fits =
            !stopping_.load() && platform_.isActiveConsoleUserSession(windowsSession) && unlocked && activeUser &&
            sessionDisplay_.initialViewport.identity.matches(message) && satisfiesViewport(shown, r) &&
            jsonString(&jsonMember(&message, "codec")) == "h264" && numberEquals(message, "sourceWidth", r.width) &&
            numberEquals(message, "sourceHeight", r.height) && numberEquals(message, "fpsTarget", r.fps) &&
            encoded("width", sessionDisplay_.initialViewport.startWidth) &&
            encoded("height", sessionDisplay_.initialViewport.startHeight);
        if (!fits) return -1;
        sessionDisplay_.initialViewport.confirmed = true;
        sessionDisplay_.lastResizeEpoch = r.epoch;
        sessionDisplay_.resizePending = false;
        workerDeadline_.end(WorkerDeadlineKind::initialViewport);
        lastVideoNs = platform_.steadyNs();
        return 0;
    }
    const bool pending = sessionDisplay_.resizePending && sessionDisplay_.pendingRequest.has_value();

    if (type == "worker.resize.result") {
        if (!pending || !sessionDisplay_.pendingIdentity.matches(message) || stopping_.load() || !activeUser ||
            !unlocked)
            return 1;
        const std::optional<NativeResizeOutcome> outcome = parseNativeResizeOutcome(message);
        if (!outcome) return -1;
        const bool ok = jsonBool(&jsonMember(&message, "ok"), false);
        const std::int64_t okValue = ok ? 1 : 0;
        logAction({{"action", kResizeAction},
                   {"stage", outcome->nativeStage + 100},
                   {"error", outcome->nativeError},
                   {"ok", okValue},
                   {"width", sessionDisplay_.pendingRequest->width},
                   {"height", sessionDisplay_.pendingRequest->height}});
        if (outcome->nativeReason != 0)
            logAction({{"action", kResizeAction}, {"stage", outcome->nativeReason + 300}, {"error", outcome->nativeError},
                       {"ok", 0}});
        if (outcome->consoleReturned)
            logAction({{"action", kResizeAction}, {"stage", 400}, {"ok", okValue}, {"active", 1}});
        if (outcome->profileStage != 0)
            logAction({{"action", kResizeAction}, {"stage", outcome->profileStage + 200}, {"ok", 0}, {"recovery", 1}});
        const bool consoleMode = qemuConsole_.load();
        if (consoleMode) logResizeRetryEvents(message, okValue);
        DisplayState state;
        bool parsed = false;
        try {
            state = display.parseDisplayState ? display.parseDisplayState(jsonMember(&message, "display"))
                                              : parseDisplayState(jsonMember(&message, "display"));
            parsed = true;
        } catch (...) {
            parsed = false;
        }
        if (parsed && !consoleMode && display.hasNativeDisplayService && state.recoveryRequired &&
            display.cancelResizeForRecovery) {
            bool native = false;
            try {
                native = display.nativeDisplayModeEnabled && display.nativeDisplayModeEnabled();
            } catch (...) {
            }
            if (native) {
                try {
                    display.cancelResizeForRecovery(session_.id);
                } catch (...) {
                }
            }
        }
        const bool stored =
            parsed && displayCache_.store(sessionDisplay_.displayTicket, state, platform_.steadyNs(),
                                          jsonBool(&jsonMember(&message, "desktopAvailable"), false), false);
        sessionDisplay_.workerConfirmed = stored && ok && virtualDisplayReady(state);
        capabilitiesDirty_ = true;
        if (platform_.signalServiceWake) platform_.signalServiceWake();
        return 1;
    }

    if (!pending) return type == "stream.resize.failed" ? 1 : 0;
    if (!sessionDisplay_.pendingIdentity.matches(message)) return 1;
    if (type == "stream.info") {
        const StreamResize& r = *sessionDisplay_.pendingRequest;
        const bool fits = sessionDisplay_.workerConfirmed && numberEquals(message, "sourceWidth", r.width) &&
                          numberEquals(message, "sourceHeight", r.height) &&
                          numberEquals(message, "fpsTarget", r.fps) &&
                          (!sessionDisplay_.appliedLimits.present ||
                           streamInfoFitsResize(sessionDisplay_.appliedLimits.width,
                                                sessionDisplay_.appliedLimits.height, message, r));
        if (!fits) return -1;
        sessionDisplay_.lastResizeEpoch = r.epoch;
        sessionDisplay_.viewportLimits = sessionDisplay_.appliedLimits;
    }
    sessionDisplay_.resizePending = false;
    sessionDisplay_.pendingRequest.reset();
    sessionDisplay_.workerConfirmed = false;
    workerDeadline_.end(WorkerDeadlineKind::streamResize);
    lastVideoNs = platform_.steadyNs();
    return type == "stream.info" ? 0 : 2;
}

}  // namespace host
