// The agent speaks for the machine to the broker. The service owns one with a bridge and the
// broker status; it keeps the host channel open (one channel thread, one sender thread per
// connection), queues everything it sends, and dispatches the broker's control messages. The
// worker owns one without bridge whose output sink carries every message to the service over
// the pipe; it never opens the channel.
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

#include "broker/channel/agent_bridge.h"
#include "broker/channel/agent_send_queue.h"
#include "broker/channel/bridge_work.h"
#include "broker/channel/owed_answers.h"
#include "transport/host_channel_socket.h"
#include "broker/channel/rate/media_rate_state.h"
#include "broker/requests/power_requests.h"
#include "broker/channel/thumbnail_job_runner.h"
#include "broker/udp/udp_probe_leg.h"
#include "foundation/text/json.h"
#include "foundation/diagnostics/sampling.h"
#include "input/caret_tracker.h"
#include "input/input_latency.h"
#include "input/remote_input.h"
#include "media/capture/cursor/cursor_channel.h"
#include "stream/reports/stream_observer.h"
#include "stream/session/stream_side.h"
#include "media/capture/audio/audio_stats.h"
#include "update/host_update.h"

namespace host {

struct StartupTimeline;  // host/entry/entry.h

// What a registration gives the channel.
struct AgentCredentials {
    std::u16string origin;
    std::u16string httpConsentOrigin;
    std::string hostId;
    std::string token;  // a secret: wiped when replaced and at destruction
    std::string desktopId;
};

// The broker address the channel connects to.
struct ChannelEndpoint {
    bool secure = true;
    std::u16string host;
    std::uint16_t port = 443;
};

// One "hostAction" record of the operational event log.
struct AgentEvent {
    std::uint32_t action = 0;
    std::uint32_t stage = 0;
    std::optional<std::uint64_t> error;
    std::optional<std::uint64_t> cause;
    std::optional<std::uint64_t> dropped;
    std::optional<bool> ok;
};

// The broker-side records the service agent works with: the broker status tracker (each call
// under the tracker's lock), the endpoint rules and the pinned host route. All members are set
// for the service's agent; the worker's agent has none.
struct AgentBrokerLinks {
    // Starts an attempt at `tick` (phase connecting); returns the new epoch.
    std::function<std::uint64_t(std::uint64_t tick)> beginAttempt;
    // The upgrade completed: channel open, phase awaiting_ack, when the epoch is current.
    std::function<void(std::uint64_t epoch, std::uint64_t tick)> markOpen;
    // First failure of an attempt decides its reason; phase reconnecting.
    std::function<void(std::uint64_t epoch, const std::string& reason)> recordFailure;
    // An acceptance or heartbeat acknowledgement; phase online.
    std::function<void(std::uint64_t epoch, bool heartbeat, std::uint64_t tick, std::uint64_t utc)>
        recordAcknowledgement;
    // The tracker still has `epoch` and its aged status at `tick` is stale.
    std::function<bool(std::uint64_t epoch, std::uint64_t tick)> stale;
    std::function<void()> markStopped;
    // Validates the origin (and for plain http probes the broker's health); throws reasons.
    std::function<ChannelEndpoint(const std::u16string& origin, const std::u16string& consent)> endpoint;
    // Pinned route: the address to use now (empty for none), a failure mark, an announcement.
    std::function<std::u16string(std::uint64_t tick)> routeToApply;
    std::function<void(std::uint64_t tick)> markRouteFailed;
    std::function<bool(const std::string& announced)> updateRoute;
    std::function<std::uint64_t()> unixTimeMs;
    // The broker refused the channel's upgrade with 401 or 403: the registration it was made
    // with may have been replaced (a re-enrolment stopped before it asked for the reload). Called
    // on the channel thread before the back-off; must not wait.
    std::function<void()> authorizationRefused;
};

// Clocks, waits, randomness and samples, so that tests control time.
struct AgentPlatform {
    std::function<std::uint64_t()> tickMs;     // GetTickCount64
    std::function<std::int64_t()> steadyNs;    // steady clock
    std::function<void(std::uint32_t)> sleepMs;
    std::function<std::uint64_t()> random;     // the operating system's random source
    std::function<std::optional<ResourceSample>()> sampleResources;  // made per sender thread
    std::function<void(const AgentEvent&)> hostAction;
    HostChannelAccess channel;
    // The stream observation log has records waiting (and the event log is on); their drain.
    std::function<bool()> observationsPending;
    std::function<void()> drainObservations;
    // The process-wide start-up milestones and the clock they count in (GetTickCount64); the
    // agent records "brokerMs" and "readyMs" only when both are set.
    StartupTimeline* startupTimeline = nullptr;
    std::function<std::uint64_t()> startupTickMs;
    // The UDP legs' sockets, events, cryptography and clocks; without events no leg starts.
    UdpLegPlatform udp;
    // The caret watch thread's platform; empty: this build's.
    CaretTracker::Platform caret;
};

// The real clocks, sampler, event log and WebSocket client of this build.
AgentPlatform defaultAgentPlatform();


// The cursor compose record of the worker's cursor watch.
struct CursorWatch {
    std::mutex mutex;
    bool active = false;
    bool compose = false;
    std::string sessionId;

