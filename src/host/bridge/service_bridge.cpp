#include "host/bridge/service_bridge.h"

#include "host/bridge/session/worker_profile_recovery.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

#include "display/v2/v2_restore_schedule.h"
#include "drive/drive_redirection.h"
#include "foundation/platform/quietly.h"
#include "foundation/platform/thread_start.h"
#include "host/bridge/session/session_thread.h"
#include "host/bridge/session/session_worker.h"
#include "host/worker/worker_bind.h"
#include "broker/channel/agent.h"
#include "stream/rate/decoder_report.h"
#include "stream/session/session_start_rules.h"

namespace host {
namespace {

// The worker takes no deadline further ahead than its horizon.
static_assert([] {
    for (const WorkerDeadlineRule& rule : kWorkerDeadlineRules)
        if (rule.lengthMs <= 0 || rule.lengthMs > kWorkerDeadlineHorizonMs) return false;
    return true;
}());

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::string memberText(const Json& message, std::string_view key) {
    return jsonString(&jsonMember(&message, key));
}

// Members a caller left empty get this build's platform.
BridgePlatform withDefaults(BridgePlatform p) {
    BridgePlatform platform = platformBridgePlatform();
    if (!p.activeUserSessionId) p.activeUserSessionId = platform.activeUserSessionId;
    if (!p.isSessionUnlocked) p.isSessionUnlocked = platform.isSessionUnlocked;
    if (!p.isActiveConsoleUserSession) p.isActiveConsoleUserSession = platform.isActiveConsoleUserSession;
    if (!p.steadyNs) p.steadyNs = platform.steadyNs;
    if (!p.pipeIo.open) p.pipeIo = platform.pipeIo;
    if (!p.launchWorker) p.launchWorker = platform.launchWorker;
    if (!p.processEnded) p.processEnded = platform.processEnded;
    if (!p.closeProcess) p.closeProcess = platform.closeProcess;
    if (!p.hostAction) p.hostAction = platform.hostAction;
    if (!p.launchIdentity.currentProcessId) p.launchIdentity = platform.launchIdentity;
    if (!p.runThumbnailHelper) p.runThumbnailHelper = platform.runThumbnailHelper;
    return p;
}

// "{"type":T,"sessionId":<id>,"reason":R}" with the members in this order.
std::string unavailableText(const char* type, const std::string& sessionIdJson, std::string_view reason) {
    return std::string("{\"type\":\"") + type + "\",\"sessionId\":" + sessionIdJson + ",\"reason\":" +
           jsonQuote(reason) + "}";
}

// A start refused before it takes the bridge over is answered on the caller's sink, not the
// running session's, so that a running session stays untouched.
void answerStartOn(const OutputSink& sink, const std::string& id, const char* type, const char* reason) {
    if (!sink) return;
    try {
        sink(true, bytesOf(unavailableText(type, jsonQuote(id), reason)));
    } catch (...) {
    }
}

}  // namespace

// ---- stop fence ----

void NativeStreamStopFence::arm(const std::string& sessionId, bool profileRequired) {
    std::lock_guard lock(mutex_);
    sessionId_ = sessionId;
    profileRequired_ = profileRequired;
    stopReported_ = profileRestored_ = released_ = releaseResult_ = false;
}

bool NativeStreamStopFence::acceptWorkerSessionStopped(const Json& message) {
    std::lock_guard lock(mutex_);
    if (!message.isObject() || std::get<JsonObject>(message).size() != 4) return false;
    if (memberText(message, "type") != "worker.session.stopped") return false;
    const Json& session = jsonMember(&message, "sessionId");
    if (!session.isString() || std::get<std::string>(session) != sessionId_) return false;
    const Json& required = jsonMember(&message, "profileRequired");
    const Json& restored = jsonMember(&message, "profileRestored");
    if (!required.isBool() || !restored.isBool()) return false;
    if (std::get<bool>(required) != profileRequired_) return false;
    stopReported_ = true;
    profileRestored_ = std::get<bool>(restored);
    changed_.notify_all();
    return true;
}

void NativeStreamStopFence::release(bool result) {
    std::lock_guard lock(mutex_);
    released_ = true;
    releaseResult_ = result;
    changed_.notify_all();
}

bool NativeStreamStopFence::settled() {
    std::lock_guard lock(mutex_);
    return profileRequired_ && stopReported_ && profileRestored_ && released_ && releaseResult_;
}

bool NativeStreamStopFence::stopReported() {
    std::lock_guard lock(mutex_);
    return stopReported_;
}

bool NativeStreamStopFence::waitFor(std::int64_t timeoutMs) {
    std::unique_lock lock(mutex_);
    auto done = [this] { return stopReported_ || released_; };
    if (timeoutMs <= 0) return done();
    const auto now = std::chrono::steady_clock::now();
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::time_point::max() - now);
    const auto deadline = timeoutMs >= room.count() ? std::chrono::steady_clock::time_point::max()
                                                    : now + std::chrono::milliseconds(timeoutMs);
    return changed_.wait_until(lock, deadline, done);
}

