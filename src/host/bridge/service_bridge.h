// The service-side link between the agent (the host channel to the broker) and the per-session
// worker. It runs at most one remote session at a time: it admits or refuses a "session.start",
// owns the session thread that launches the worker and relays its frames, passes the client's
// controls to the worker and stops sessions in order, answering whether the worker is quiescent.
//
// Lock order (never take an earlier lock while holding a later one):
//   1. sessionMutex_        (recursive: start and stopSession call stop)
//   1a. displayRefreshMutex_ (start holds it from its display check to its end)
//   2. displayStateMutex_   (the session thread takes it without the session mutex)
//   3. ActiveSession::mutex
//   4. DisplayStatusCache's own mutex (innermost)
// displayOperationMutex_ comes after the session mutex and guards only the current display
// operation; nothing is taken inside it.
// Leaf locks taken for a few statements and nothing else inside: handOffMutex_ (under the
// session mutex only), the stop fence's mutex, workerPipeMutex_ (guards the published handle
// value), pipeWriteMutex_ (held for one whole frame), the worker control queue's own mutex.
// controlWriterMutex_ guards the control writer thread and is held while it is joined (stop
// holds the session mutex then); the writer itself takes only leaf locks. capabilities() holds
// no bridge lock: the capability caches, the thumbnail epoch and the native records each take
// their own mutex, one at a time, outside every lock above; only its refresh request takes
// displayRefreshMutex_ for a moment.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/console_handoff_access.h"
#include "broker/relays/track_relay.h"
#include "clipboard/redirect/clipboard_relay.h"
#include "display/virtual/exchange/bridge_display_access.h"
#include "host/bridge/bridge_recovery.h"
#include "foundation/diagnostics/diagnostics_report.h"
#include "foundation/text/json.h"
#include "host/bridge/reports/capabilities_report.h"
#include "host/bridge/reports/display_status_cache.h"
#include "host/bridge/session/console_transfer_protocol.h"
#include "host/bridge/session/launch_identity.h"
#include "pipe/pipe_frame.h"
#include "host/service/service_reports.h"
#include "servicecontrol/service_control.h"
#include "host/service/service_duties.h"
#include "media/encode/encoder_usage.h"
#include "host/bridge/session/session_display_requests.h"
#include "host/bridge/reports/thumbnail_service.h"
#include "host/bridge/session/worker_control_queue.h"
#include "print/print_redirection.h"
#include "stream/session/resize_results.h"
#include "stream/session/stream_bridge_access.h"
#include "stream/session/worker_deadline.h"
#include "stream/tracks/track_resize_session.h"
#include "transport/credential_store.h"
#include "usb/usb_redirection.h"

namespace host::drive {
class Redirection;
}

