// The per-session worker: started by the service with "--worker --pipe P --service-pid N", it
// connects to the service's private pipe, proves to itself that the other end is the running
// host service, answers the bind, then serves the service's requests one at a time on its main
// thread until the session ends, the service goes away or a request ends it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "clipboard/redirect/clipboard_worker.h"
#include "display/profile/native_stream_profile_worker.h"
#include "display/scale/display_scale.h"
#include "display/topology/console_profile/console_identity.h"
#include "display/v2/v2_restore.h"
#include "display/virtual/worker/native_activation.h"
#include "display/virtual/worker/native_worker_tracks.h"
#include "display/virtual/worker/stream_resize.h"
#include "display/virtual/worker/worker_catalog.h"
#include "display/virtual/worker/worker_display_configuration.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"
#include "pipe/pipe_frame.h"
#include "stream/tracks/console_profile_tracks.h"
#include "stream/tracks/track_source_plan.h"
#include "host/worker/worker_bind.h"
#include "media/selection/capture_selection.h"

namespace host {

inline constexpr std::size_t kWorkerPipeNameMaxChars = 160;
inline constexpr std::int64_t kWorkerPipeWaitMs = 8000;
inline constexpr std::int32_t kDisplayV2ReplyTimeoutMs = 15000;
inline constexpr std::int32_t kDisplayV2ShutdownReplyTimeoutMs = 5000;

// The service process behind the pipe as the service control manager lists it.
struct RegisteredServiceProcess {
    std::u16string name;
    std::uint32_t processId = 0;
    std::uint32_t state = 0;
    std::u16string commandLine;  // as the manager starts it; empty when unreadable
};

struct WorkerConnectAccess {
    // Linux: held at the start gate until the service has placed the worker in its job.
    std::function<void()> awaitStartGate;
    // WaitNamedPipeW; false with the Windows error.
    std::function<bool(const std::u16string& name, std::int64_t ms, std::uint32_t& error)> waitPipe;
    // CreateFileW, overlapped, identification-level impersonation only; null with the error.
    std::function<PipeHandle(const std::u16string& name, std::uint32_t& error)> openPipe;
    std::function<std::optional<std::uint32_t>(const PipeHandle& pipe, std::uint32_t& error)> serverProcessId;
    // The registered service whose process is pid, whatever name it was installed under.
    std::function<std::optional<RegisteredServiceProcess>(std::uint32_t pid)> serviceOfProcess;
    // This program's own executable (the host service runs the same one).
    std::function<std::u16string()> executablePath;
    ServiceBindAccess bind;
    PipeIoAccess io;
};

struct InteractiveWorkerState;
// Builds the worker's agent once the bind is answered: fills the state's agent hooks and
// returns the owner that keeps the agent alive until the loop's shutdown ends it. Empty: the
// worker runs without an agent.
using WorkerAgentFactory = std::function<std::shared_ptr<void>(InteractiveWorkerState& state)>;

WorkerConnectAccess platformWorkerConnectAccess();

struct WorkerConnection {
    PipeHandle pipe;
    std::uint32_t serverPid = 0;
    bool serviceStopping = false;
};

// Steps before any frame. Throws "Invalid worker pipe", WindowsOperationError "Wait for host
// service pipe", "Open host service pipe", "Worker server identity", the runtime errors
// "Unexpected worker server process" and "Worker peer is not the registered host service".
WorkerConnection connectToHostService(const WorkerConnectAccess& access, const std::u16string& pipeName,
                                      std::uint32_t servicePid);

// Everything one worker run owns; lives on interactiveWorker's stack.
struct InteractiveWorkerState {
    PipeHandle pipe;
    std::uint32_t servicePid = 0;
    bool serviceStopping = false;
    std::uint64_t serviceHandle = 0;
    // A zero-time wait on the service process: it has ended. Empty: not known.
    std::function<bool()> serviceEnded;
    std::atomic<bool> stopFlag{false};
    std::mutex writeMutex;
    std::shared_ptr<std::string> failureSessionId = std::make_shared<std::string>();
    std::string streamSessionId;
    std::string commandSessionId;
    std::string clipboardSessionId;
    Json currentStart;
    std::string currentMonitor;
    bool prepared = false;
    bool initialTracks = false;
    bool v2IsTracks = false;
    bool consoleProfile = false;
    bool recoverHandled = false;
    bool recoverResult = false;
    std::optional<Json> preparedCommand;
    std::optional<Json> v2Command;
    std::unique_ptr<NativeStreamProfileWorker> profileWorker;
    // The deadline and cancellation of the resize the profile is settling, within which its
    // report of an unchanged resize waits for the service. Empty outside a resize.
    std::optional<StreamResizeBudget> profileResize;
    // Makes the owner of a console stream profile (the device and generation a recovery expects;
    // empty and 0 for a session). Empty: this worker cannot take the console.
    std::function<std::unique_ptr<NativeStreamProfileWorker>(const std::string& deviceInstanceId,
                                                             std::uint32_t generation)>
        makeProfileWorker;
    std::unique_ptr<ClipboardWorker> clipboardWorker;
    // Makes the clipboard worker of a stream session; empty: the session has none.
    std::function<std::unique_ptr<ClipboardWorker>(const std::string& sessionId)> makeClipboardWorker;
    // The answers to one "worker.profile.observe" and one "worker.profile.retire.observe" from a
    // fresh observer; nothing: no answer, and the worker ends. Empty: this worker cannot observe;
    // no reply is defined for the observation of a live profile, so the first stays empty.
    std::function<std::optional<std::string>(const Json& message)> observeProfile;
    std::function<std::optional<std::string>(const Json& message)> observeRetirement;
    // Serves one "worker.profile.expired.restore": true when its result was sent and the console
    // is restored, so the worker reads on; false ends the worker. Empty: this worker cannot.
    std::function<bool(const Json& message)> restoreExpiredConsole;
    std::deque<Json> inbox;  // stream control messages held back while an operation waited
    std::uint32_t inboxOffered = 0;  // stream control messages offered to the inbox, kept or not
    std::int32_t v2ReplyTimeoutMs = kDisplayV2ReplyTimeoutMs;