// ---- active session ----

std::uint64_t ActiveSession::begin() {
    std::lock_guard lock(mutex);
    entries.clear();
    if (counter == std::numeric_limits<std::uint64_t>::max()) {
        current = 0;
        return 0;
    }
    current = ++counter;
    return current;
}

bool ActiveSession::matches(std::uint64_t generation) {
    std::lock_guard lock(mutex);
    return generation != 0 && generation == current;
}

void ActiveSession::clearEncoderEntries(std::uint64_t generation) {
    std::lock_guard lock(mutex);
    if (generation != 0 && generation == current) entries.clear();
}

void ActiveSession::clearEncoderEntries() {
    std::lock_guard lock(mutex);
    entries.clear();
}

bool ActiveSession::storeEncoderEntries(std::uint64_t generation, std::vector<TrackEncoderEntry> next,
                                        std::uint64_t tickMs) {
    if (next.empty() || next.size() > 2) return false;
    for (std::size_t i = 0; i < next.size(); ++i) {
        if ((next[i].trackId != "0" && next[i].trackId != "1") || !isValidEncoderInfo(next[i].info)) return false;
        if (i == 1 && next[0].trackId == next[1].trackId) return false;
    }
    std::lock_guard lock(mutex);
    if (generation == 0 || generation != current) return false;
    entries = std::move(next);
    reportTick = tickMs;
    return true;
}

void ActiveSession::release(std::uint64_t generation) {
    std::lock_guard lock(mutex);
    if (generation == 0 || generation == current) {
        entries.clear();
        current = 0;
    }
}

EncoderUsageSnapshot ActiveSession::snapshot() {
    std::lock_guard lock(mutex);
    EncoderUsageSnapshot usage;
    usage.activeSession = current != 0;
    usage.entries = entries;
    usage.receivedMs = reportTick;
    return usage;
}

// ---- the bridge ----

ServiceBridge::ServiceBridge(BridgePlatform platform, BridgeNeighbours neighbours)
    : platform_(withDefaults(std::move(platform))),
      neighbours_(std::move(neighbours)),
      displayCache_(platform_.steadyNs),
      pendingProfileRecovery_(std::make_unique<PendingWorkerProfileRecovery>()) {
    initCapabilities();
}

ServiceBridge::~ServiceBridge() {
    shutDownProfileRecovery();
    stop();
    joinWorkerProfileRecovery();
    shutDownDisplayV2Restore();
    shutDownDisplayThreads();
    shutDownConsoleOperation();
    std::lock_guard lock(handOffMutex_);
    if (handOffProcess_ != 0 && platform_.closeProcess) platform_.closeProcess(handOffProcess_);
    handOffProcess_ = 0;
}

std::string ServiceBridge::sessionId() {
    std::lock_guard lock(sessionMutex_);
    return session_.id;
}

PipeHandle ServiceBridge::currentPipe() {
    std::lock_guard lock(workerPipeMutex_);
    return workerPipe_;
}

void ServiceBridge::publishPipe(PipeHandle pipe) {
    std::lock_guard lock(workerPipeMutex_);
    workerPipe_ = std::move(pipe);
}

void ServiceBridge::logAction(std::vector<HostActionValue> values) {
    try {
        platform_.hostAction(values);
    } catch (...) {
        // The log never fails its caller.
    }
}

void ServiceBridge::sendText(const std::string& text) {
    if (!session_.sink) return;
    try {
        session_.sink(true, bytesOf(text));
    } catch (...) {
        // A closed agent path loses the message; the session's own end decides the rest.
    }
}

bool ServiceBridge::writeToWorker(const std::string& text) {
    const PipeHandle pipe = currentPipe();
    if (!pipe || text.empty()) return false;
    return writePipeMessage(platform_.pipeIo, pipe, true, bytesOf(text), sessionEnded_, pipeWriteMutex_, nullptr);
}