    void configure(bool active, const std::string& sessionId);
    bool setCompose(bool on);
};

// Close reasons and their numbers in the event log.
std::uint32_t closeReasonNumber(const std::string& reason);

// The next state of the minimal standard generator (48271, 2^31 - 1).
std::uint32_t nextBackoffRandom(std::uint32_t state);
// Delay of fast retry step `unit` (250, 500 or 1000 ms) for generator state `s`.
std::uint32_t fastRetryDelayMs(std::uint32_t unit, std::uint32_t s);

class Agent {
public:
    using StatusObserver = std::function<void(const std::u16string&)>;
    using OutputSink = std::function<void(bool text, std::vector<std::uint8_t> payload)>;

    // `bridge` and `broker` are null in the worker; `sink` is empty in the service.
    Agent(StatusObserver status, AgentBridge* bridge, OutputSink sink, AgentBrokerLinks* broker,
          AgentPlatform platform = defaultAgentPlatform());
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // Set by the service before start.
    std::function<HostUpdateEnvironment(const std::u16string& origin)> updateEnvironmentFactory;
    std::function<std::unique_ptr<PowerController>(std::function<void(std::string)> send)> powerControllerFactory;

    // Stops a running channel, stores the credentials, rebuilds the updater and the power
    // controller and starts the channel thread.
    void start(AgentCredentials credentials);
    // Announces closing when the broker accepted it, closes the channel, joins the threads and
    // ends the stream. Idempotent.
    void stop();

    // Delivers (worker: to the sink) or queues the message; never throws for a full queue.
    void enqueueOutbound(OutgoingMessage message);
    void sendText(const std::string& text);
    void refreshCapabilities();
    // Records the failure, closes the socket, empties and closes the queue.
    void closeChannel(const std::string& reason, std::uint32_t windowsError, std::uint32_t closeCode);
    // Queues "host.closing" ahead of all media; with `wait` up to 300 ms for it to leave.
    void sendClosing(const std::string& reason, bool wait);
    // Holds the stream for a resume, or ends it.
    void onTransportLost(const std::string& reason);
    void reportVideoSkip(const QueuePushResult& result);
    // Records the "readyMs" milestone the first time the capabilities text announces
    // "streaming": true; later calls change nothing.
    void noteFirstStreaming(const std::string& capabilities);

    // One broker control message (UTF-8 JSON text). In the service a message that does not parse
    // (parseRelayedControl) or whose handling fails is dropped and counted: a message one client
    // relays must not end the machine's channel. In the worker the parser's and the handler's
    // failures reach the caller.
    void control(std::string_view text);
    // In the worker, a message its own dispatch has read already: as control() there, without
    // reading a text of it once more. The call may change the message in place.
    void controlMessage(Json& message);
    // Control messages the service dropped because they were past the channel's bound, did not
    // parse or their handling failed.
    std::uint64_t droppedControlMessages() const { return droppedControls_.load(); }

