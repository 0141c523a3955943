/*
 * Takes a connected session worker through the preparations its launch asks for and then sends it
 * the session start, in JSON text messages over the worker's pipe. run() chooses either one
 * display v2 exchange or the separate viewport, tracks and profile lease steps, followed by the
 * launch record when one is pending. Each preparing exchange writes a request, serves the worker's
 * display requests that arrive in between, and lets a judge function decide on the final answer. A
 * failing step throws, so the later ones do not run, and the shared stage number shows how far the
 * launch came. The steps replace or extend command_, which goes to the worker last. Judges that
 * touch the session's display state rely on the calling loop to hold the display state mutex.
 */
#include "host/bridge/session/launch_exchange.h"

#include <algorithm>
#include <stdexcept>
#include <string_view>

#include "foundation/text/text.h"
#include "foundation/platform/windows_error.h"
#include "host/worker/worker_bind.h"
#include "host/bridge/session/worker_messages.h"
#include "pipe/pipe_frame.h"

namespace host {
namespace {

// Upper bound for one answer frame. A frame of 65536 bytes is still parsed; one of 65537 counts as
// no answer and ends the exchange.
constexpr std::size_t kMaxAnswerBytes = 65536;

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

std::string textOf(const Json& message, const char* key) { return jsonString(&jsonMember(&message, key)); }

// Strict on purpose of type: a number 1 or a text "true" does not count. The isBool() test must
// come first, because std::get throws on another alternative.
bool isTrue(const Json& value) { return value.isBool() && std::get<bool>(value); }

// A number member read with default -1; valid when whole and within 0..max.
struct NativeNumber {
    // Stays -1 for a missing or invalid number, so code that uses the value without testing valid
    // sees a number outside the accepted range.
    std::int64_t value = -1;
    bool valid = false;
};
// The range is tested on the double before the cast, since casting a double that does not fit is
// undefined. With max 9, a member 4 gives 4 and valid, while 12, 2.5 or a missing member give -1
// and not valid.
NativeNumber nativeNumber(const Json& message, const char* key, double max) {
    const double raw = jsonNumber(&jsonMember(&message, key), -1);
    NativeNumber n;
    n.valid = isWholeNumberInRange(raw, 0, max);
    n.value = n.valid ? static_cast<std::int64_t>(raw) : -1;
    return n;
}

bool usesStreamSizeV2(const Json& sessionStart) {
    return textOf(sessionStart, "streamSizeProtocol") == "stream-size-v2";
}

// An empty member answers as a service that holds no reservation.
bool reservationHeld(const BridgeDisplayAccess& display) { return display.reservationHeld && display.reservationHeld(); }

// Saturates instead of wrapping. A native error may be as large as 4294967295, which becomes
// 2147483647 here; a plain cast would turn it into -1, the mark of an invalid number.
std::int32_t narrow(std::int64_t v) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, -1, 0x7FFFFFFF)); }

}  // namespace

// Nests the complete session start under sourceCommand. Only the type needs quoting here, as the
// start is serialized JSON already and the deadline is a bare number.
std::string launchRequestText(const std::string& type, const Json& sessionStart, std::int64_t deadlineMs) {
    return "{\"type\":" + jsonQuote(type) + ",\"sourceCommand\":" + serializeJson(&sessionStart) +
           ",\"workerDeadlineMs\":" + std::to_string(deadlineMs) + "}";
}

// launch.bridge is dereferenced here and must not be null. The stage, timeline, sent flag and
// marks come in by reference so that the caller can still read them after run() has thrown.
// command_ begins as the session start and is changed by the steps.
LaunchExchange::LaunchExchange(const SessionLaunch& launch, SessionWorker& worker, std::uint32_t& stage,
                               SessionStartTimeline& timeline, bool& sessionStartSent, LaunchMarks& marks)
    : launch_(launch),
      b_(*launch.bridge),
      worker_(worker),
      stage_(stage),
      timeline_(timeline),
      sessionStartSent_(sessionStartSent),
      marks_(marks),
      pipe_(worker.pipe()),
      command_(launch.sessionStart) {}

// The order matters. The viewport and tracks steps replace command_ as a whole, so the launch
// record must add its members after them. The lease step checks the completed tracks and provides
// the operation and lease generation that the record stores.
void LaunchExchange::run() {
    // A tracks session without prepared profile tracks or display v2 start carries its pending
    // deadline to the worker in the session start.
    if (launch_.tracks && !launch_.hasStreamProfileTracks && !launch_.qemuConsole && command_.isObject())
        setJsonNumber(command_, "workerDeadlineMs", static_cast<double>(b_.workerDeadline_.dueMs()));
    // The display v2 exchange covers the viewport and tracks cases itself, so the separate steps
    // are skipped; the launch flags only select its request and the judge of its answer.
    if (launch_.qemuConsole) {
        displayV2Start();
    } else {
        if (launch_.hasInitialViewport) initialViewport();
        if (launch_.hasStreamProfileTracks) initialTracks();
        if (launch_.consoleProfile) consoleProfileLease();
    }
    // Read after the lease step, because a lease acquired there sets this flag.
    if (b_.profileLaunchPending_.load()) profileLaunchRecord();
    sessionStart();
}