void ServiceBridge::startControlWriter() {
    std::lock_guard lock(controlWriterMutex_);
    if (controlWriter_.joinable()) return;
    workerControls_.open(session_.id);
    // Without its writer the queue takes nothing: the launch fails, and its session with it.
    struct CloseUnlessStarted {
        WorkerControlQueue& queue;
        bool started = false;
        ~CloseUnlessStarted() {
            if (!started) queue.close();
        }
    } closeUnlessStarted{workerControls_};
    controlWriter_ = startThread(ThreadRole::workerControls, [this] {
        while (const std::optional<std::string> text = workerControls_.take()) {
            const bool written = writeToWorker(*text);
            workerControls_.written();
            // A failed write may have left part of a frame, and a worker that took nothing for the
            // stall time takes no more: the session ends as for a failed write of the session
            // thread, and nothing else waits behind it.
            if (!written) {
                workerControls_.close();
                if (const PipeHandle pipe = currentPipe(); pipe && platform_.pipeIo.cancelAndClose)
                    quietly([&] { platform_.pipeIo.cancelAndClose(pipe); });
                break;
            }
        }
    });
    closeUnlessStarted.started = true;
}

void ServiceBridge::stopControlWriter() {
    std::lock_guard lock(controlWriterMutex_);
    workerControls_.close();
    if (controlWriter_.joinable()) controlWriter_.join();
}

std::optional<std::shared_ptr<void>> ServiceBridge::refuseStartOrTakeGate(const Json& message, const OutputSink& sink) {
    const std::string id = memberText(message, "sessionId");
    if (memberText(message, "mode") == "rdp") {
        answerStartOn(sink, id, "session.unavailable", "rdp_not_supported");
        return std::nullopt;
    }
    if (qemuConsoleHeld()) {
        answerStartOn(sink, id, "stream.unavailable", "host_maintenance");
        return std::nullopt;
    }
    session_.refusedId = id;
    if (maintenanceRunning_.load()) {
        logAction({{"action", 220}, {"stage", 4}, {"ok", 0}});
        answerStartOn(sink, id, "stream.unavailable", "host_maintenance");
        return std::nullopt;
    }
    std::shared_ptr<void> gateTicket;
    if (neighbours_.display.catalogGateEnter) {
        gateTicket = neighbours_.display.catalogGateEnter();
        if (!gateTicket) {
            logAction({{"action", 220}, {"stage", 5}, {"ok", 0}});
            answerStartOn(sink, id, "stream.unavailable", "host_maintenance");
            return std::nullopt;
        }
        // The shared ticket keeps the catalog from changing during the session; a change it
        // raised before is invalidated here, before the session's display ticket is taken, so
        // that the main loop taking the flag later cannot void the session's initial display.
        if (neighbours_.display.catalogTakeChanged && neighbours_.display.catalogTakeChanged()) invalidateDisplayState();
    }
    return gateTicket;
}