    // "udp.grant" (with the received text's length): a valid grant replaces the UDP leg.
    void udpGrant(const Json& message, std::uint64_t textBytes);
    // "udp.key" of the current stream's client: the leg's road answers it on the host channel.
    void udpKey(const Json& message);
    // The current UDP leg, or null.
    std::shared_ptr<UdpProbeLeg> udpLeg();

    // The stream side: "session.start" and the end of a stream. In the service a start whose
    // session id or epoch the host cannot take is answered with "stream.unavailable" and
    // logged with its cause; in the worker it throws ("Invalid paired session id", "Invalid
    // stream epoch") to the message loop.
    void stream(const Json& sessionStart);
    void endStream(bool stopBridgeStream);
    void setLossless(bool on);
    void stopCaretWatch();
    void clearCursorWatch();
    // Switches cursor echo on (a new non-zero generation) or off (0) and sets the cursor wake.
    void requestCursorEcho(bool on);
    void noteRecoverPts(std::uint64_t pts);
    // After an injected "move", "button" or "wheel" of a cursor-v1 stream: the pointer position
    // in the cursor region, for the capture loop's cursor state.
    void notePointerSample(const Json& event);
    // The stream's captured desktop rectangle (stream start, resize, local track changes): the
    // remote input's region, the cursor region and the caret target.
    void setCaptureArea(const InputRect& capture);
    // Where a tracks-mode binding puts its input: the plan's desktop rectangle.
    void setInputRegion(const InputRect& region);
    // "host.thumbnail.request" (service only): a shot on the thumbnail thread, its "ZRP1"
    // packet when captured, then "host.thumbnail.result"; "busy" at once while a shot runs.
    // A request without a bridge or with an id other than 32 of 0-9a-f gets no answer.
    void thumbnailRequest(const Json& message);

    // Called by the sender on every pass: starts the diagnostics task when a report is due
    // (after acceptance: at once, then at most every 5000 ms while one is requested, else every
    // 30 000 ms), or to drain waiting stream observations. One task at a time.
    void scheduleDiagnostics();
    bool diagnosticsRunning() const { return diagnosticsRunning_.load(); }

    // Backends of the stream side; defaults are the forms without a backend. The worker's agent
    // takes makeWorkerRemoteInput() (this build's injection with the release thread); the
    // service's keeps the form without a backend, since it forwards input instead.
    void setStreamSide(std::shared_ptr<StreamSide> side);
    void setRemoteInput(std::shared_ptr<RemoteInput> input);
    RemoteInput& remoteInput() { return *input_; }

    // The input latency and frame timing of the current session (each process has its own).
    InputFrameTiming& inputFrameTiming() { return timing_; }
    // Set by every injected event; the capture loop waits on it besides its frame timer.
    InputWake& inputWake() { return inputWake_; }
    // The cursor echo's watch word (0 off, else the generation) and the wake set when it changes.
    std::atomic<std::uint32_t>& cursorEchoWord() { return cursorEchoRequested_; }
    InputWake& cursorWake() { return cursorWake_; }
    // The service's send step for a worker text on its way to the client: "worker.input.latency"
    // becomes "input.ack", "input.frame" is annotated, "stream.stats" gains the input send
    // statistics; false drops the message.
    bool rewriteServiceText(std::vector<std::uint8_t>& payload);
    // The last pointer sample notePointerSample stored.
    PointerInputRecord pointerSample() const;
    // The region pointer samples are mapped into (the stream's cursor region).
    void setCursorRegion(const InputRect& region);