    // Display v2: the session's owned monitors once a start made them, the table a start or a
    // restore works through (with the start's console proof), the owned monitors the service
    // published, and the wait until the desktop shows monitor "0" at a size and the request
    // captures it (its capture members written). Empty: the worker serves no display v2.
    std::unique_ptr<DisplayV2Session> v2Session;
    std::function<DisplayV2Access(const std::optional<NativeConsoleModelProof>& proof, bool discardStale)>
        makeDisplayV2Access;
    std::function<std::vector<NativeDisplayTarget>()> readOwnedTargets;
    std::function<std::optional<DisplayState>(Json& request, std::uint32_t width, std::uint32_t height)>
        waitSelectedMonitor;
    // What the wait for a track layout reads (awaitTrackLayout); empty: no layout is ever seen.
    std::function<TrackLayoutWaitAccess()> trackLayoutAccess;
    // The display scale of a single-display session and of a track session's outputs.
    DisplayScaleStore sessionScale;
    DisplayScaleOutputs outputScale;

    // Every packet of the worker's agent leaves through here: one whole frame under the write
    // mutex; a failed write sets the stop flag.
    std::function<void(bool isText, std::vector<std::uint8_t> bytes)> agentPacketSink;

    // What the loop needs of the worker's agent and of the display pieces the handlers set up;
    // empty until they exist. restoreDisplayV2 is set while a display v2 session exists: it
    // restores with the given budget and answers whether the restore did not fail.
    std::function<void(Json message)> agentControl;
    std::function<void(bool final)> endStream;
    std::function<void()> stopAgent;
    std::function<void()> restoreScales;
    std::function<bool(std::int64_t budgetMs)> restoreDisplayV2;
    // What a plain "session.start" reads of the displays: the virtual display's state and the
    // desktop's monitors (either may throw). Empty: the start is handed on unchecked.
    std::function<DisplayState()> displayStatus;
    std::function<std::vector<CaptureMonitor>()> captureMonitors;
    // Warms the stream's device, capture and (with the flag) audio up on a background thread.
    std::function<void(bool audio)> startWarmUp;
    // A tracks session's owned monitors changed to a layout (applyNativeWorkerTracks with the
    // worker's native access). Empty: the worker cannot change them, and a tracks session keeps
    // the layout it started with.
    std::function<NativeWorkerTrackResult(const Json& description, const NativeTrackResize& request,
                                          const StreamResizeBudget& budget, bool initial)>
        applyTracks;
    // The tracks a console profile's session starts on, applied before the first frame
    // (applyInitialProfileTracks with the worker's native access for those tracks). Empty: the
    // worker cannot prepare them.
    std::function<NativeWorkerTrackResult(const Json& description, const NativeTrackResize& tracks,
                                          const StreamResizeBudget& budget)>
        applyInitialTracks;
    // A tracks change of a session whose console the stream profile holds (prepareConsoleProfileTracks
    // with the profile's hooks and the worker's native access). Empty: not on this worker.
    std::function<ConsoleProfileTracksResult(const Json& start, const NativeTrackResize& request,
                                             const StreamResizeBudget& budget)>
        applyProfileTracks;
    // A single-monitor stream's monitor changed to a resize's size (applyNativeWorkerViewport with
    // the worker's native access; `handle` takes what the service sends meanwhile). Empty: the
    // worker cannot change it.
    std::function<WorkerViewportResult(const Json& description, const StreamResize& resize,
                                       const std::string& monitor, const StreamResizeBudget& budget,
                                       std::function<bool(const Json&)> handle)>
        applyViewport;
    // A session start's initial viewport laid out before the first frame (applyInitialViewport with
    // the worker's native access; `handle` takes what the service sends meanwhile). Throws when
    // the worker's own session is unknown. Empty: the worker cannot prepare it.
    std::function<WorkerViewportResult(const Json& description, const StreamResize& viewport,
                                       const StreamResizeBudget& budget, std::function<bool(const Json&)> handle)>
        applyInitialViewport;
    // The interactive console test without the administrator check.
    std::function<bool()> consoleReady;
    // The interactive desktop, not the secure one, is the input desktop.
    std::function<bool()> desktopAvailable;
    // The service's display requests: the display configuration's and the native activation's
    // tables, and whether this thread sees the input desktop. Empty: those requests go unanswered.
    std::function<WorkerDisplayAccess()> displayAccess;
    std::function<NativeBootstrapAccess()> bootstrapAccess;
    std::function<WorkerCatalogAccess()> catalogAccess;
    std::function<bool()> inputDesktopCurrent;
    std::shared_ptr<void> agentOwner;