void ServiceBridge::start(const Json& message, OutputSink sink) {
    std::lock_guard session(sessionMutex_);
    const std::int64_t requestedAt = platform_.steadyNs();
    std::optional<std::shared_ptr<void>> gateTicket = refuseStartOrTakeGate(message, sink);
    if (!gateTicket) return;
    // Any older session ends before this one is looked at further.
    stopLocked();
    if (!qemuConsoleReleased()) {
        logAction({{"action", 220}, {"stage", 3}, {"ok", 0}});
        answerStartOn(sink, memberText(message, "sessionId"), "stream.unavailable", "host_maintenance");
        return;
    }

    const BridgeDisplayAccess& display = neighbours_.display;
    const bool nativeMode = display.nativeDisplayModeEnabled && display.nativeDisplayModeEnabled();
    bool displayReady = true;
    Json snapshot;
    std::string signature;
    // Held to the end of start: no refresh probes the display while the session is set up.
    std::unique_lock refreshLock(displayRefreshMutex_, std::defer_lock);
    if (nativeMode) {
        try {
            refreshLock.lock();
            joinDisplayRefreshLocked();
            snapshot = display.readNativeDisplayState ? display.readNativeDisplayState() : Json();
            signature = display.nativeDisplayStateSignature ? display.nativeDisplayStateSignature(snapshot) : "";
            // A display whose activation for this session and state is still pending is not
            // ready, however the state reads.
            const std::string key = std::to_string(platform_.activeUserSessionId()) + ":" + signature;
            displayReady = display.nativeDisplayStateReady && display.nativeDisplayStateReady(snapshot) &&
                           nativeActivation_.accepts(key);
        } catch (...) {
            displayReady = false;
        }
    }

    pending_.clearForSession();
    session_ = {};
    session_.sink = std::move(sink);
    session_.id = memberText(message, "sessionId");
    session_.started = true;
    session_.nativeModeAtStart = nativeMode;
    session_.deviceInstanceIdAtStart = memberText(snapshot, "deviceInstanceId");
    session_.catalogTicket = std::move(*gateTicket);
    sessionActive_ = true;
    workerProfile_ = false;
    qemuConsoleWithProfile_ = false;
    qemuConsole_ = false;

    const bool tracks = memberText(message, "mediaProtocol") == "tracks-v1";
    {
        std::lock_guard displayLock(displayStateMutex_);
        sessionDisplay_ = {};
        sessionDisplay_.resizeProtocolEpoch = memberText(message, "resizeProtocol") == "epoch-v1";
        sessionDisplay_.streamSizeV2 = memberText(message, "streamSizeProtocol") == "stream-size-v2";
        sessionDisplay_.monitor = memberText(message, "monitor");
    }

    auto report = [&](const char* reason) { reportUnavailable(reason, true); };
    // A session that cannot stream after all leaves the bridge as a stop would: nothing of it
    // (its relay, its gate ticket, its display requests) holds the next one.
    auto abandon = [&](const char* reason) {
        stopLocked();
        report(reason);
    };
    const bool hasInitialViewport = jsonHasMember(message, "initialViewport");
    if (!armViewportEncoderLimits(message, hasInitialViewport)) {
        report("virtual_display_required");
        return;
    }
    if (!displayReady) {
        report("virtual_display_required");
        return;
    }
    windowsSessionId_ = platform_.activeUserSessionId();
    if (!platform_.isSessionUnlocked(windowsSessionId_.load())) {
        report("no_interactive_session");
        return;
    }
    const Json& profile = jsonMember(&message, "consoleProfile");
    const bool consoleProfile = !profile.isNull();
    const bool hasStreamProfileTracks = jsonHasMember(message, "streamProfileTracksProtocol");
    qemuConsole_ = nativeMode && hasQemuConsole();
    qemuConsoleWithProfile_ = qemuConsole_.load() && consoleProfile;
    profileLaunchPending_ = false;
    if (!armDisplayRequests(message, snapshot, nativeMode, consoleProfile, hasInitialViewport, tracks,
                            hasStreamProfileTracks)) {
        report("virtual_display_required");
        return;
    }

    stopping_ = false;
    stopFence_.arm(session_.id, qemuConsoleWithProfile_.load());
    sessionEnded_ = false;

    if (tracks && !startTracks(message, nativeMode, requestedAt / 1000000)) {
        abandon("worker_failed");
        return;
    }

    auto launch = std::make_unique<SessionLaunch>();
    launch->bridge = this;
    launch->sessionStart = message;
    launch->tracks = tracks;
    launch->consoleProfile = consoleProfile;
    launch->hasInitialViewport = hasInitialViewport;
    launch->hasStreamProfileTracks = hasStreamProfileTracks;
    launch->qemuConsole = qemuConsole_.load();
    launch->generation = activeSession_.begin();
    launch->nativeStateSignature = signature;
    launch->nativeStateSnapshot = snapshot;
    launch->requestedAtNs = requestedAt;
    consoleReleased_ = false;
    try {
        sessionThread_ = startThread(ThreadRole::session, runSessionThread, std::move(launch));
    } catch (const std::exception&) {
        // No thread, so no worker and no console handed over: the session ends as one whose
        // launch failed, and a stop of it is answered as quiescent.
        consoleReleased_ = true;
        abandon("worker_failed");
    }
}

void ServiceBridge::stop() {
    {
        std::lock_guard session(sessionMutex_);
        stopLocked();
    }
    finishDriveStop();
}

void ServiceBridge::finishDriveStop() {
    // The drive's mapping thread may sit in a mounter's helper for tens of seconds; the broker
    // channel's calls into the bridge must not wait behind it.
    if (neighbours_.drive) quietly([&] { neighbours_.drive->stop(); });
}