    // The worker's stream failure reporter (stage, error) for the stream's own reports; empty
    // in the service.
    std::function<void(std::uint32_t stage, std::uint32_t error)> streamFailureReporter;
    // The stream's capture loop stopped: the stream is idle and not streaming, and every input
    // the remote input still holds is released.
    void markStreamStopped();
    // Shows a text through the status observer, when there is one.
    void showStatus(const std::u16string& text) { status(text); }
    // Messages reach the client: through the output sink (worker) or an open host channel.
    bool hasHostChannel();

    // Observable state.
    bool stopped() const { return stopped_.load(); }
    bool streaming() const { return streaming_.load(); }
    bool streamIdle() const { return streamIdle_.load(); }
    std::string streamSessionId() const;
    std::uint64_t attempt() const { return attempt_.load(); }
    bool diagnosticsAccepted() const { return diagnosticsAccepted_.load(); }
    bool diagnosticsDue() const { return diagnosticsDue_.load(); }
    bool closingAccepted() const { return closingAccepted_.load(); }
    bool resourcesV2() const { return resourcesV2_.load(); }
    bool keyframeRequested() const { return keyframeRequested_.load(); }
    std::uint64_t recoverPts() const { return recoverPts_.load(); }
    bool caretWatching() const { return caretWatching_.load(); }
    // The client decoder's last report, packed (0: none).
    std::uint64_t decoderReport() const { return decoderReport_.load(); }
    std::int32_t requestedBitrate() const { return requestedBitrate_.load(); }
    // The decoder's last report while at most 3000 ms old, else 0.
    std::uint64_t freshDecoderReport();
    // The capture loop takes each request once (exchange with none): a key frame, the oldest
    // recovery point plus 1 (0: none), a bitrate target (0: none).
    bool takeKeyFrameRequest() { return keyframeRequested_.exchange(false); }
    std::uint64_t takeRecoverRequest() { return recoverPts_.exchange(0); }
    std::int32_t takeBitrateRequest() { return requestedBitrate_.exchange(0); }
    std::uint64_t serverStoppingTick() const { return serverStoppingTick_.load(); }
    std::uint32_t cursorEchoGeneration() const { return cursorEchoRequested_.load(); }
    // The stream epoch stamped into media frames (0 without epochs).
    std::uint16_t streamEpoch() const { return streamEpoch_.load(); }
    bool heldForResume();
    // Answers kept for the held stream, not yet given to the queue.
    std::size_t owedAnswerCount();
    // Answers to the broker kept for the next connection (a stop's, an operation's result).
    std::size_t owedBrokerAnswerCount();
    // The calls into the bridge handed off the channel's thread have all ended (bounded wait).
    bool waitBridgeWorkIdle(std::chrono::milliseconds timeout) { return bridgeWork_.waitIdle(timeout); }
    std::optional<SessionStopRequest> pendingStopRequest() const;
    CursorWatch& cursorWatch() { return cursorWatch_; }
    // The back-off chosen after the last attempt.
    std::uint32_t lastDelayMs() const { return lastDelayMs_.load(); }
    // Queue figures, for the load test and diagnostics.
    std::size_t queuedMessages();
    // The send queue towards the client: queued messages and bytes, the oldest one's age, and the
    // latest timed media write.
    HostQueueSnapshot sendQueueSnapshot();
    // The stream's observability settings (configured by each stream start, reset at its end).
    StreamObserver& streamObserver() { return observer_; }

