// A tracks session on the bridge: its start (the starting tracks, their deadline and the track
// relay), the client's layout changes that come over the track relay, and the worker's answers
// and stream descriptions the session thread hands over. All run under the display state mutex,
// which serialises the relay thread with the session thread.
#include "host/bridge/bridge_tracks.h"

#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "display/topology/resize_requests.h"
#include "host/bridge/service_bridge.h"
#include "media/capture/track_packet.h"
#include "stream/session/resize_results.h"
#include "stream/tracks/track_resize_session.h"

namespace host {

void addTrackStreamAccess(StreamBridgeAccess& stream) {
    stream.trackPacketKind = [](const std::uint8_t* bytes, std::size_t size, bool opusAudio) -> std::optional<int> {
        TrackPacket packet;
        if (!parseTrackPacketHeader(bytes, size, packet, opusAudio) || packet.kind > 2) return std::nullopt;
        return packet.kind;
    };
    stream.initialSourceTrackResize = [](const Json& sessionStart) { return initialSourceTrackResize(sessionStart); };
}

bool ServiceBridge::startTracks(const Json& sessionStart, bool nativeMode, std::int64_t nowMs) {
    try {
        {
            std::lock_guard displayLock(displayStateMutex_);
            sessionDisplay_.tracksMode = true;
            sessionDisplay_.displayTicket = displayCache_.ticket(windowsSessionId_.load(), {});
            if (neighbours_.stream.initialSourceTrackResize)
                sessionDisplay_.currentTracks = neighbours_.stream.initialSourceTrackResize(sessionStart);
            // Only the worker's native display path changes a session's owned monitors; elsewhere
            // the tracks stay as the session started and every request is refused. A display v2
            // session's starting tracks are confirmed by its start's answer.
            TrackResizeSession& changes = sessionDisplay_.trackResize;
            if (nativeMode && neighbours_.stream.trackLayoutChanges) {
                try {
                    changes.start(sessionStart, nowMs);
                } catch (const std::exception&) {
                    // A start without a valid layout is the worker's to refuse: its track plan
                    // fails and the stream ends "unavailable".
                    changes = {};
                }
            }
            // Ended by the worker's first description of the starting tracks
            // (handleTrackResizeMessage); where layout changes are served, that is the layout's own.
            if (changes.protocol)
                followTrackDeadline(WorkerDeadlineKind::tracksStart);
            else
                workerDeadline_.arm(WorkerDeadlineKind::tracksStart, nowMs);
            if (qemuConsole_.load()) session_.deviceInstanceId = session_.deviceInstanceIdAtStart;
        }
        if (!neighbours_.trackRelay) throw std::runtime_error("Track relay unavailable");
        const std::string idJson = jsonQuote(session_.id);
        TrackRelayOpen request{session_.id, jsonString(&jsonMember(&sessionStart, "tunnelUrl")),
                               jsonString(&jsonMember(&sessionStart, "trackResumeProtocol")) == "tracks-resume-v1",
                               sessionStart};
        TrackRelayCallbacks callbacks;
        callbacks.clientMessage = [this](const Json& control) { acceptTrackControl(control); };
        callbacks.resetInput = [this, idJson] {
            writeToWorker("{\"type\":\"input.reset\",\"sessionId\":" + idJson + "}");
        };
        callbacks.failed = [this] {
            if (sessionEnded_.exchange(true)) return;
            if (const PipeHandle pipe = currentPipe(); pipe && platform_.pipeIo.cancelAndClose)
                platform_.pipeIo.cancelAndClose(pipe);
            reportUnavailable("worker_failed", true);
        };
        neighbours_.trackRelay->open(request, std::move(callbacks));
    } catch (...) {
        return false;
    }
    return true;
}

void ServiceBridge::followTrackDeadline(WorkerDeadlineKind armedFor) {
    const std::int64_t dueMs = sessionDisplay_.trackResize.deadlineMs;
    if (dueMs == 0)
        workerDeadline_.end();
    else if (armedFor != WorkerDeadlineKind::none)
        workerDeadline_.armUntil(armedFor, dueMs);
}

void ServiceBridge::acceptTrackControl(const Json& message) {
    if (!currentPipe() || stopping_.load() || sessionEnded_.load()) return;
    const std::string type = jsonString(&jsonMember(&message, "type"));
    if (type != "stream.tracks.resize") {
        {
            std::lock_guard lock(displayStateMutex_);
            if (type == "input" && sessionDisplay_.trackResize.pending) return;
        }
        writeToWorker(serializeJson(&message));
        return;
    }
    const std::uint32_t windowsSession = windowsSessionId_.load();
    const bool unlocked = platform_.isSessionUnlocked(windowsSession);
    TrackAdmissionFacts facts;
    facts.sessionId = session_.id;
    facts.consoleUserUnlocked = unlocked && platform_.isActiveConsoleUserSession(windowsSession);
    const BridgeDisplayAccess& display = neighbours_.display;
    facts.nativeDisplayMode = display.hasNativeDisplayService && display.nativeDisplayModeEnabled &&
                              display.nativeDisplayModeEnabled();
    const std::int64_t nowMs = platform_.steadyNs() / 1000000;
    TrackAdmission admission;
    {
        std::lock_guard lock(displayStateMutex_);
        facts.streamSizeV2 = sessionDisplay_.streamSizeV2;
        facts.singleResizePending = sessionDisplay_.resizePending;
        bool observed = false;
        const DisplayState state = displayCache_.snapshot(windowsSession, true, nullptr, &observed);
        if (observed) facts.cachedState = state;
        // A malformed request that names itself is refused; one that does not throws, and the
        // relay drops and counts it, as any control it cannot take.
        admission =
            admitTrackResize(sessionDisplay_.trackResize, message, facts, nowMs, nowMs + kTrackResizeDeadlineMs);
        if (admission.admitted) {
            sessionDisplay_.displayTicket = displayCache_.ticket(windowsSession, {});
            followTrackDeadline(WorkerDeadlineKind::tracksResize);
        }
    }
    if (!admission.admitted) {
        if (neighbours_.trackRelay) {
            const std::string& text = admission.refusal;
            neighbours_.trackRelay->enqueue(true, std::vector<std::uint8_t>(text.begin(), text.end()));
        }
        return;
    }
    activeSession_.clearEncoderEntries();
    if (!writeToWorker(admission.forward)) {
        stopping_ = true;
        if (neighbours_.trackRelay) neighbours_.trackRelay->closeConnection();
        if (const PipeHandle pipe = currentPipe(); pipe && platform_.pipeIo.cancelAndClose)
            platform_.pipeIo.cancelAndClose(pipe);
    }
}

int ServiceBridge::handleTrackResizeMessage(const Json& message, std::int64_t& lastVideoNs) {
    const std::uint32_t windowsSession = windowsSessionId_.load();
    const bool unlocked = platform_.isSessionUnlocked(windowsSession);
    const bool consoleUserUnlocked = unlocked && platform_.isActiveConsoleUserSession(windowsSession);
    const BridgeDisplayAccess& display = neighbours_.display;
    const StreamBridgeAccess& stream = neighbours_.stream;
    const std::int64_t nowNs = platform_.steadyNs();
    const std::string type = jsonString(&jsonMember(&message, "type"));
    if (type != "worker.tracks.resize.result" && type != "stream.tracks.info" && type != "stream.tracks.resize.failed" &&
        type != "stream.tracks.resize.restored")
        return 0;
    std::lock_guard lock(displayStateMutex_);
    if (!sessionDisplay_.trackResize.protocol) {
        // No layout change is served, so the start's layout is the session's for good: the
        // worker's first description of it is what the start's deadline waited for.
        if (type == "stream.tracks.info" && jsonString(&jsonMember(&message, "sessionId")) == session_.id)
            workerDeadline_.end(WorkerDeadlineKind::tracksStart);
        return 0;
    }

    TrackHandlingFacts facts;
    facts.stopping = stopping_.load();
    facts.consoleDisplayMode = qemuConsole_.load();
    facts.consoleUserUnlocked = consoleUserUnlocked;
    facts.sourceSizes = sessionDisplay_.streamSizeV2;
    facts.displayState = [&] { return displayCache_.snapshot(windowsSession, unlocked); };
    facts.satisfiesTracks = stream.satisfiesTracks;
    // Outside console display mode a restore is the stream profile's to vouch for: the session
    // holds the profile's lease and the native display service the reservation, the display
    // strictly shows the restored tracks on the lease the native state publishes, and the
    // profile's records settled the failed change with the displays as they were.
    facts.profileAgreesWithRestore = [&](const NativeTrackResize& pending, const NativeTrackResize& restored) {
        if (!profileLaunchPending_.load() || !display.hasNativeDisplayService || !display.reservationHeld ||
            !display.reservationHeld() || !display.readNativeDisplayState || !display.trackRestoreSettled ||
            !stream.satisfiesTracks || !stream.nativeStateConfirmsLease)
            return false;
        try {
            const DisplayState shown = displayCache_.snapshot(windowsSession, unlocked);
            const LaunchIdentityAccess& identity = platform_.launchIdentity;
            const std::uint32_t pid = identity.currentProcessId ? identity.currentProcessId() : 0;
            const StreamProfileKey key{session_.id, profileOperation_, session_.deviceInstanceId, windowsSession};
            return stream.satisfiesTracks(shown, restored, true) &&
                   stream.nativeStateConfirmsLease(display.readNativeDisplayState(), shown, restored, pid,
                                                   session_.deviceInstanceId) &&
                   display.trackRestoreSettled(key, pending);
        } catch (...) {
            return false;
        }
    };
    facts.consoleOutcome = [&](const Json& result) {
        const std::optional<NativeResizeOutcome> outcome = parseNativeResizeOutcome(result);
        if (!outcome || !sessionDisplay_.trackResize.pending) return false;
        logTrackResultEvents(result, *outcome, *sessionDisplay_.trackResize.pending);
        return true;
    };
    facts.storeDisplay = [&](const DisplayState& state) {
        if (!facts.consoleDisplayMode && display.hasNativeDisplayService && state.recoveryRequired &&
            display.cancelResizeForRecovery)
            display.cancelResizeForRecovery(session_.id);
        const bool stored = displayCache_.store(sessionDisplay_.displayTicket, state, nowNs,
                                                jsonBool(&jsonMember(&message, "desktopAvailable"), false), false);
        capabilitiesDirty_ = true;
        if (platform_.signalServiceWake) platform_.signalServiceWake();
        return stored;
    };
    std::int64_t lastMediaMs = lastVideoNs / 1000000;
    const int verdict =
        handleWorkerTracksResize(sessionDisplay_.trackResize, message, facts, nowNs / 1000000, lastMediaMs);
    if (lastMediaMs != lastVideoNs / 1000000) lastVideoNs = nowNs;
    // The layout the deadline waited for was confirmed, or its change failed; an answer arms none.
    followTrackDeadline(WorkerDeadlineKind::none);
    if (verdict == 0 && type == "stream.tracks.resize.restored" && facts.consoleDisplayMode &&
        sessionDisplay_.trackResize.pending)
        logTrackRestored(sessionDisplay_.trackResize.pending->tracks.size());
    if (verdict == 0 && type == "stream.tracks.info" && sessionDisplay_.trackResize.current)
        sessionDisplay_.currentTracks = sessionDisplay_.trackResize.current;
    return verdict;
}

}  // namespace host