void ServiceBridge::stopLocked() {
    std::lock_guard session(sessionMutex_);
    stopping_ = true;
    activeSession_.release(0);
    {
        std::lock_guard displayLock(displayStateMutex_);
        sessionDisplay_.resizePending = false;
        sessionDisplay_.tracksMode = false;
        sessionDisplay_.initialTracksConfirmed = false;
        workerDeadline_.end();
        sessionDisplay_.pendingIdentity = {};
        sessionDisplay_.initialViewport = {};
        sessionDisplay_.initialTracks = {};
        sessionDisplay_.currentTracks.reset();
        sessionDisplay_.trackResize = {};
        sessionDisplay_.appliedLimits = {};
        sessionDisplay_.initialDisplay = false;
    }
    cancelDisplayOperation();
    if (neighbours_.clipboard) quietly([&] { neighbours_.clipboard->stop(); });
    if (neighbours_.print) quietly([&] { neighbours_.print->stop(); });
    if (neighbours_.drive) quietly([&] { neighbours_.drive->beginStop(); });
    if (neighbours_.usb) quietly([&] { neighbours_.usb->stop(); });

    // Only a worker that was told to stop can report it: a stop that arrives while the worker is
    // still being launched does not wait for a report that cannot come. The client's controls
    // sent before the stop go first, within the time the stop waits for the report.
    bool stopSent = false;
    std::int64_t reportWaitMs = platform_.timings.stopReportWaitMs;
    if (currentPipe() && !sessionEnded_.load()) {
        const auto drainStart = std::chrono::steady_clock::now();
        workerControls_.waitDrained(reportWaitMs);
        reportWaitMs -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                              drainStart).count();
        stopControlWriter();
        stopSent = writeToWorker("{\"type\":\"session.stop\",\"sessionId\":" + jsonQuote(session_.id) + "}");
    }
    if (stopSent && sessionThread_.joinable() && !sessionEnded_.load())
        stopFence_.waitFor(std::max<std::int64_t>(reportWaitMs, 1));

    sessionEnded_ = true;
    if (neighbours_.trackRelay) {
        neighbours_.trackRelay->stopping = true;
        quietly([&] { neighbours_.trackRelay->closeConnection(); });
    }
    if (const PipeHandle pipe = currentPipe(); pipe && platform_.pipeIo.cancelAndClose)
        quietly([&] { platform_.pipeIo.cancelAndClose(pipe); });
    if (sessionThread_.joinable()) sessionThread_.join();
    stopControlWriter();
    if (neighbours_.trackRelay) quietly([&] { neighbours_.trackRelay->stop(); });

    publishPipe(nullptr);
    sessionActive_ = false;
    profileLaunchPending_ = false;
    windowsSessionId_ = 0xFFFFFFFFu;
    session_.catalogTicket.reset();
}

SessionStopOutcome ServiceBridge::stopSession(const std::string& id) {
    SessionStopOutcome outcome;
    {
        std::lock_guard session(sessionMutex_);
        if (session_.refusedId && *session_.refusedId == id) {
            const bool released = qemuConsoleReleased();
            return {released, false, released};
        }
        if (id != session_.id) return {};
        const std::string deviceInstanceId = session_.deviceInstanceIdAtStart;
        stopLocked();
        const bool profileHeld =
            session_.started && session_.nativeModeAtStart && (workerProfile_.load() || qemuConsoleWithProfile_.load());
        session_.stoppedRecord = StoppedSessionRecord{id, deviceInstanceId, qemuConsoleReleased(),
                                                      qemuConsoleWithProfile_.load(), profileHeld,
                                                      session_.started && qemuConsole_.load()};
        outcome = stopStatus(id);
    }
    finishDriveStop();
    return outcome;
}

SessionStopOutcome ServiceBridge::stopStatus(const std::string& id) {
    std::lock_guard session(sessionMutex_);
    if (session_.refusedId && *session_.refusedId == id) {
        const bool released = qemuConsoleReleased();
        return {released, false, released};
    }
    const bool released = qemuConsoleReleased();
    if (!session_.stoppedRecord || session_.stoppedRecord->sessionId != id) return {};
    if (released) session_.stoppedRecord->consoleReleased = true;
    const StoppedSessionRecord& record = *session_.stoppedRecord;
    SessionStopOutcome outcome;
    outcome.workerQuiescent = record.consoleReleased;
    outcome.profileRequired = record.consoleProfile;
    if (record.consoleReleased) {
        if (record.qemuConsole) {
            outcome.profileRestored = true;
        } else if (!record.profileHeld) {
            outcome.profileRestored = !record.consoleProfile;
        } else {
            const BridgeDisplayAccess& display = neighbours_.display;
            bool restored = false;
            try {
                restored = display.hasNativeDisplayService && !maintenanceRunning_.load() && display.displayRestored &&
                           display.displayRestored(record.deviceInstanceId);
            } catch (...) {
                restored = false;
            }
            outcome.profileRestored = restored;
        }
    }
    return outcome;
}