    // Stream-side options of the current session (set by the stream start).
    std::atomic<bool> textInputOn{false};
    std::atomic<bool> touchInputOn{false};
    std::atomic<bool> relativeMouseOn{false};
    std::atomic<bool> cursorProtocolOn{false};
    std::atomic<bool> caretOptionOn{false};
    std::atomic<bool> cursorWatchOn{false};
    // Media is sent with adaptive bitrate (an engaged rate controller): 128 queued media.
    bool adaptiveBitrate() { return mediaRate_.engaged(); }
    // The stream's adaptive-bitrate state (engaged by the stream start, disengaged at its end).
    MediaRateState& mediaRate() { return mediaRate_; }
    // The audio capture latency of the stream (worker) and the audio sending (service); each
    // record has its own mutex.
    AudioCaptureStats& audioCaptureStats() { return audioCaptureStats_; }
    AudioSendStats& audioSendStats() { return audioSendStats_; }

private:
    void channelThreadBody();
    void runAttempt(std::string& reason, std::uint32_t& windowsError, std::uint32_t& closeCode,
                    std::thread& sender, ChannelHandle& request);
    void endAttempt(const std::string& reason, std::uint32_t windowsError, std::uint32_t closeCode,
                    std::thread& sender);
    std::uint32_t nextDelayMs(std::uint64_t now, std::uint32_t closeCode);
    void waitDelay(std::uint64_t start, std::uint32_t delayMs);
    void senderThreadBody();
    // What enqueueOutbound does before the queue (the worker's sink, the service's rewrites, the
    // UDP road); false when the message went elsewhere or is dropped. `adaptive`: the stream's
    // bitrate adapts.
    bool prepareOutbound(OutgoingMessage& message, bool& adaptive);
    // The hellos of the updater and the power controller and the capabilities marker, prepared
    // for the queue; a hello that cannot be made is left out.
    std::vector<OutgoingMessage> connectionAnnouncements();
    bool sendHostChannelFrame(bool text, const std::vector<std::uint8_t>& bytes, std::uint32_t& error);
    // The service's additions to a "stream.stats" on its way out: the delivery members while an
    // adaptive stream runs (enqueue), and the observability object with the queue's state and
    // its entry into the stream observation log (send step). Other texts pass unchanged
    // (`annotateOutgoingStats` answers empty for them, so the send step writes the original).
    void appendDeliveryStats(std::vector<std::uint8_t>& payload);
    std::vector<std::uint8_t> annotateOutgoingStats(const std::vector<std::uint8_t>& payload);
    // The service's send step for one queued item on the host channel: a marked item becomes
    // "host.capabilities" alone; a "stream.info" is preceded by "host.capabilities"; a message
    // that carries a "capabilities" object clears the heartbeat's cache. False when a write
    // failed.
    bool sendViaChannel(const OutgoingMessage& item, std::uint32_t& error);
    // Keeps `message` for the held stream when it is an answer owed to its client; false when it
    // is not. `connected`: offered on a connection that is up (the caller holds queueMutex_).
    bool keepOwedAnswerLocked(OutgoingMessage& message, bool connected);
    // The broker took the held stream back: what it owes goes into the queue (the held ones
    // first), unless the queue closed again meanwhile.
    void releaseOwedAnswers();
    // Keeps `message` for the next connection when it is an answer owed to the broker (caller
    // holds queueMutex_); false when it is not.
    bool keepBrokerAnswerLocked(const OutgoingMessage& message);
    // In the service: a call into the bridge that can wait, handed to the bridge work (see
    // bridge_work.h); in the worker it runs here.
    void onBridgeWork(std::function<void()> job);
    // A client control for the session's worker: at once, unless a start or a stop handed to the
    // bridge work is still under way, behind which it waits its turn (dropped past the bound).
    void forwardToBridge(const Json& message);
    // "host.session.stopped" for the request with what `ask` of the bridge gives, owed across a
    // reconnection, then the capabilities.
    void answerStop(const SessionStopRequest& request, const std::function<SessionStopResult()>& ask);
    // Writes "host.capabilities" built now and keeps it for the heartbeat.
    bool sendCapabilities(std::uint32_t& error);
    std::string heartbeatCapabilities();
    void releaseHeldInputAgain();
    void status(const std::u16string& text);
    void logClose(const std::string& reason, std::uint32_t windowsError, std::uint32_t closeCode);
    ChannelHandle currentSocket();
    ChannelHandle exchangeSocket(ChannelHandle next);