    PipeIoAccess io;
};

enum class WorkerDispatchOutcome { continueLoop, shutdown };

// One ordered dispatch of one message; see worker_dispatch.h.
using WorkerDispatch = std::function<WorkerDispatchOutcome(InteractiveWorkerState& state, Json message)>;

// What the worker's clipboard of a stream session is made with: the interactive default
// desktop's check, the storage root (empty: the session user's own folder, which the clipboard
// worker finds itself) and this build's clipboard, files and windows.
struct WorkerClipboardOptions {
    std::function<bool()> desktopAvailable;
    std::u16string storageRoot;
    ClipboardWorkerAccess access;
};
WorkerClipboardOptions workerClipboardOptions();
// The clipboard worker a stream session gets, over workerClipboardOptions. Throws what the
// ClipboardWorker constructor throws.
std::unique_ptr<ClipboardWorker> makeSessionClipboardWorker(const std::string& sessionId,
                                                            std::function<void(const std::string&)> sendToService);

// The whole worker over the given tables: throws for failures before the loop, returns 0 once
// the loop has ended.
int runInteractiveWorker(const WorkerConnectAccess& access, const std::u16string& pipeName, std::uint32_t servicePid,
                         const WorkerDispatch& dispatch, const WorkerAgentFactory& makeAgent = {});

// {"type":"worker.stream.failure","sessionId":..,"stage":..,"error":..} and
// {"type":"stream.unavailable","sessionId":..,"reason":"virtual_display_required"}; best effort.
void sendWorkerStreamFailure(InteractiveWorkerState& state, std::uint32_t stage, std::uint32_t error);
void sendStreamUnavailable(InteractiveWorkerState& state);

// Writes one text frame under the state's write mutex with its stop flag; false on failure.
bool writeWorkerText(InteractiveWorkerState& state, const std::string& text);

// Reports a stream failure or health event of the session's stream to the service. Never
// throws: a bad session id or stage, or a failed write, leaves the worker as if it was sent.
void sendWorkerStreamFailure(InteractiveWorkerState& state, std::uint32_t stage, std::uint32_t error);

}  // namespace host