void ServiceBridge::acceptResize(const Json& message) {
    const StreamBridgeAccess& stream = neighbours_.stream;
    // The agent dropped the queued media frames before handing the request over; a stream that
    // goes on unchanged needs a key frame, or the client decodes over missing references.
    auto refuse = [&](const std::string& reason) {
        // The request's ids as it gave them, each left out past a small bound: the answer must
        // stay within what the broker takes, however the client shaped its request.
        std::string text = "{\"type\":\"stream.resize.failed\"";
        for (const char* key : {"sessionId", "requestId", "resizeId", "epoch"})
            text += echoedJsonMember(key, jsonMember(&message, key));
        text += ",\"reason\":" + jsonQuote(reason) + ",\"unchanged\":true}";
        sendText(text);
        requestKeyframe();
    };
    // A host without a resize parser announces no dynamic resolution: the client is told as for
    // any mode the host cannot take. Nothing goes to the worker.
    if (!stream.parseStreamResize) {
        refuse("unsupported_display_mode");
        return;
    }
    bool streamSizeV2 = false;
    {
        std::lock_guard displayLock(displayStateMutex_);
        streamSizeV2 = sessionDisplay_.streamSizeV2;
    }
    StreamResizeRequest resize;
    std::optional<ResizeDecoderLimits> decoderLimits;
    // A malformed request is the client's error: it is answered, and the channel, which carries
    // every session of the machine, stays up.
    try {
        resize = stream.parseStreamResize(message, streamSizeV2);
        if (stream.parseResizeDecoderLimits) decoderLimits = stream.parseResizeDecoderLimits(message, streamSizeV2);
    } catch (const std::exception& e) {
        refuse(e.what());
        return;
    }
    const bool fits = streamSizeV2 || (resize.width >= 320 && resize.height >= 180 && resize.width % 2 == 0 &&
                                       resize.height % 2 == 0 && resize.width <= 3840 && resize.height <= 3840 &&
                                       std::uint64_t(resize.width) * resize.height <= 8294400);
    // The worker ends at a frame larger than it takes, and the client may add members of any size
    // to its request: such a request is refused before anything waits for the worker.
    const std::int64_t deadline =
        platform_.steadyNs() / 1000000 + workerDeadlineRule(WorkerDeadlineKind::streamResize).lengthMs;
    Json forwarded = message;
    setJsonNumber(forwarded, "workerDeadlineMs", static_cast<double>(deadline));
    const bool fitsWorker = serializeJson(&forwarded).size() <= kWorkerControlMaxBytes;
    const std::uint32_t windowsSession = windowsSessionId_.load();
    const bool unlocked = platform_.isSessionUnlocked(windowsSession);
    bool accepted = false;
    {
        std::lock_guard displayLock(displayStateMutex_);
        bool desktopAvailable = false;
        const DisplayState state = displayCache_.snapshot(windowsSession, unlocked, &desktopAvailable);
        accepted = fits && fitsWorker && sessionDisplay_.resizeProtocolEpoch && resize.sessionId == session_.id &&
                   resize.monitor == sessionDisplay_.monitor && resize.epoch > sessionDisplay_.lastResizeEpoch &&
                   !sessionDisplay_.resizePending && desktopAvailable && state.viewportProvisioning &&
                   platform_.isActiveConsoleUserSession(windowsSession) && unlocked;
        if (accepted) {
            sessionDisplay_.appliedLimits = host::appliedEncoderLimits(sessionDisplay_.viewportLimits, decoderLimits);
            sessionDisplay_.pendingIdentity =
                PendingResize{resize.sessionId, resize.requestId, resize.resizeId, resize.epoch};
            sessionDisplay_.initialDisplay = false;
            sessionDisplay_.resizePending = true;
            sessionDisplay_.pendingRequest =
                StreamResize{resize.sessionId, resize.requestId, resize.resizeId, resize.monitor,
                             resize.width,     resize.height,    static_cast<std::uint32_t>(resize.fps), resize.epoch};
            sessionDisplay_.workerConfirmed = false;
            sessionDisplay_.displayTicket = displayCache_.ticket(windowsSession, {});
            workerDeadline_.armUntil(WorkerDeadlineKind::streamResize, deadline);
        }
    }
    if (accepted) {
        activeSession_.clearEncoderEntries();
        // The bridge now waits for the worker's answer, so the resize is kept even in a full queue.
        workerControls_.push(forwarded, true);
        return;
    }
    refuse("unsupported_display_mode");
}