namespace host {

class PendingWorkerProfileRecovery;
struct NativeStreamProfileRecoveryBinding;
struct LingeringProfileRecovery;

// The longest a client control waits for the session mutex before it is dropped.
inline constexpr int kControlLockWaitMs = 500;

// Sends one message to the client through the agent's outbound path.
using OutputSink = std::function<void(bool isText, std::vector<std::uint8_t> bytes)>;

struct SessionStopOutcome {
    bool workerQuiescent = false;
    bool profileRequired = false;
    bool profileRestored = false;
    friend bool operator==(const SessionStopOutcome&, const SessionStopOutcome&) = default;
};

struct StoppedSessionRecord {
    std::string sessionId;
    std::string deviceInstanceId;
    bool consoleReleased = false;
    bool consoleProfile = false;
    bool profileHeld = false;
    bool qemuConsole = false;
};

// One value of a "hostAction" record; a negative value is left out of the record.
struct HostActionValue {
    const char* key;
    std::int64_t value;
};
using HostActionLog = std::function<void(const std::vector<HostActionValue>& values)>;

// A process handle of the platform as a plain value; 0 for none.
using ProcessValue = std::uintptr_t;

// What the launch of a session's worker leaves for the session thread's end.
struct SessionWorkerSlots {
    // Set before the launch: the grace its teardown gives the bound worker to end by itself
    // (the launch's own when unset).
    std::optional<std::int64_t> boundGraceMs;
    bool exited = false;                // the worker is gone after its teardown
    std::atomic<bool> launched{false};  // a worker process was created
    ProcessValue retained = 0;          // a worker that would not end, handed to the bridge
    bool exitCodeKnown = false;
    bool exitedBeforeJobClose = false;
    std::uint32_t exitCode = 0;
    std::uint64_t runTimeMs = 0;
};

// A started, connected and bound worker owned by the session thread.
class SessionWorker {
public:
    virtual ~SessionWorker() = default;
    virtual PipeHandle pipe() const = 0;
    // The worker's process handle (0 when unknown), for the launch's identity checks.
    virtual ProcessValue process() const { return 0; }
    // A wait of 0 ms on the worker's process as WaitForSingleObject answers it: 0 ended, 258
    // still running, 0xFFFFFFFF failed (the Windows error in `error`), or another result.
    virtual std::uint32_t waitProcess(std::uint32_t& error) = 0;
    // The exit code of the process (GetExitCodeProcess); false with the Windows error.
    virtual bool exitCode(std::uint32_t& code, std::uint32_t& error) = 0;
    // Ends the worker in order and fills the slots; safe to call twice.
    virtual void reap() = 0;
    // Ends the worker's job at once from any thread (see WorkerLaunchAccess::jobTerminator);
    // empty, with the Windows error, when it cannot.
    virtual std::function<void(std::uint32_t exitCode)> jobTerminator(std::uint32_t& error) {
        error = 50;  // ERROR_NOT_SUPPORTED
        return {};
    }
};

// Starts the worker for a Windows session; throws with the launch's step texts.
using SessionWorkerLauncher = std::function<std::unique_ptr<SessionWorker>(
    std::uint32_t windowsSessionId, const std::atomic<bool>& stopFlag, SessionWorkerSlots& slots)>;

// Timings of the session thread; tests shorten them.
struct SessionTimings {
    std::int64_t readTimeoutMs = 15000;   // one worker frame
    std::int64_t mediaStallMs = 15000;    // no video while no worker deadline is pending
    std::int64_t relayConnectMs = 15000;  // the track relay's first connection
    std::int64_t stopReportWaitMs = 15000;
};

// The operating system as the bridge reaches it.
struct BridgePlatform {
    SessionTimings timings;
    std::function<std::uint32_t()> activeUserSessionId;
    std::function<bool(std::uint32_t sessionId)> isSessionUnlocked;
    std::function<bool(std::uint32_t sessionId)> isActiveConsoleUserSession;
    std::function<std::int64_t()> steadyNs;
    PipeIoAccess pipeIo;
    SessionWorkerLauncher launchWorker;
    // A kept worker process: has it ended (0 ms wait), and its release.
    std::function<bool(ProcessValue process)> processEnded;
    std::function<void(ProcessValue process)> closeProcess;
    // Signals the service main loop's wake event; may be empty.
    std::function<void()> signalServiceWake;
    // The start-up timeline's logonMs milestone (set once per process); may be empty.
    std::function<void()> markLogonMilestone;
    // The session wake event that announces queued worker controls; all may be empty.
    // takeSessionWake runs before each flush the wake brings, so a later signal is not lost.
    std::function<WaitableHandle()> sessionWakeHandle;
    std::function<void()> signalSessionWake;
    std::function<void()> takeSessionWake;
    HostActionLog hostAction;
    // The console profile launch's identity proofs.
    LaunchIdentityAccess launchIdentity;
    // The operational event log as the diagnostics report reads it; empty: the real log.
    std::function<std::string()> readOperationalEvents;
    // The process-wide change counters; empty: the service's own.
    std::function<HostChangeKey()> changeCounters;
    // ZorvaneHost "--thumbnail-capture" in a Windows session (runThumbnailHelper).
    std::function<std::optional<std::string>(std::uint32_t sessionId, std::uint32_t timeoutMs)> runThumbnailHelper;
    // Told of a thumbnail shot whose state differs from the last one; may be empty.
    std::function<void(const ThumbnailShot&)> thumbnailStateObserver;
    // The console transfer's worker in a Windows session, bound and ready for frames; empty:
    // one started by launchWorker over pipeIo.
    std::function<std::unique_ptr<ConsoleWorkerLink>(std::uint32_t sessionId, const std::atomic<bool>& stop)>
        launchConsoleWorker;
    // The QEMU console hand-off's worker, bound; empty: one started by launchWorker over pipeIo.
    std::function<std::unique_ptr<QemuHandOffWorker>(std::uint32_t sessionId, const std::atomic<bool>& stop,
                                                     const PipeDeadline& deadline)>
        launchQemuWorker;
    // The machine's SMBIOS UUID (readSmbiosUuid); throws when it cannot be read.
    std::function<std::string()> readSmbiosUuid;
};

// The other subsystems a session uses. Every pointer may be null (not in this build).
struct BridgeNeighbours {
    BridgeDisplayAccess display;
    ConsoleHandOffAccess console;
    StreamBridgeAccess stream;
    std::shared_ptr<TrackRelay> trackRelay;
    std::shared_ptr<ClipboardRelay> clipboard;
    std::shared_ptr<PrintRedirection> print;
    std::shared_ptr<drive::Redirection> drive;
    // The host credential for the drive relay; the bridge wipes its copy after the start.
    std::function<Credentials()> driveCredentials;
    std::shared_ptr<UsbRedirection> usb;
    CapabilitySources capabilities;
    ProfileRecoveryAccess recovery;
};

// Records the worker's stop report so that a stop can wait for it.
class NativeStreamStopFence {
public:
    void arm(const std::string& sessionId, bool profileRequired);
    // True when `message` is exactly the awaited "worker.session.stopped"; then it is recorded.
    bool acceptWorkerSessionStopped(const Json& message);
    void release(bool result);
    bool settled();
    // True when the stop report or the release came within timeoutMs (<= 0: only looks).
    bool waitFor(std::int64_t timeoutMs);
    bool stopReported();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string sessionId_;
    bool profileRequired_ = false;
    bool stopReported_ = false;
    bool profileRestored_ = false;
    bool released_ = false;
    bool releaseResult_ = false;
};

// The worker token (generation) of the running session, so that reports of an older worker
// are dropped, and the encoder entries of its last accepted statistics.
struct ActiveSession {
    std::mutex mutex;
    std::uint64_t counter = 0;
    std::uint64_t current = 0;
    std::uint64_t reportTick = 0;  // ms of the steady clock when the entries were stored
    std::vector<TrackEncoderEntry> entries;