    void capabilitiesAck(const Json& message);
    void sessionResumed(const Json& message);
    void stopV1(const Json& message);
    // control()'s two roads: the service's drops and counts what fails, the worker's lets it reach
    // the caller.
    void serviceControl(std::string_view text);
    void workerControl(std::string_view text);
    // The message is the parsed copy a road owns: "input" is stamped in place.
    void dispatchControl(Json& message, std::size_t textBytes);
    void streamMessage(std::string_view type, Json& message, std::size_t textBytes);
    void input(Json& message);
    // "session.start": the input switches, the latency negotiation, the caret wish and target.
    void applySessionInputOptions(const Json& sessionStart);
    // The session's caret and cursor watch options, stored at every stream start. The worker
    // also stops a watch that the option switched off or that belonged to another session.
    void configureCaretWatch(const Json& sessionStart);
    void configureCursorWatch(const Json& sessionStart);
    void ping(const Json& message);
    void runDiagnosticsTask(bool withReport);
    void joinDiagnosticsThread();

    AgentPlatform platform_;
    StatusObserver status_;
    AgentBridge* bridge_;
    OutputSink sink_;
    AgentBrokerLinks* broker_;

    std::shared_ptr<StreamSide> streamSide_;
    std::shared_ptr<RemoteInput> input_;
    InputFrameTiming timing_;
    InputWake inputWake_;
    InputWake cursorWake_;
    std::unique_ptr<CaretTracker> caret_;
    mutable std::mutex pointerMutex_;
    InputRect cursorRegion_;
    PointerInputRecord pointer_;
    CursorWatch cursorWatch_;
    MediaRateState mediaRate_;
    StreamObserver observer_;
    AudioCaptureStats audioCaptureStats_;
    AudioSendStats audioSendStats_;
    // The current UDP leg; replaced whole under the lock, used outside it.
    std::mutex udpLegMutex_;
    std::shared_ptr<UdpProbeLeg> udpLeg_;

    std::atomic<bool> stopped_{true};
    std::atomic<bool> streamIdle_{true};
    std::atomic<bool> streaming_{false};
    std::atomic<std::uint64_t> attempt_{0};

    std::atomic<bool> diagnosticsAccepted_{false};
    std::atomic<bool> diagnosticsDue_{false};
    std::atomic<bool> closingAccepted_{false};
    std::atomic<bool> resourcesV2_{false};
    std::atomic<std::int64_t> lastDiagnosticsTick_{-1};
    // Started only by the sender thread; joined by the channel thread and by stop.
    std::atomic<bool> diagnosticsRunning_{false};
    std::thread diagnosticsThread_;

    std::unique_ptr<HostUpdateRunner> updateRunner_;
    std::unique_ptr<PowerController> powerController_;

    std::mutex credentialsMutex_;
    AgentCredentials credentials_;

    // Channel.
    std::mutex socketMutex_;
    ChannelHandle socket_;
    std::thread channelThread_;
    std::atomic<bool> pinnedRouteApplied_{false};
    std::uint64_t fastRetryArmedTick_ = 0;
    std::uint64_t fastRetryIndex_ = 0;
    bool fastRetryArmed_ = false;
    bool fastRetry_ = false;
    std::uint32_t backoffRandom_ = 1;
    std::atomic<std::uint64_t> serverStoppingTick_{0};
    std::atomic<std::uint64_t> droppedControls_{0};
    std::atomic<std::uint32_t> lastDelayMs_{0};

    // Resume state.
    std::mutex resumeMutex_;
    bool heldForResume_ = false;
    bool resumeAllowed_ = false;
    bool resumeAckSeen_ = false;
    std::uint64_t heldSinceTick_ = 0;