void ServiceBridge::forwardControl(const Json& message) {
    // The host channel's thread brings these, and must not wait behind a stop that holds the
    // session mutex while it waits for the worker's report and the relays: a control for a
    // session that is stopping, or has no worker yet, is dropped as it would be once the lock
    // came; one that meets a longer hold than kControlLockWaitMs is dropped too.
    std::unique_lock session(sessionMutex_, std::defer_lock);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::milliseconds(kControlLockWaitMs);
    while (!session.try_lock()) {
        if (!currentPipe() || sessionEnded_.load() || stopping_.load() || std::chrono::steady_clock::now() >= giveUp)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!currentPipe() || sessionEnded_.load() || stopping_.load()) return;
    const std::string typeText = memberText(message, "type");
    const std::string_view type = typeText;  // a view's comparisons look at the lengths first
    const bool sameSession = sessionActive_.load() && memberText(message, "sessionId") == session_.id;
    auto wake = [this] {
        if (platform_.signalSessionWake) platform_.signalSessionWake();
    };
    // Each switch request must have exactly its member set; anything else is ignored.
    auto onOff = [&](std::atomic<std::uint32_t>& slot, const std::optional<bool>& on) {
        if (!on || !sameSession) return;
        slot = *on ? 1 : 2;
        wake();
    };
    if (type == "display.scale") {
        double scale = 0;
        if (sameSession && jsonWholeNumberAtMost(&jsonMember(&message, "scale"), 4294967295.0, scale) && scale > 0) {
            pending_.displayScale = static_cast<std::uint32_t>(scale);
            wake();
        }
    } else if (type == "stream.decoder") {
        const std::optional<std::uint64_t> report = parseStreamDecoderReport(message);
        if (sameSession && report) {
            pending_.decoderReport = *report;
            wake();
        }
    } else if (type == "caret.watch") {
        onOff(pending_.caretWatch, parseCaretWatchRequest(message));
    } else if (type == "cursor.echo") {
        onOff(pending_.cursorEcho, parseCursorEchoRequest(message));
    } else if (type == "cursor.compose") {
        onOff(pending_.cursorCompose, parseCursorComposeRequest(message));
    } else if (type == "stream.resize") {
        acceptResize(message);
    } else if (type == "input") {
        bool pendingResize = false;
        {
            std::lock_guard displayLock(displayStateMutex_);
            pendingResize = sessionDisplay_.resizePending;
        }
        if (!pendingResize) workerControls_.push(message);
    } else if (type == "input.reset" || type == "stream.lossless") {
        workerControls_.push(message);
    }
}

void ServiceBridge::handleSessionChanges(const std::vector<SessionChange>& changes) {
    bool any = false;
    for (const SessionChange& change : changes) any = any || change.eventType != 0;
    if (any) {
        capabilityCaches_.raise();
        thumbnailEpoch_.advance();
        capabilitiesDirty_.exchange(true);
        if (platform_.signalServiceWake) platform_.signalServiceWake();
    }
    std::lock_guard session(sessionMutex_);
    const std::uint32_t active = platform_.activeUserSessionId();
    const bool unlocked = platform_.isSessionUnlocked(active);
    const bool running = sessionActive_.load() && !sessionEnded_.load();
    const std::uint32_t own = windowsSessionId_.load();
    constexpr std::uint32_t kConsoleConnect = 1, kLogon = 5, kLogoff = 6, kUnlock = 8;
    for (const SessionChange& change : changes) {
        if (change.eventType == kLogon || change.eventType == kLogoff) setNativeMaintenanceRecord(std::nullopt);
    }
    for (const SessionChange& change : changes) {
        if (change.eventType != kUnlock && change.eventType != kConsoleConnect && change.eventType != kLogon) continue;
        if (change.sessionId == active && neighbours_.console.retryWaitingProfileRecovery)
            quietly([&] { neighbours_.console.retryWaitingProfileRecovery(change.sessionId); });
        if (neighbours_.display.resetRecoveryBackoffs) quietly([&] { neighbours_.display.resetRecoveryBackoffs(); });
        if (displayV2Restore_) displayV2Restore_->resetBackoff();
        {
            // A user at the console is what an exhausted stream-profile recovery waited for.
            std::lock_guard recovery(recoveryMutex_);
            profileRecoveryAttempts_ = 0;
        }
    }
    bool concerned = false;
    for (const SessionChange& change : changes) {
        if (change.eventType == 0 || (change.sessionId != own && change.sessionId != 0xFFFFFFFFu)) continue;
        concerned = true;
        if (running)
            logAction({{"action", 201}, {"stage", change.eventType}, {"ok", 0}, {"active", 1}, {"changed", 1}});
    }
    cancelDisplayOperationFor(changes, active, unlocked);
    if (running && unlocked && active == own && !concerned) return;
    invalidateDisplayState();
    if (running) {
        const bool consoleStillOurs = unlocked && active != 0 && active != 0xFFFFFFFFu && active == own &&
                                      platform_.isActiveConsoleUserSession(active);
        reportUnavailable(consoleStillOurs ? "capture_failed" : "no_interactive_session", true);
        stopLocked();
    }
    if (neighbours_.console.checkProfileRecovery)
        quietly([&] { neighbours_.console.checkProfileRecovery(active, unlocked); });
    scheduleDisplayStatusRefresh(active, unlocked);
}

void ServiceBridge::setBitrate(std::uint32_t bitrate) {
    pending_.bitrate = bitrate;
    if (platform_.signalSessionWake) platform_.signalSessionWake();
}

void ServiceBridge::requestKeyframe() {
    pending_.keyframe = true;
    if (platform_.signalSessionWake) platform_.signalSessionWake();
}