    std::uint64_t begin();
    bool matches(std::uint64_t generation);
    // Empties the entries when `generation` is the current worker.
    void clearEncoderEntries(std::uint64_t generation);
    // Empties the entries of whichever worker is current (a resize the bridge admitted).
    void clearEncoderEntries();
    // Replaces the entries (1 or 2, track ids "0"/"1" once each, valid records) of the current
    // worker; false, with nothing kept, otherwise.
    bool storeEncoderEntries(std::uint64_t generation, std::vector<TrackEncoderEntry> next, std::uint64_t tickMs);
    // Ends `generation` when it is still the current one (0 ends any) and empties the entries.
    void release(std::uint64_t generation);
    // The entries as the diagnostics read them, under the mutex.
    EncoderUsageSnapshot snapshot();
};

// Controls for the worker, written without locks and flushed by the session thread.
struct PendingWorkerControls {
    std::atomic<std::uint32_t> bitrate{0};
    std::atomic<std::uint32_t> caretWatch{0};     // 0 none, 1 on, 2 off
    std::atomic<std::uint32_t> cursorEcho{0};
    std::atomic<std::uint32_t> cursorCompose{0};
    std::atomic<std::uint32_t> displayScale{0};   // 0 none
    std::atomic<bool> keyframe{false};
    std::atomic<std::uint64_t> recoveryPoint{0};  // pts + 1, 0 none
    std::atomic<std::uint64_t> decoderReport{0};  // packed, 0 none

    // What a new session must not inherit; the decoder backlog stays.
    void clearForSession() {
        bitrate = 0;
        displayScale = 0;
        caretWatch = 0;
        cursorEcho = 0;
        cursorCompose = 0;
        keyframe = false;
        recoveryPoint = 0;
    }
};

// What the session thread knows when it hands queued controls to the worker.
struct WorkerControlGate {
    bool tracks = false;
    bool firstVideoDelivered = false;  // the worker's first video frame of a single stream came
    bool workerStopped = false;        // the worker's session is over or was told to stop
};

// Counts of what the bridge kept from the client.
struct BridgeCounters {
    std::atomic<std::uint64_t> droppedWorkerMessages{0};  // worker texts not for the client
    std::atomic<std::uint64_t> refusedClipboardPackets{0};
};

// A session's state under the session mutex, made afresh by each start: nothing of the last
// session outlives a start. Start writes it only while no session thread runs; the session
// thread and its relays read it without the mutex.
struct SessionRecord {
    OutputSink sink;
    std::string id;
    bool started = false;
    bool nativeModeAtStart = false;
    std::string deviceInstanceIdAtStart;
    // The session's virtual display; written by start and the session thread's launch only.
    std::string deviceInstanceId;
    // A start refused before it took the bridge over; a stop of that id is answered from here.
    std::optional<std::string> refusedId;
    std::optional<StoppedSessionRecord> stoppedRecord;
    std::shared_ptr<void> catalogTicket;  // the catalog gate's shared ticket, held for the session
};

// A session's state under the display state mutex, made afresh by each start (stop clears the
// requests and layouts that would outlive the worker).
struct SessionDisplayState {
    bool resizePending = false;
    bool resizeProtocolEpoch = false;
    bool streamSizeV2 = false;
    std::string monitor;
    std::uint32_t lastResizeEpoch = 0;
    // The epoch of the last accepted "stream.info"; a start without "epoch" streams at 0.
    std::uint32_t streamEpoch = 0;
    bool streamEpochKnown = false;
    bool tracksMode = false;
    bool initialTracksConfirmed = false;
    // The session's display requests (start arms them, the launch exchange accepts them).
    PendingResize pendingIdentity;
    InitialViewportRequest initialViewport;
    InitialTracksRequest initialTracks;
    std::optional<NativeTrackResize> currentTracks;  // the tracks the session expects
    TrackResizeSession trackResize;
    ViewportEncoderLimits viewportLimits;
    ViewportEncoderLimits appliedLimits;
    bool initialDisplay = false;
    // The display ticket of the session's last accepted change: what it stores is refused after
    // a display change since then.
    DisplayTicket displayTicket;
    // The admitted resize as the worker received it, and whether the worker reported it done.
    std::optional<StreamResize> pendingRequest;
    bool workerConfirmed = false;
};

class DisplayV2RestoreScheduler;
class MediaRateState;
struct SessionLaunch;
struct WorkerMessageContext;
class LaunchExchange;
int handleWorkerMessage(WorkerMessageContext& context);
void runSessionThread(std::unique_ptr<SessionLaunch> launch);

class ServiceBridge {
public:
    ServiceBridge(BridgePlatform platform, BridgeNeighbours neighbours);
    ~ServiceBridge();
    ServiceBridge(const ServiceBridge&) = delete;
    ServiceBridge& operator=(const ServiceBridge&) = delete;