// ---- pipe ----

bool LaunchExchange::stopAsked() const { return b_.sessionEnded_.load() || b_.stopping_.load(); }

// Gives no value when a stop was asked, the read failed, the frame was binary or it was too large.
// The loops do not tell these apart: each ends its exchange as not accepted.
std::optional<Json> LaunchExchange::readAnswer() {
    if (stopAsked()) return std::nullopt;
    bool isText = false;
    std::vector<std::uint8_t> frame;
    if (!readPipeMessage(b_.platform_.pipeIo, pipe_, isText, frame, b_.sessionEnded_,
                         b_.platform_.timings.readTimeoutMs, b_.workerDeadline_.transferDeadline(), nullptr))
        return std::nullopt;
    if (!isText || frame.size() > kMaxAnswerBytes) return std::nullopt;
    return parseControlJson(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

// Sends the start as the launch holds it, not the changed command_. The due time is read at this
// moment, so a deadline meant for the request has to be armed before this call.
bool LaunchExchange::writeRequest(const std::string& type) {
    const std::string text = launchRequestText(type, launch_.sessionStart, b_.workerDeadline_.dueMs());
    if (text.size() > kWorkerControlMaxBytes) return false;  // the worker would end at it
    return writePipeMessage(b_.platform_.pipeIo, pipe_, true, bytesOf(text), b_.sessionEnded_, b_.pipeWriteMutex_,
                            b_.workerDeadline_.transferDeadline());
}

// A missing or empty reply writes nothing and returns false. The loops then stop, so a request
// that was claimed but has no answer fails the preparation instead of leaving the worker waiting
// for one.
bool LaunchExchange::writeReply(const std::optional<std::string>& reply) {
    if (!reply || reply->empty()) return false;
    return writePipeMessage(b_.platform_.pipeIo, pipe_, true, bytesOf(*reply), b_.sessionEnded_, b_.pipeWriteMutex_,
                            b_.workerDeadline_.transferDeadline());
}

// ---- helpers ----

bool LaunchExchange::consoleQualified() const {
    // Loaded once, so that the three platform checks all speak about the same Windows session even
    // if the bridge's id changes meanwhile.
    const std::uint32_t id = b_.windowsSessionId_.load();
    const BridgePlatform& p = b_.platform_;
    return p.isActiveConsoleUserSession(id) && p.isSessionUnlocked(id) && p.activeUserSessionId() == id;
}

std::uint32_t LaunchExchange::processId() const {
    const auto& identity = b_.platform_.launchIdentity;
    // 0 stands for an unknown process id; profileLaunchRecord() refuses to go on with it.
    return identity.currentProcessId ? identity.currentProcessId() : 0;
}

std::int64_t LaunchExchange::nowNs() const { return b_.platform_.steadyNs(); }

void LaunchExchange::stageEvent(bool ok, std::int64_t stage, std::int64_t error) {
    // Callers shift the stage to show where it came from: worker display answers add 100, stream
    // failures add 200 and native reasons add 300. Native stage 4 is thus logged as 104 from a
    // display answer and as 204 from a stream failure.
    b_.logAction({{"action", 200}, {"ok", ok ? 1 : 0}, {"stage", stage}, {"error", error}});
}

void LaunchExchange::logStreamFailure(const Json& message) {
    WorkerStreamFailure failure;
    // A message that does not parse as a failure of this session is dropped without an event. The
    // loops read on in either case, as a stream failure is not the final answer.
    if (parseWorkerStreamFailure(message, b_.session_.id, failure))
        stageEvent(false, failure.stage + 200, failure.error);
}

void LaunchExchange::raiseDisplayChange() {
    // Set before the wake, so that the service finds the flag when it starts looking.
    b_.capabilitiesDirty_ = true;
    if (b_.platform_.signalServiceWake) b_.platform_.signalServiceWake();
}

// Under the display state mutex: the session's ticket guards against a display change since start.
bool LaunchExchange::storeConfirmed(const DisplayState& display) {
    // The first flag is where judgeV2Started() passes the reported desktopAvailable; a confirmed
    // display is stored with it set. A false result makes the confirming caller refuse the answer.
    return b_.displayCache_.store(b_.sessionDisplay_.displayTicket, display, nowNs(), true, false);
}

// ---- the exchanges ----

void LaunchExchange::displayV2Start() {
    // Stage 3 while the exchange runs, 4 once it was accepted. A throw leaves 3 behind for the
    // caller.
    stage_ = 3;
    // Set before any answer is read, because displayV2Packet is given this flag with every
    // message.
    b_.displayV2Active_ = true;
    // Only a plain v2 start arms its own deadline here; with a viewport or tracks the exchange
    // runs under the deadline as it already stands. Arming comes before the request, which carries
    // the due time. The clock is in nanoseconds and the deadline in milliseconds: 2500000000
    // becomes 2500.
    const bool ownDeadline = !launch_.hasInitialViewport && !launch_.tracks;
    if (ownDeadline) b_.workerDeadline_.arm(WorkerDeadlineKind::displayV2Start, nowNs() / 1000000);
    if (!writeRequest(launch_.tracks ? "worker.v2.tracks.start" : "worker.v2.start"))
        throw std::runtime_error("Cannot prepare display v2");
    const BridgeDisplayAccess& display = b_.neighbours_.display;
    bool accepted = false;
    for (;;) {
        std::optional<Json> answer = readAnswer();
        if (!answer) break;
        // Display packets are offered first. Any reply, even an empty one, means the message was
        // claimed and must not reach the judges; the empty one then makes writeReply() fail and
        // ends the loop.
        if (display.displayV2Packet) {
            if (auto reply = display.displayV2Packet(*answer, b_.displayV2Active_.load())) {
                if (!writeReply(reply)) break;
                continue;
            }
        }
        if (textOf(*answer, "type") == "worker.stream.failure") {
            logStreamFailure(*answer);
            continue;
        }
        // Tracks take precedence when a launch has both tracks and a viewport. The first two
        // judges read and change the session's display state and need the mutex; judgeV2Started()
        // uses only the display cache and takes none here. Whatever message gets this far is
        // final, so one of an unexpected type fails the start.
        if (launch_.tracks) {
            std::lock_guard lock(b_.displayStateMutex_);
            accepted = judgeTracksStarted(*answer);
        } else if (launch_.hasInitialViewport) {
            std::lock_guard lock(b_.displayStateMutex_);
            accepted = judgeDisplayV2Initial(*answer);
        } else {
            accepted = judgeV2Started(*answer);
        }
        break;
    }
    // Ended before the verdict is acted on, so a refused answer does not leave this deadline armed
    // behind the exception.
    if (ownDeadline) b_.workerDeadline_.end(WorkerDeadlineKind::displayV2Start);
    // A stop that arrived during the exchange fails the step even if the worker's answer was
    // accepted.
    if (!accepted || stopAsked()) throw std::runtime_error("display_v2_start_failed");
    stage_ = 4;
}

// Has the worker prepare the first viewport and answers its resize requests until the result
// arrives. On success command_ becomes the command built for the accepted viewport, which is what
// sessionStart() later sends.
void LaunchExchange::initialViewport() {
    stage_ = 3;
    if (!writeRequest("worker.initial.prepare")) throw std::runtime_error("Cannot prepare initial viewport");
    const BridgeDisplayAccess& display = b_.neighbours_.display;
    bool accepted = false;
    for (;;) {
        std::optional<Json> answer = readAnswer();
        if (!answer) break;
        // handleNativeViewportResize takes precedence: when it is set, the second handler is not
        // asked. The rfind from position 0 in the other branch is a test for the prefix. A message
        // that neither handler claims falls through to the judge.
        if (display.handleNativeViewportResize) {
            if (auto reply = display.handleNativeViewportResize(*answer)) {
                if (!writeReply(reply)) break;
                continue;
            }
        } else if (display.answerNativeViewportResize && textOf(*answer, "type").rfind("worker.native.", 0) == 0) {
            // The viewport's change requests, answered within what the session admitted; one
            // claimed without an answer gives the preparation up.
            const NativeChangeDispatch dispatch =
                display.answerNativeViewportResize(*answer, b_.nativeResizeAuthorization());
            if (dispatch.claimed) {
                if (!writeReply(dispatch.reply)) break;
                continue;
            }
        }
        // Held from the judgement through the copy of the command, so the command cannot change
        // between being accepted and being taken over.
        std::lock_guard lock(b_.displayStateMutex_);
        accepted = judgeInitialResult(*answer);
        if (accepted) command_ = *b_.sessionDisplay_.initialViewport.command;
        break;
    }
    if (!accepted || stopAsked()) throw std::runtime_error("initial_viewport_failed");
    stage_ = 4;
}

// The counterpart of initialViewport() for a group of tracks. It also logs stream failures and
// reads on, and it marks the tracks as confirmed, which keeps a later answer from confirming them
// again.
void LaunchExchange::initialTracks() {
    stage_ = 15;
    if (!writeRequest("worker.initial.tracks.prepare"))
        throw std::runtime_error("Cannot prepare initial group viewport");
    const BridgeDisplayAccess& display = b_.neighbours_.display;
    bool accepted = false;
    for (;;) {
        std::optional<Json> answer = readAnswer();
        if (!answer) break;
        if (display.handleNativeTracksResize) {
            if (auto reply = display.handleNativeTracksResize(*answer)) {
                if (!writeReply(reply)) break;
                continue;
            }
        } else if (display.answerNativeTracksResize && textOf(*answer, "type").rfind("worker.native.tracks.", 0) == 0) {
            // The starting tracks' change requests, answered within what the session admitted; one
            // claimed without an answer gives the preparation up.
            const std::string type = textOf(*answer, "type");
            // The authorization depends on the request: a rollback is told apart from the other
            // track requests by its exact type.
            const NativeChangeDispatch dispatch = display.answerNativeTracksResize(
                *answer, b_.nativeTracksResizeAuthorization(type == "worker.native.tracks.resize.rollback"));
            if (dispatch.claimed) {
                if (!writeReply(dispatch.reply)) break;
                continue;
            }
        }
        if (textOf(*answer, "type") == "worker.stream.failure") {
            logStreamFailure(*answer);
            continue;
        }
        std::lock_guard lock(b_.displayStateMutex_);
        accepted = judgeInitialTracksResult(*answer);
        if (accepted) {
            command_ = *b_.sessionDisplay_.initialTracks.command;
            b_.sessionDisplay_.initialTracksConfirmed = true;
            // The worker laid the starting tracks out: the stream's first description of them
            // completes them, as after a display v2 start.
            TrackResizeSession& tracks = b_.sessionDisplay_.trackResize;
            // Confirms only when the pending tracks equal the current ones. If a different change
            // is pending, this layout does not answer it and it stays unconfirmed.
            if (tracks.protocol && tracks.pending && b_.sessionDisplay_.currentTracks &&
                *tracks.pending == *b_.sessionDisplay_.currentTracks)
                tracks.workerConfirmed = true;
        }
        break;
    }
    if (!accepted) throw std::runtime_error("initial_profile_tracks_failed");
    // Logged before the stop check: the worker did lay the tracks out, even if a stop then fails
    // the step.
    stageEvent(true, 15, 0);
    if (stopAsked()) throw std::runtime_error("initial_profile_tracks_failed");
}

// Takes the display lease for a console session with a stream profile and fills in the session
// fields that profileLaunchRecord() needs. The pending flags are set only after the lease was
// acquired.
void LaunchExchange::consoleProfileLease() {
    stage_ = 5;
    const BridgeDisplayAccess& display = b_.neighbours_.display;
    const StreamBridgeAccess& stream = b_.neighbours_.stream;
    if (!display.readNativeDisplayState) throw std::runtime_error("native_display_snapshot_invalid");
    // Read once and used for the tracks check, the device id, the lease generation and the
    // signature, so that all four describe the same moment.
    const Json state = display.readNativeDisplayState();
    const std::uint32_t pid = processId();
    const std::uint32_t windowsSession = b_.windowsSessionId_.load();
    if (launch_.hasStreamProfileTracks) {
        // Asked before the mutex is taken, which keeps this platform call out of the locked part.
        const bool unlocked = b_.platform_.isSessionUnlocked(windowsSession);
        std::lock_guard lock(b_.displayStateMutex_);
        const DisplayState cached = b_.displayCache_.snapshot(windowsSession, unlocked);
        const bool confirmed = b_.sessionDisplay_.currentTracks && b_.sessionDisplay_.initialTracks.completed() &&
                               stream.nativeStateConfirmsLease &&
                               stream.nativeStateConfirmsLease(state, cached, *b_.sessionDisplay_.currentTracks, pid,
                                                               b_.session_.deviceInstanceId);
        // With prepared tracks, the native state must agree with the cached display and the
        // current tracks before a lease is asked for; a missing check counts as a refusal.
        if (!confirmed) throw std::runtime_error("initial_profile_tracks_failed");
    }
    // Replaced only after the tracks check above, which compares the state with the device id the
    // session held before.
    b_.session_.deviceInstanceId = textOf(state, "deviceInstanceId");
    if (!display.leaseFromNativeDisplayState) throw std::runtime_error("native_stream_profile_lease_change");
    b_.leaseGeneration_ = display.leaseFromNativeDisplayState(state, pid).generation;
    // The random token makes the operation id differ between launches, even for the same session
    // id.
    b_.profileOperation_ = sha256Hex(toUtf8(randomHexToken()) + b_.session_.id);
    const std::string signature = display.nativeDisplayStateSignature ? display.nativeDisplayStateSignature(state) : "";
    // The acquisition stands last in the condition, so nothing is acquired when the service is
    // absent or a stop was asked.
    if (!display.hasNativeDisplayService || stopAsked() || !display.acquireLease ||
        !display.acquireLease(b_.session_.id, signature))
        throw std::runtime_error("native_stream_profile_pending");
    b_.profileLaunchPending_ = true;
    b_.qemuConsoleWithProfile_ = true;
    b_.stopFence_.arm(b_.session_.id, true);
}

// Proves that this process is the running host service and that the worker runs the same
// executable, then saves a receipt of the launch. Any proof that fails, or whose accessor is not
// set, throws before the receipt is saved.
void LaunchExchange::profileLaunchRecord() {
    stage_ = 6;
    const LaunchIdentityAccess& id = b_.platform_.launchIdentity;
    const ServiceControlAccess& scm = id.serviceControl;
    auto unavailable = [] { return std::runtime_error("native_stream_launch_identity_unavailable"); };
    std::uint32_t error = 0;
    // A missing accessor gives a null handle and so the same exception as a refused open, but with
    // error 0.
    ScHandle manager = scm.openManager ? scm.openManager(kScManagerConnect, error) : nullptr;
    if (!manager) throw WindowsOperationError("Windows service access", error);
    ScHandle service = scm.openService ? scm.openService(manager, kDefaultHostServiceName,
                                                         kServiceQueryStatus | kServiceQueryConfig, error)
                                       : nullptr;
    if (!service) throw WindowsOperationError("Windows service access", error);
    const std::u16string path = verifiedServiceExecutablePath(service, id.serviceExecutable);

    const std::uint32_t pid = processId();
    const ProcessValue worker = worker_.process();
    ServiceStatusProcess status;
    // The service must be running under this very process id. The test against 0 is needed because
    // Windows reports process id 0 for a service that is not running, which would equal an unknown
    // own id.
    const bool serviceProven = scm.queryStatus && scm.queryStatus(service, status, error) && pid != 0 &&
                               status.processId == pid && status.currentState == kServiceRunning;
    // Both this process and the worker are compared with the path registered for the service, so a
    // worker started from another file is refused.
    if (!serviceProven || !id.runsAsLocalSystem || !id.runsAsLocalSystem() || !id.selfImageMatches ||
        !id.selfImageMatches(path) || worker == 0 || !id.processImageMatches || !id.processImageMatches(worker, path))
        throw unavailable();

    StreamLaunchReceipt receipt;
    receipt.sessionId = b_.session_.id;
    receipt.profileOperation = b_.profileOperation_;
    receipt.deviceInstanceId = b_.session_.deviceInstanceId;
    receipt.windowsSessionId = b_.windowsSessionId_.load();
    receipt.leaseGeneration = b_.leaseGeneration_;
    if (id.selfIdentity) receipt.service = id.selfIdentity();
    if (id.processIdentity) receipt.worker = id.processIdentity(worker);

    if (!id.recoveryScopeForSession) throw std::runtime_error("native_recovery_scope_unavailable");
    // The scope expected for the Windows session is compared with the one read from the worker
    // process. The running check comes last, after the worker's identity and scope were read, so a
    // worker that ended meanwhile is refused.
    const NativeRecoveryScope scope = id.recoveryScopeForSession(receipt.windowsSessionId);
    const std::optional<NativeRecoveryScope> workerScope =
        id.processScope ? id.processScope(worker, receipt.windowsSessionId) : std::nullopt;
    if (!workerScope || !scope.matches(*workerScope) || !id.processRunning || !id.processRunning(worker))
        throw unavailable();
    receipt.scope = *workerScope;

    const BridgeDisplayAccess& display = b_.neighbours_.display;
    // Without a digest the start is not sent, so a launch with a pending profile does not go on
    // without its saved receipt.
    const std::optional<std::string> digest =
        display.saveStreamProfileLaunch ? display.saveStreamProfileLaunch(receipt) : std::nullopt;
    if (!digest) throw std::runtime_error("native_stream_launch_save_failed");
    // Added to command_ only now, since an earlier step that replaces the command would have
    // dropped both members.
    setJsonString(command_, "profileOperation", b_.profileOperation_);
    setJsonString(command_, "profileLaunchSha256", *digest);
}

// Sends the final command_ and, when a stop is already under way, the stop right behind it.
void LaunchExchange::sessionStart() {
    stage_ = 7;
    // Set before the write, so a write that fails halfway still counts as sent; the worker may
    // have received part of it.
    sessionStartSent_ = true;
    sessionStartNs_ = nowNs();
    timeline_.set(3, sessionStartNs_);
    // The broker's start written again may have outgrown what the worker takes.
    const std::string text = serializeJson(&command_);
    // Passes no transfer deadline, unlike the requests and replies of the preparing steps.
    if (text.size() > kWorkerControlMaxBytes ||
        !writePipeMessage(b_.platform_.pipeIo, pipe_, true, bytesOf(text), b_.sessionEnded_, b_.pipeWriteMutex_,
                          nullptr))
        throw std::runtime_error("Cannot start worker session");
    // Checked after the start was written, so the worker reads the start first and the stop
    // second. A stop flagged before or during that write is caught here too.
    if (b_.stopping_.load()) {
        const std::string stop = "{\"type\":\"session.stop\",\"sessionId\":" + jsonQuote(b_.session_.id) + "}";
        if (!writePipeMessage(b_.platform_.pipeIo, pipe_, true, bytesOf(stop), b_.sessionEnded_, b_.pipeWriteMutex_,
                              nullptr))
            throw std::runtime_error("Cannot stop starting worker");
    }
}

// ---- the answers ----

void LaunchExchange::logDisplayV2Answer(const Json& message) {
    // Both numbers must be valid or no event is written at all; the judges go on with the message
    // regardless.
    const NativeNumber stage = nativeNumber(message, "nativeStage", 9);
    const NativeNumber error = nativeNumber(message, "nativeError", 4294967295.0);
    if (!stage.valid || !error.valid) return;
    auto flag = [&](const char* key) -> std::int64_t { return jsonBool(&jsonMember(&message, key), false) ? 1 : 0; };
    const double foreign = jsonNumber(&jsonMember(&message, "foreignCount"), 0);
    // Limited before the cast, so that a huge count still fits: 100 is logged as 64, 3 as 3, and a
    // negative or missing count as 0.
    const std::int64_t monitors = foreign > 0 ? static_cast<std::int64_t>(std::min(foreign, 64.0)) : 0;
    b_.logAction({{"action", 210},
                  {"ok", flag("ok")},
                  {"stage", stage.value},
                  {"error", error.value},
                  {"changed", flag("consoleRemoved")},
                  {"recovery", flag("consoleProof")},
                  {"active", flag("consoleIdentified")},
                  {"monitors", monitors}});
}

// Judges the answer to a tracks start, with the display state mutex held by the caller. A reported
// success counts only if the display, the native state and the lease agree with the current
// tracks; a reported failure only decides the unsupported mode mark.
bool LaunchExchange::judgeTracksStarted(const Json& message) {
    const BridgeDisplayAccess& display = b_.neighbours_.display;
    const StreamBridgeAccess& stream = b_.neighbours_.stream;
    if (!display.parseTracksStarted) return false;
    const TracksStarted t = display.parseTracksStarted(message, b_.session_.id);
    if (!t.valid) return false;
    b_.logAction({{"action", 210},
                  {"ok", t.ok ? 1 : 0},
                  {"stage", t.nativeStage},
                  {"error", t.nativeError},
                  {"changed", t.consoleRemoved ? 1 : 0},
                  {"recovery", t.consoleProof ? 1 : 0},
                  {"active", t.consoleIdentified ? 1 : 0},
                  {"monitors", t.foreignCount}});
    stageEvent(t.ok, t.nativeStage + 100, t.nativeError);
    if (t.restoreAttempted)
        b_.logAction({{"action", 214}, {"ok", t.restored ? 1 : 0}, {"stage", t.restoreStage}, {"changed", 0}});
    const std::uint32_t pid = processId();
    if (t.ok) {
        try {
            // The order guards the later operands: currentTracks and the accessors are tested
            // before they are used. The last test reads the native state afresh instead of relying
            // on the worker's report alone.
            const bool confirmed =
                !stopAsked() && b_.sessionDisplay_.currentTracks && !b_.sessionDisplay_.initialTracksConfirmed &&
                t.desktopAvailable && consoleQualified() && stream.satisfiesTracks &&
                stream.satisfiesTracks(t.display, *b_.sessionDisplay_.currentTracks, true) &&
                display.readNativeDisplayState && stream.nativeStateConfirmsLease &&
                stream.nativeStateConfirmsLease(display.readNativeDisplayState(), t.display,
                                                *b_.sessionDisplay_.currentTracks, pid, b_.session_.deviceInstanceId);
            if (!confirmed) return false;
            const DisplayConfirm confirm = [this](const DisplayState& d) { return storeConfirmed(d); };
            // Prepared tracks go through acceptDisplayV2, which is given the cache store as its
            // confirmation; otherwise the display is stored directly. If the store is refused,
            // nothing below is marked as confirmed.
            const bool stored = launch_.hasStreamProfileTracks
                                    ? b_.sessionDisplay_.initialTracks.acceptDisplayV2(t.display, true, confirm, stream)
                                    : confirm(t.display);
            if (!stored) return false;
        } catch (...) {
            return false;
        }
        raiseDisplayChange();
        b_.sessionDisplay_.initialTracksConfirmed = true;
        // The starting tracks are on screen: the stream's first description completes them, and
        // the client's changes follow from there.
        TrackResizeSession& tracks = b_.sessionDisplay_.trackResize;
        if (tracks.protocol && tracks.pending && *tracks.pending == *b_.sessionDisplay_.currentTracks)
            tracks.workerConfirmed = true;
        return true;
    }
    // Reached only for a reported failure. The epoch in the start must equal that of the current
    // tracks, so a failure of an outdated layout is not qualified when the mark is decided.
    const double startEpoch = jsonNumber(&jsonMember(&launch_.sessionStart, "topologyEpoch"), -1);
    const bool qualified = !stopAsked() && textOf(launch_.sessionStart, "sessionId") == b_.session_.id &&
                           b_.sessionDisplay_.currentTracks &&
                           b_.sessionDisplay_.currentTracks->sessionId == b_.session_.id &&
                           startEpoch == static_cast<double>(b_.sessionDisplay_.currentTracks->topologyEpoch) &&
                           !b_.sessionDisplay_.initialTracksConfirmed && consoleQualified();
    marks_.unsupportedDisplayMode =
        isUnsupportedDisplayMode(usesStreamSizeV2(launch_.sessionStart), qualified, true, t.nativeStage, narrow(t.nativeError));
    return false;
}

// Judges the viewport result of a display v2 start. The caller holds the display state mutex, and
// on success command_ is replaced here, not in the loop.
bool LaunchExchange::judgeDisplayV2Initial(const Json& message) {
    logDisplayV2Answer(message);
    const bool qualified = !stopAsked() && b_.sessionDisplay_.resizePending && consoleQualified() &&
                           b_.sessionDisplay_.resizeProtocolEpoch;
    // The identity must match the pending resize, so an answer to another request is refused
    // before it changes any mark.
    if (textOf(message, "type") != "worker.initial.result" || !b_.sessionDisplay_.resizePending ||
        !b_.sessionDisplay_.pendingIdentity.matches(message))
        return false;
    const NativeNumber stage = nativeNumber(message, "nativeStage", 9);
    const NativeNumber error = nativeNumber(message, "nativeError", 4294967295.0);
    const Json& ok = jsonMember(&message, "ok");
    // The numbers are not required to be valid here: an invalid native stage of -1 appears in the
    // log as 99.
    stageEvent(isTrue(ok), stage.value + 100, error.value);
    if (!isTrue(ok)) {
        // An ok that is missing or not a boolean also lands here, but ok.isBool() passes that
        // difference on, so a malformed answer can be told from a real failure.
        const bool qualified2 = qualified && textOf(launch_.sessionStart, "sessionId") == b_.session_.id &&
                                b_.sessionDisplay_.pendingIdentity.sessionId == b_.session_.id;
        marks_.unsupportedDisplayMode = isUnsupportedDisplayMode(usesStreamSizeV2(launch_.sessionStart), qualified2,
                                                                 ok.isBool(), narrow(stage.value), narrow(error.value));
        return false;
    }
    const BridgeDisplayAccess& display = b_.neighbours_.display;
    const std::uint32_t width = b_.sessionDisplay_.initialViewport.viewport.width;
    const std::uint32_t height = b_.sessionDisplay_.initialViewport.viewport.height;
    // Reads the display state back before the cache is written: the first target must have id "0"
    // and exactly the requested size. Further targets are not looked at. An exception from the
    // reading counts as not confirmed.
    const DisplayConfirm confirm = [&](const DisplayState& d) {
        try {
            if (!display.stateJson || !display.parseNativeDisplayTargets) return false;
            const auto targets = display.parseNativeDisplayTargets(parseControlJson(display.stateJson()));
            if (targets.empty() || targets[0].id != "0" || targets[0].width != width || targets[0].height != height)
                return false;
        } catch (...) {
            return false;
        }
        return storeConfirmed(d);
    };
    if (!b_.sessionDisplay_.initialViewport.accept(message, qualified, confirm, b_.neighbours_.stream, display))
        return false;
    command_ = *b_.sessionDisplay_.initialViewport.command;
    return true;
}

// Judges a display v2 start without viewport or tracks. A reported success is accepted even when
// its display cannot be parsed or stored.
bool LaunchExchange::judgeV2Started(const Json& message) {
    logDisplayV2Answer(message);
    const Json& ok = jsonMember(&message, "ok");
    // The empty id is refused first, so that an answer without a session id cannot match a session
    // without one.
    if (textOf(message, "type") != "worker.v2.started" || b_.session_.id.empty() ||
        textOf(message, "sessionId") != b_.session_.id || !ok.isBool())
        return false;
    const NativeNumber stage = nativeNumber(message, "nativeStage", 9);
    const NativeNumber error = nativeNumber(message, "nativeError", 4294967295.0);
    stageEvent(std::get<bool>(ok), stage.value + 100, error.value);
    if (std::get<bool>(ok)) {
        const BridgeDisplayAccess& display = b_.neighbours_.display;
        const std::uint32_t windowsSession = b_.windowsSessionId_.load();
        // A new ticket, taken before the display is parsed. The session's own ticket belongs to
        // the display state that this path does not lock, so storeConfirmed() is not used.
        const DisplayTicket ticket = b_.displayCache_.ticket(windowsSession, {});
        try {
            if (display.parseDisplayState)
                b_.displayCache_.store(ticket, display.parseDisplayState(jsonMember(&message, "display")), nowNs(),
                                       jsonBool(&jsonMember(&message, "desktopAvailable"), false), false);
        } catch (...) {
            // The display is probed again later; the start itself was reported.
        }
        raiseDisplayChange();
        return true;
    }
    const bool qualified =
        !stopAsked() && textOf(launch_.sessionStart, "sessionId") == b_.session_.id && consoleQualified();
    marks_.unsupportedDisplayMode = isUnsupportedDisplayMode(usesStreamSizeV2(launch_.sessionStart), qualified, true,
                                                             narrow(stage.value), narrow(error.value));
    return false;
}

// Judges the worker's viewport result outside display v2, with the display state mutex held.
// Besides the verdict, a failure can leave a maintenance record, which lets the caller tell host
// maintenance from a failed worker.
bool LaunchExchange::judgeInitialResult(const Json& message) {
    const bool qualified = !stopAsked() && b_.sessionDisplay_.resizePending && consoleQualified() &&
                           b_.sessionDisplay_.resizeProtocolEpoch;
    if (textOf(message, "type") != "worker.initial.result" || !b_.sessionDisplay_.resizePending ||
        !b_.sessionDisplay_.pendingIdentity.matches(message))
        return false;
    const NativeNumber stage = nativeNumber(message, "nativeStage", 9);
    const NativeNumber error = nativeNumber(message, "nativeError", 4294967295.0);
    const bool ok = isTrue(jsonMember(&message, "ok"));
    // Stricter than the display v2 judges: both numbers must be valid, and a success must carry
    // stage 0 and error 0. An answer with ok true and stage 2 contradicts itself and is refused
    // without an event.
    if (!stage.valid || !error.valid || (ok && (stage.value != 0 || error.value != 0))) return false;
    stageEvent(ok, stage.value + 100, error.value);
    const BridgeDisplayAccess& display = b_.neighbours_.display;
    const StreamBridgeAccess& stream = b_.neighbours_.stream;
    if (ok) {
        const std::uint32_t pid = processId();
        const std::uint32_t width = b_.sessionDisplay_.initialViewport.viewport.width;
        const std::uint32_t height = b_.sessionDisplay_.initialViewport.viewport.height;
        // Confirms against the native service instead of the worker's report: no reservation held,
        // the same device, and a lease for this process with exactly one target, "0", of the
        // requested size.
        const DisplayConfirm confirm = [&](const DisplayState& d) {
            try {
                if (!display.hasNativeDisplayService || reservationHeld(display)) return false;
                if (!display.readNativeDisplayState || !display.leaseFromNativeDisplayState) return false;
                const Json state = display.readNativeDisplayState();
                if (textOf(state, "deviceInstanceId") != b_.session_.deviceInstanceId) return false;
                const NativeDisplayLease lease = display.leaseFromNativeDisplayState(state, pid);
                if (lease.targets.size() != 1 || lease.targets[0].id != "0" || lease.targets[0].width != width ||
                    lease.targets[0].height != height)
                    return false;
            } catch (...) {
                return false;
            }
            return storeConfirmed(d);
        };
        return b_.sessionDisplay_.initialViewport.accept(message, qualified, confirm, stream, display);
    }
    double reason = 0;
    // Reason 0 or a missing one writes no event. The others are shifted to 301 to 555, so reason 7
    // is logged as stage 307.
    if (jsonWholeNumberAtMost(&jsonMember(&message, "nativeReason"), 255, reason) && reason >= 1)
        b_.logAction({{"action", 200}, {"stage", static_cast<std::int64_t>(reason) + 300}, {"error", error.value}, {"ok", 0}});
    try {
        if (qualified && display.hasNativeDisplayService && !reservationHeld(display) &&
            stream.parseWorkerInitialResult && display.readNativeDisplayState) {
            // Compares against the state signature and snapshot kept since the launch, together
            // with a fresh reading of the native state.
            const std::optional<NativeMaintenanceRecord> record =
                stream.parseWorkerInitialResult(message, b_.windowsSessionId_.load(), launch_.nativeStateSignature,
                                                display.readNativeDisplayState(), launch_.nativeStateSnapshot);
            if (record) {
                {
                    // Taken while the caller holds the display state mutex, so other code that
                    // needs both has to lock them in this order. The inner block releases it
                    // before the event is logged.
                    std::lock_guard lock(b_.maintenanceRecordMutex_);
                    b_.lastMaintenanceRecord_ = *record;
                }
                marks_.hostMaintenance = true;
                b_.logAction({{"action", 203}, {"stage", record->nativeStage}, {"error", record->nativeReason}, {"ok", 1}});
            }
        }
    } catch (...) {
        // Without a record the client is told the worker failed.
    }
    return false;
}

// Hands the message to accept() without looking at its type first. The qualification refuses
// tracks that are already confirmed, and the loop completes the session state after a true result.
bool LaunchExchange::judgeInitialTracksResult(const Json& message) {
    const BridgeDisplayAccess& display = b_.neighbours_.display;
    const StreamBridgeAccess& stream = b_.neighbours_.stream;
    const bool qualified = !stopAsked() && b_.sessionDisplay_.currentTracks && consoleQualified() &&
                           !b_.sessionDisplay_.initialTracksConfirmed;
    const std::uint32_t pid = processId();
    const DisplayConfirm confirm = [&](const DisplayState& d) {
        try {
            if (!display.hasNativeDisplayService || reservationHeld(display)) return false;
            if (!display.readNativeDisplayState || !stream.nativeStateConfirmsLease ||
                !b_.sessionDisplay_.currentTracks)
                return false;
            // The native state is compared with the display being confirmed, the current tracks
            // and this process's lease; only then is that display written to the cache.
            if (!stream.nativeStateConfirmsLease(display.readNativeDisplayState(), d, *b_.sessionDisplay_.currentTracks,
                                                 pid, b_.session_.deviceInstanceId))
                return false;
        } catch (...) {
            return false;
        }
        return storeConfirmed(d);
    };
    return b_.sessionDisplay_.initialTracks.accept(message, qualified, confirm, stream, display);
}

}  // namespace host