void ServiceBridge::requestRecovery(std::uint64_t pts) {
    if (pts == std::numeric_limits<std::uint64_t>::max()) return;
    const std::uint64_t wanted = pts + 1;
    std::uint64_t held = pending_.recoveryPoint.load();
    while ((held == 0 || wanted < held) && !pending_.recoveryPoint.compare_exchange_weak(held, wanted)) {
    }
    if (platform_.signalSessionWake) platform_.signalSessionWake();
}

void ServiceBridge::clipboardFromClient(const std::string& sessionId, const std::string& packetText) {
    if (!currentPipe() || sessionEnded_.load()) return;
    // The client's packet goes into the frame unchanged, so it must be one bounded JSON value:
    // anything else would break the worker's parse of the whole frame, or add members to it.
    try {
        parseControlJson(packetText);
    } catch (const std::exception&) {
        counters_.refusedClipboardPackets.fetch_add(1);
        return;
    }
    const std::uint64_t generation = neighbours_.clipboard ? neighbours_.clipboard->generation() : 0;
    std::string text = "{\"type\":\"clip.packet\",\"sessionId\":" + jsonQuote(sessionId) +
                       ",\"generation\":" + std::to_string(generation) + ",\"payload\":";
    text.reserve(text.size() + packetText.size() + 1);
    text += packetText;
    text += '}';
    // The relay takes at most 65 000 bytes of a client's text and forwards them as they came, so
    // this holds for every packet; a frame above it would end the worker.
    if (text.size() > kWorkerControlMaxBytes) {
        counters_.refusedClipboardPackets.fetch_add(1);
        return;
    }
    writeToWorker(text);
}

bool ServiceBridge::flushPendingWorkerControls(const WorkerControlGate& gate) {
    const std::string idJson = jsonQuote(session_.id);
    auto message = [&](const std::string& type, const std::string& members) {
        return "{\"type\":\"" + type + "\",\"sessionId\":" + idJson + members + "}";
    };
    // Controls wait while the worker's display is changing: it applies them to the picture it
    // streams once the change is confirmed. The bridge relays no track resizes of its own.
    auto displaySettled = [&] {
        return !stopping_.load() && !sessionDisplay_.resizePending &&
               !(sessionDisplay_.initialViewport.armed && !sessionDisplay_.initialViewport.confirmed);
    };
    // The values are taken under the display state mutex and written after it is released: no
    // lock of the bridge is held across pipe I/O.
    std::vector<std::string> messages;
    // A tracks session takes the rate as its link carries it, and the key frames its relay asks
    // for when it dropped video: each track starts from its own key frame, so neither waits for
    // the first video. The rest belongs to a single stream.
    const bool single = !gate.tracks;
    const bool anyPending =
        pending_.bitrate.load() != 0 || pending_.keyframe.load() || pending_.displayScale.load() != 0 ||
        (single && (pending_.recoveryPoint.load() != 0 || pending_.decoderReport.load() != 0 ||
                    pending_.caretWatch.load() != 0 || pending_.cursorEcho.load() != 0 ||
                    pending_.cursorCompose.load() != 0));
    if ((single && !gate.firstVideoDelivered) || gate.workerStopped || !anyPending) return true;
    {
        std::lock_guard lock(displayStateMutex_);
        if (!displaySettled()) return true;
        if (const std::uint32_t bitrate = pending_.bitrate.exchange(0); bitrate != 0)
            messages.push_back(message("stream.bitrate", ",\"bitrate\":" + std::to_string(bitrate)));
        if (pending_.keyframe.exchange(false)) messages.push_back(message("stream.keyframe", ""));
        if (single) {
            if (const std::uint64_t point = pending_.recoveryPoint.exchange(0); point != 0)
                messages.push_back(message("stream.recover", ",\"pts\":" + std::to_string(point - 1)));
            if (const std::uint64_t report = pending_.decoderReport.exchange(0); report != 0)
                messages.push_back(message("stream.decoder", streamDecoderMembers(report)));
        }
        if (const std::uint32_t scale = pending_.displayScale.exchange(0); scale != 0)
            messages.push_back(message("display.scale", ",\"scale\":" + std::to_string(scale)));
        if (single) {
            const std::pair<const char*, std::atomic<std::uint32_t>*> switches[] = {
                {"caret.watch", &pending_.caretWatch}, {"cursor.echo", &pending_.cursorEcho}, {"cursor.compose", &pending_.cursorCompose}};
            for (const auto& [type, slot] : switches) {
                if (const std::uint32_t value = slot->exchange(0); value != 0)
                    messages.push_back(message(type, std::string(",\"on\":") + (value == 1 ? "true" : "false")));
            }
        }
    }
    // A failed write ends the session; what was taken with it goes with the session.
    for (const std::string& text : messages)
        if (!writeToWorker(text)) return false;
    return true;
}

}  // namespace host