    // Admits or refuses a "session.start"; replies go through `sink`.
    void start(const Json& message, OutputSink sink);
    // A client control for the worker; dropped while no worker runs. Never waits for the worker:
    // what goes to it is queued for the control writer. Throws the resize parse errors.
    void forwardControl(const Json& message);
    void stop();
    SessionStopOutcome stopSession(const std::string& sessionId);
    SessionStopOutcome stopStatus(const std::string& sessionId);
    // A batch of Windows session changes from the service's queue: a session whose console
    // moved away is told why and stopped.
    void handleSessionChanges(const std::vector<SessionChange>& changes);
    void setBitrate(std::uint32_t bitrate);
    void requestKeyframe();
    // The agent's stream send rate, which a tracks session's relay feeds with what it sends as
    // the host channel feeds it with what it sends; the agent outlives the bridge's sessions.
    void setStreamRate(MediaRateState* rate) { streamRate_ = rate; }
    void requestRecovery(std::uint64_t pts);
    // The host diagnostics report; each source's failure is caught inside. Takes no session
    // lock, so it may run on any thread while a session runs.
    std::string diagnostics();
    // The broker's "host.diagnostics.ack": true when accepted and more events wait.
    bool diagnosticsAcknowledged(bool accepted);
    // A thumbnail of the console (the thumbnail step); takes no session lock. Never throws for
    // a failed helper.
    ThumbnailShot thumbnail();

    // "stream.unavailable" (isStream) or "session.unavailable" for the current session.
    void reportUnavailable(const std::string& reason, bool isStream);
    // The session thread's last bookkeeping: keeps or drops a worker that outlived its session.
    void recordSessionEnd(bool exited, bool sessionStartSent, bool launched, ProcessValue worker);
    void invalidateDisplayState();
    // The recovery of a profile a session left: starts the due attempt on the recovery thread
    // (worker_profile_recovery.cpp); its pending binding.
    void startWorkerProfileRecoveryIfDue();
    void runWorkerProfileRecovery(const NativeStreamProfileRecoveryBinding& binding);
    PendingWorkerProfileRecovery& pendingWorkerProfileRecovery() { return *pendingProfileRecovery_; }
    void joinWorkerProfileRecovery();
    // True once the worker of the last session has ended.
    bool qemuConsoleReleased();
    // The client's clipboard packet text for the worker of `sessionId`.
    void clipboardFromClient(const std::string& sessionId, const std::string& packetText);
    // Sends the pending controls the worker can take now; the rest stay pending. The values are
    // taken under the display state mutex and written without it. False when a write failed
    // (the session then ends with the controls it had taken).
    bool flushPendingWorkerControls(const WorkerControlGate& gate);