    // Send queue.
    std::mutex queueMutex_;
    std::condition_variable queueReady_;
    AgentSendQueue sendQueue_;
    bool queueClosed_ = true;
    bool sendInFlight_ = false;
    // "host.closing" was queued on this connection: its close drains what the broker still sends.
    bool closingQueued_ = false;
    // The stream's answers to the client while the channel is down or the stream is held: set as
    // the queue closes under a running stream, taken into the queue once the broker has resumed
    // the stream, dropped when the stream ends.
    bool answersHeld_ = false;
    OwedAnswers owedAnswers_;
    // The broker's own answers made while the channel was down, or lost with it: sent after the
    // next connection's announcements.
    OwedAnswers owedBrokerAnswers_;
    // The connection's pace as the sender's writes show it; it sets the queue's media budget.
    ChannelPace pace_;

    // Send diagnostics (stream-event mutex).
    std::mutex streamEventMutex_;
    std::int64_t lastKeyframeRequestAt_ = 0;
    std::int64_t lastCloseEventAt_ = 0;
    std::int64_t skipReportedAt_ = 0;
    std::uint64_t skippedVideo_ = 0;
    std::uint64_t skippedOther_ = 0;
    bool skipNoticeShown_ = false;

    // Worker-side stream flags and values set by the dispatcher.
    std::atomic<bool> keyframeRequested_{false};
    std::atomic<std::uint64_t> recoverPts_{0};
    std::atomic<bool> caretWatching_{false};
    std::atomic<std::uint64_t> decoderReport_{0};
    std::atomic<std::uint64_t> decoderReportTick_{0};
    std::atomic<std::int32_t> requestedBitrate_{0};
    std::atomic<std::uint32_t> cursorEchoCounter_{0};
    std::atomic<std::uint32_t> cursorEchoRequested_{0};
    std::atomic<std::uint16_t> streamEpoch_{0};

    mutable std::mutex sessionMutex_;
    std::string streamSessionId_;
    std::string caretSessionId_;
    std::string bitrateSessionId_;  // control dispatcher thread only
    std::string cursorEchoSessionId_;
    std::optional<SessionStopRequest> pendingStopRequest_;

    // Capabilities last sent (sender thread and heartbeat).
    std::mutex capabilitiesMutex_;
    std::string lastCapabilities_;
    std::int64_t lastCapabilitiesAt_ = 0;

    // The bridge calls that can wait (service only); stop() runs what it holds to its end.
    BridgeWork bridgeWork_;

    // Last, so that a running thumbnail job ends before any member it uses goes.
    ThumbnailJobRunner thumbnailRunner_;
};

// The session stop protocol ("stop-v1") and the resume decision.
SessionStopRequest parseSessionStopRequest(const Json& message);
std::string hostSessionStoppedJson(const SessionStopRequest& request, const SessionStopResult& result);
// Optional boolean "on" of a {"type":"caret.watch"} (or echo/compose) object of only "type",
// "on" and "sessionId".
std::optional<bool> parseWatchRequest(const Json& message, std::string_view type);
std::optional<bool> parseCaretWatchRequest(const Json& message);

struct ResumeState {
    bool heldForResume = false;
    bool resumeAllowed = false;
    bool resumeAckSeen = false;
};
struct ResumeDecision {
    std::optional<std::string> offer;
    bool endHeldStream = false;
};
// Caller holds the resume mutex.
ResumeDecision decideSessionResume(ResumeState& state, bool resumeAccepted, const std::string& streamSessionId);

// The UDP leg's operational events: "hostAction" 270 (the probe's result: stage the kind,
// error the relay index) and 271 (a road event: stage, error, cause).
void logUdpProbeResult(const std::function<void(const AgentEvent&)>& hostAction, std::uint32_t kind,
                       std::uint32_t relayIndex);
void logUdpPathEvent(const std::function<void(const AgentEvent&)>& hostAction, std::uint32_t stage,
                     std::uint32_t error, std::uint32_t cause);

// {"type":"host.heartbeat","version":"1.0.0","capabilities":C[,"resources":R]}
std::string heartbeatJson(const std::string& capabilities, const std::optional<ResourceSample>& sample,
                          bool withUptime);

}  // namespace host