    // The capabilities JSON object text, built fresh. Asks for a background display status
    // refresh, may start the deferred console-profile recovery and may append "displayObserved".
    // Throws the machine settings reader's errors; every other input failure gives the
    // conservative value of its keys.
    std::string capabilities();
    // Starts the display status refresh thread for `sessionId` (wanted: that session is
    // unlocked) unless a refresh, a display operation, a console hand-off, maintenance, a held
    // virtual display, a catalog operation or a stream session is under way, or the cached
    // state is still fresh. Returns at once.
    void scheduleDisplayStatusRefresh(std::uint32_t sessionId, bool wanted);
    // "host.display.configure" and "host.display.cancel" of the broker; a configure is answered
    // once with "host.display.result" through `reply`, a refusal at once, an accepted one from
    // the operation's thread. Throws for an invalid correlation or count (nothing is answered).
    void displayControl(const Json& message, OutputSink reply);
    // "host.console.prepare" and "host.console.cancel": a prepare is answered once with
    // "host.console.result", a refusal at once, a started transfer from its thread. Throws for
    // an invalid correlation (nothing is answered).
    void consoleControl(const Json& message, OutputSink reply);
    bool consoleOperationActive() const { return consoleOperationActive_.load(); }
    // "host.qemu-console.prepare", ".renew", ".cancel" and ".status" (bridge_qemu_console.cpp).
    // Replies go through `reply`, at once or from the hand-off thread. Throws for an invalid
    // correlation, prepare or proof (nothing is answered).
    void qemuConsole(const Json& message, OutputSink reply);
    // The native display service's QEMU console flag; false without that service.
    bool hasQemuConsole();
    // Ends a lease past its deadline, notices a hand-off worker's exit and settles a release;
    // true when no QEMU hand-off worker runs.
    bool pollQemuConsoleLease(std::int64_t nowMs);
    // No worker the bridge launched is still running.
    bool workersQuiescent();
    bool displayRefreshRunning() const { return displayRefreshRunning_.load(); }
    bool displayOperationActive() const { return displayOperationActive_.load(); }

    // Observers for the reports and tests.
    bool sessionActive() const { return sessionActive_.load(); }
    bool sessionEnded() const { return sessionEnded_.load(); }
    std::uint32_t windowsSessionId() const { return windowsSessionId_.load(); }
    // A bound worker's pipe is published.
    bool workerConnected() { return currentPipe() != nullptr; }
    // Under the session mutex; the session thread reads session_.id itself (start writes it only
    // while no session thread runs).
    std::string sessionId();
    DisplayStatusCache& displayCache() { return displayCache_; }
    ActiveSession& activeSession() { return activeSession_; }
    NativeStreamStopFence& stopFence() { return stopFence_; }
    const BridgeCounters& counters() const { return counters_; }
    bool capabilitiesDirty() const { return capabilitiesDirty_.load(); }
    // What the bridge was made with, as its maker wired it (the capability sources with their
    // defaults); fixed for the bridge's life.
    const BridgeNeighbours& neighbours() const { return neighbours_; }

    // What the service main loop's duties read and clear.
    bool takeCapabilitiesDirty() { return capabilitiesDirty_.exchange(false); }
    bool takeDisplayMaintenanceChanged() { return displayMaintenanceChanged_.exchange(false); }
    // The next capability report checks drive redirection again instead of using its cache.
    void clearDriveAvailabilityCheckTime() { driveAvailabilityCheckTime_ = 0; }
    // DisplayChangeSignal::raise on the bridge's capability caches.
    void raiseDisplayChange();
    // A stream session runs: active, not ended and not stopping.
    bool streamingActive() const;
    // A console, display or recovery operation holds the machine, so no console transfer may
    // start (the stream session and the QEMU console lease are checked apart).
    bool consoleActivityBusy() const;
    bool maintenanceRunning() const { return maintenanceRunning_.load(); }
    // Under the session mutex: the bridge stays and no stream session, display or console
    // operation, QEMU console hand-off or maintenance holds the machine. With `claim`, an idle
    // bridge's maintenance flag is set in the same step, so no session starts in between.
    bool maintenanceIdle(bool claim);
    // Scheduled task 5: puts a recorded display v2 topology back through a short-lived worker in
    // the unlocked console session once nothing else holds the display; failed attempts back off.
    void scheduleDisplayV2Restore();
    // A worker's display v2 request: nothing when it is none, else the reply (empty for a
    // malformed request).
    std::optional<std::string> displayV2Packet(const Json& message, bool allowed);
    DisplayChangeSignal& displayChangeSignal() { return capabilityCaches_; }
    ThumbnailPrivacyEpoch& thumbnailEpoch() { return thumbnailEpoch_; }
    NativeActivationRecord& nativeActivation() { return nativeActivation_; }
    // The maintenance state counts as changed whenever the flag changes.
    void setMaintenanceRunning(bool running) {
        if (maintenanceRunning_.exchange(running) != running) displayMaintenanceChanged_ = true;
    }
    // Sets the maintenance flag only when it was clear, so two claimants never both hold it.
    bool claimMaintenance() {
        bool clear = false;
        if (!maintenanceRunning_.compare_exchange_strong(clear, true)) return false;
        displayMaintenanceChanged_ = true;
        return true;
    }
    // The encoder limits applied to the current resize (present false when none).
    ViewportEncoderLimits appliedEncoderLimits();
    std::optional<NativeMaintenanceRecord> lastNativeMaintenanceRecord();
    // True when the kept native maintenance record is for exactly this Windows session and
    // state signature (byte for byte); otherwise drops it and answers false.
    bool matchOrClearNativeMaintenance(std::uint32_t windowsSessionId, const std::string& signature);
    void setNativeMaintenanceRecord(std::optional<NativeMaintenanceRecord> record);

    // Stream-profile recovery (bridge_recovery.cpp): one pass of the decision, on the service
    // main loop; the run it starts goes on on the recovery thread.
    void considerProfileRecovery();
    bool profileRecoveryRunning() const { return recoveryRunning_.load(); }

    // The native reset (bridge_native_reset.cpp). The first thing that blocks a reset ("" when
    // nothing does); the RDP question is asked last.
    std::string nativeResetBlocker(const std::function<bool()>& rdpSessionActive);
    // Runs the reset sequence under the session mutex and then the recovery mutex.
    bool runUnderNativeResetLocks(const std::function<bool()>& sequence);
    // After a successful reset: the recovery decision, its trace and the display state forgotten.
    void clearRecoveryAfterReset();

private:
    // stop's body under the session mutex: the drive is only told to end; finishDriveStop,
    // called without the session mutex, waits for it.
    void stopLocked();
    void finishDriveStop();
    friend int handleWorkerMessage(WorkerMessageContext& context);
    friend void runSessionThread(std::unique_ptr<SessionLaunch> launch);
    friend class LaunchExchange;

    void sendText(const std::string& text);
    void logAction(std::vector<HostActionValue> values);
    // The resize events of console display mode: a result's retry counts; a track result's own
    // rows (its outcome, the console's return) before them; an accepted track restore.
    void logResizeRetryEvents(const Json& result, std::int64_t ok);
    void logTrackResultEvents(const Json& result, const NativeResizeOutcome& outcome, const NativeTrackResize& pending);
    void logTrackRestored(std::size_t monitors);
    // The worker's "stream.info", "stream.tracks.info", "stream.stats" and "stream.tracks.stats"
    // as the encoder bookkeeping sees them; never holds a message back.
    void recordStreamReport(const Json& message, std::uint64_t generation);
    // Consumes a "worker.encoder.usage": a changed usage of the current worker is logged.
    void handleWorkerEncoderUsage(const Json& message, std::uint64_t generation);
    bool writeToWorker(const std::string& text);
    // The session thread runs the control writer while the worker's pipe is published; stop
    // ends it too. Ending it drops what still waits.
    void startControlWriter();
    void stopControlWriter();
    void acceptResize(const Json& message);
    // A single-monitor session's resize answers from the worker (bridge_resize.cpp): 0 not
    // judged, 1 consumed, 2 forward and stop, -1 refused. Runs on the session thread.
    int handleResizeMessage(const Json& message, std::int64_t& lastVideoNs);
    // What the native display service may allow the worker for the resize it now awaits.
    NativeResizeAuthorization nativeResizeAuthorization();
    // The same for a tracks session's layout change (the admitted one, or the starting tracks).
    NativeTracksResizeAuthorization nativeTracksResizeAuthorization(bool rollback);
    template <typename Authorization>
    void completeResizeAuthorization(Authorization& authorization, bool rollback);
    // A tracks session (bridge_tracks.cpp). Start arms its starting tracks, their deadline and
    // layout changes under the display state mutex and opens the track relay (false: the
    // session cannot stream); the track relay hands over the client's controls; the session
    // thread the worker's answers (0 not judged, 1 consumed, 2 forward and stop, -1 refused).
    bool startTracks(const Json& sessionStart, bool nativeMode, std::int64_t nowMs);
    // Where layout changes are served, the worker deadline is the layout's own
    // (TrackResizeSession::deadlineMs) and is set from it here only: armed for `armedFor` when
    // the layout has one (none: left as it is), ended when it has none. Display state mutex held.
    void followTrackDeadline(WorkerDeadlineKind armedFor);
    void acceptTrackControl(const Json& message);
    int handleTrackResizeMessage(const Json& message, std::int64_t& lastVideoNs);
    // Start's refusals before it touches the running session, each answered on `sink`; from the
    // maintenance check on, the id is kept as the refused session's (a stop of it is answered
    // from there until a start takes a session). Admitted: the catalog gate's shared ticket
    // (empty without a catalog); refused: nothing.
    std::optional<std::shared_ptr<void>> refuseStartOrTakeGate(const Json& message, const OutputSink& sink);
    // Start's checks of the viewport encoder limits; false refuses the session.
    bool armViewportEncoderLimits(const Json& message, bool hasInitialViewport);
    // Start's console profile, initial tracks and initial viewport requests; false refuses.
    bool armDisplayRequests(const Json& message, const Json& snapshot, bool nativeMode, bool consoleProfile,
                            bool hasInitialViewport, bool tracks, bool hasStreamProfileTracks);
    PipeHandle currentPipe();
    void publishPipe(PipeHandle pipe);
    void initCapabilities();
    // The privacy epoch a thumbnail taken now carries, judged as the capabilities judge it.
    ThumbnailPrivacySnapshot thumbnailPrivacy();
    HostChangeKey changeKey();
    bool consoleHeldForDisplay();
    void runDisplayRefresh(std::uint32_t sessionId, DisplayTicket ticket);
    // A bound worker in a session for a host display operation, through launchWorker.
    DisplayWorkerLauncher displayWorkerLauncher();
    // The operation's "hostAction" 212 (with a display v2 account) and "displayConfigure".
    void logDisplayOperation(const PendingDisplayOperation& operation, const HostDisplayOutcome& outcome);
    void runDisplayOperation(std::shared_ptr<PendingDisplayOperation> operation, OutputSink reply,
                             std::shared_ptr<void> gateTicket);
    // Sets the running display operation's cancel flag and joins its thread (session mutex held).
    void cancelDisplayOperation();
    // Cancels the refresh and joins its thread (refresh mutex held).
    void joinDisplayRefreshLocked();
    // Cancels the display operation when a change concerns its session or the console moved.
    void cancelDisplayOperationFor(const std::vector<SessionChange>& changes, std::uint32_t active, bool unlocked);
    // The destructor's last display step: no new display thread starts, the running ones end.
    void shutDownDisplayThreads();
    // The console readiness verdict now, with an uncached identity lookup; throws.
    WindowsSessionReadiness consoleReadiness();
    void runConsoleTransfer(std::shared_ptr<ConsoleOperation> operation, OutputSink reply,
                            std::shared_ptr<void> gateTicket);
    // A QEMU hand-off or its lease holds the console (polls first).
    bool qemuConsoleHeld();
    void prepareQemuConsole(const Json& message, const DisplayOperationCorrelation& correlation, OutputSink reply);
    void renewQemuConsole(const Json& message, const DisplayOperationCorrelation& correlation, OutputSink reply);
    // The session, the machine and the native display state are still those of the prepare.
    bool qemuIdentityHolds(const std::string& leaseKey, const std::string& machineUuid);
    void runQemuConsoleHandOff(std::shared_ptr<ConsoleOperation> operation, OutputSink reply,
                               std::shared_ptr<void> gateTicket);
    void settleQemuConsoleRelease(const std::shared_ptr<ConsoleOperation>& operation);
    void shutDownConsoleOperation();

    BridgePlatform platform_;
    BridgeNeighbours neighbours_;
    BridgeCounters counters_;
    DiagnosticsDelivery diagnosticsDelivery_;

    // Lock 1.
    std::recursive_mutex sessionMutex_;

    // Lock 2 and what it guards.
    std::mutex displayStateMutex_;
    SessionDisplayState sessionDisplay_;
    // The last encoder status of track "0" and track "1"; kept for the bridge's lifetime.
    std::string encoderStatusTexts_[2];

    // Lock 3.
    ActiveSession activeSession_;
    // Lock 4.
    DisplayStatusCache displayCache_;

    // The one deadline the session waits on its worker for; kWorkerDeadlineRules names them.
    WorkerDeadline workerDeadline_;
    std::unique_ptr<PendingWorkerProfileRecovery> pendingProfileRecovery_;
    std::mutex profileRecoveryThreadMutex_;
    std::thread profileRecoveryThread_;

    SessionRecord session_;  // under the session mutex
    std::atomic<std::uint32_t> windowsSessionId_{0xFFFFFFFFu};
    std::atomic<bool> sessionEnded_{true};
    std::atomic<bool> sessionActive_{false};
    std::atomic<bool> stopping_{false};
    std::mutex workerPipeMutex_;  // guards the published handle value only
    PipeHandle workerPipe_;
    std::thread sessionThread_;
    std::mutex pipeWriteMutex_;
    WorkerControlQueue workerControls_;
    std::mutex controlWriterMutex_;
    std::thread controlWriter_;

    PendingWorkerControls pending_;
    std::atomic<MediaRateState*> streamRate_{nullptr};
    NativeStreamStopFence stopFence_;

    // Console hand-off: the worker that outlived its session.
    std::atomic<bool> consoleReleased_{true};
    std::mutex handOffMutex_;
    ProcessValue handOffProcess_ = 0;
    std::string handOffSessionId_;

    std::atomic<bool> workerProfile_{false};
    std::atomic<bool> qemuConsoleWithProfile_{false};
    std::atomic<bool> qemuConsole_{false};
    std::atomic<bool> profileLaunchPending_{false};
    std::atomic<bool> displayV2Active_{false};
    std::string profileOperation_;
    std::uint32_t leaseGeneration_ = 0;
    std::mutex maintenanceRecordMutex_;  // leaf
    std::optional<NativeMaintenanceRecord> lastMaintenanceRecord_;

    std::atomic<bool> maintenanceRunning_{false};
    // Made by the first scheduling pass (bridge_display_v2.cpp); joined before the bridge goes.
    std::unique_ptr<DisplayV2RestoreScheduler> displayV2Restore_;
    // Set only when the bridge goes. The session stop flag (stopping_) stays set from a
    // session's stop until the next start, and must not hold off the restore of what that
    // session left behind.
    std::atomic<bool> displayV2RestoreStopping_{false};
    bool runDisplayV2RestoreAttempt(std::uint32_t sessionId, bool discardStale);
    void shutDownDisplayV2Restore();
    std::atomic<bool> displayRefreshCancel_{false};
    std::atomic<bool> capabilitiesDirty_{false};
    std::atomic<bool> displayMaintenanceChanged_{false};
    std::atomic<std::uint64_t> driveAvailabilityCheckTime_{0};  // steady ms, 0 none

    DisplayChangeSignal capabilityCaches_;
    // The report logged the damaged settings file it reads now (logged once until it reads again).
    std::atomic<bool> settingsDamageLogged_{false};
    ThumbnailPrivacyEpoch thumbnailEpoch_;
    ThumbnailStep thumbnailStep_;
    NativeActivationRecord nativeActivation_;

    // Display status refresh and display operation threads.
    std::atomic<bool> displayDestroying_{false};
    std::mutex displayRefreshMutex_;  // guards displayRefreshThread_
    std::thread displayRefreshThread_;
    std::atomic<bool> displayRefreshRunning_{false};
    std::mutex displayOperationMutex_;  // guards displayOperation_
    std::shared_ptr<PendingDisplayOperation> displayOperation_;
    std::atomic<bool> displayOperationActive_{false};
    std::thread displayOperationThread_;  // under the session mutex

    // The console operation slot; consoleOperationMutex_ is a leaf that guards the slot.
    std::mutex consoleOperationMutex_;
    std::shared_ptr<ConsoleOperation> consoleOperation_;
    std::atomic<bool> consoleOperationActive_{false};
    std::thread consoleOperationThread_;  // under the session mutex
    // A QEMU console cancel's immediate answer leaves before the hand-off thread's final one: the
    // cancel holds this from marking the record to its send, the thread takes it for its send.
    std::mutex qemuAnswerOrderMutex_;

    // Stream-profile recovery: the decision's state under recoveryMutex_ (taken after the session
    // mutex); the run's retirement whose worker outlived it waits for the worker to go.
    struct AbandonedRetirement {
        NativeStreamProfileRecord profile;
        ProcessValue worker = 0;
        bool expiredRestore = false;  // given up through the expired-console abandon, not completed
    };
    void performRestartProfileRecovery(const NativeStreamProfileRecord& profile, std::uint32_t session,
                                       const std::string& expiredConsoleSha256);
    void performExpiredProfileRecovery(const NativeStreamProfileRecord& profile, std::uint32_t session);
    bool restartRecoveryAuthority(const NativeRecoveryScope& scope, std::int64_t deadlineMs, std::uint32_t session,
                                  const NativeStreamProcessIdentity& service, ProcessValue worker,
                                  const NativeStreamProcessIdentity& workerIdentity);
    // Completes a retirement whose worker outlived its run, once that worker has gone.
    void finishAbandonedRetirementLocked();
    // Judges a worker-profile recovery attempt whose worker outlived it, once that worker has gone.
    void finishLingeringProfileRecoveryLocked();
    void shutDownProfileRecovery();
    std::mutex recoveryMutex_;
    std::thread recoveryThread_;
    std::atomic<bool> recoveryRunning_{false};
    std::atomic<bool> recoveryStopping_{false};
    std::int64_t nextProfileRecoveryCheck_ = 0;
    std::string profileRecoveryKey_;
    std::uint32_t profileRecoveryAttempts_ = 0;
    std::optional<AbandonedRetirement> abandonedRetirement_;
    std::unique_ptr<LingeringProfileRecovery> lingeringProfileRecovery_;
};

}  // namespace host
