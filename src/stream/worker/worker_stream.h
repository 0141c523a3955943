// The worker's stream: turns a checked "session.start" into one capture-and-encode thread that
// captures the selected desktop area, encodes it as H.264, paces itself to the frame rate,
// holds the machine awake and the process at streaming priority, recovers its capture when the
// display's geometry changes, and queues media frames, "stream.info" and "stream.stats" on the
// agent's outbound path (the worker pipe). A failure ends the stream with "stream.unavailable"
// and a stream event. The worker's agent owns one as its stream side.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "input/input_latency.h"
#include "input/remote_input.h"
#include "media/capture/audio/audio_stats.h"
#include "media/capture/cursor/cursor_channel.h"
#include "stream/session/session_start_rules.h"
#include "stream/rate/stream_pacing.h"
#include "stream/session/stream_size.h"
#include "stream/session/stream_side.h"
#include "stream/reports/stream_observer.h"
#include "stream/holds/streaming_holds.h"
#include "media/capture/audio/loopback_audio.h"
#include "media/selection/capture_selection.h"
#include "media/selection/monitor_list.h"
#include "media/encode/video_encoder.h"
#include "stream/tracks/track_source_pipeline.h"
#include "foundation/diagnostics/display_state.h"
#include "stream/worker/stream_adaptation.h"
#include "stream/worker/stream_warm_up.h"

namespace host {

class DesktopPlatform;  // media/capture/desktop/capture_platform.h

// What the stream uses of the worker's agent (its outbound path and request fields), as plain
// functions so that the loop stays apart from the agent's headers.
struct StreamAgentLink {
    std::function<void(const std::string& text)> sendText;
    // A packed media frame for the outbound path (the epoch is stamped there).
    std::function<void(std::vector<std::uint8_t> frame)> sendMedia;
    std::function<bool()> takeKeyFrameRequest;
    std::function<std::uint64_t()> takeRecoverRequest;  // oldest recovery point + 1, 0: none
    std::function<std::int32_t()> takeBitrateRequest;   // a "stream.bitrate" target, 0: none
    std::function<void(std::uint32_t code, std::uint32_t value)> streamEvent;
    // The capture now covers this desktop rectangle (a recovery onto a moved or resized display):
    // what the agent maps onto the capture (the remote input, the cursor echo, the caret) follows.
    std::function<void(const InputRect& area)> captureAreaMoved;
    // The client decoder's packed report while it is at most 3000 ms old (0: none).
    std::function<std::uint64_t()> decoderReport;
    // The agent's stream observer: observability of the statistics; null for none.
    StreamObserver* observer = nullptr;
    std::function<void(const std::u16string& text)> showStatus;
    // The loop left: the agent is idle and releases held input.
    std::function<void()> stopped;
    // The agent's audio capture statistics (null: none kept).
    AudioCaptureStats* audioStats = nullptr;
    // Input: the agent's latency and frame timing record, the wake injected input sets, the last
    // injected pointer position and the stream epoch "input.frame" carries.
    InputFrameTiming* inputTiming = nullptr;
    InputWake* inputWake = nullptr;
    std::function<PointerInputRecord()> pointerSample;
    std::function<std::uint16_t()> streamEpoch;
    // Cursor: the echo's watch word and wake, and the compose switch.
    std::atomic<std::uint32_t>* cursorEchoWord = nullptr;
    InputWake* cursorWake = nullptr;
    std::function<bool()> cursorCompose;
};

// Everything the stream reaches outside itself; platformWorkerStreamAccess() gives the real
// ones, tests replace single members.
struct WorkerStreamAccess {
    std::function<std::shared_ptr<DesktopPlatform>()> desktop;
    MonitorEnumerationAccess monitors;
    std::function<EncoderBackends()> encoderBackends;
    // Throws the frame memory errors for a capture size -> encode size layout.
    std::function<void(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)> requireFrameMemory;
    std::function<PacingWaitAccess()> pacing;
    ExecutionStateSetter executionState;
    ProcessPriorityAccess processPriority;
    std::function<std::unique_ptr<GpuPriorityHold>(std::optional<std::uint64_t> adapterLuid)> gpuPriority;
    std::function<bool()> inputDesktopCurrent;
    // The machine setting "videoPixelBudget" (throws when the settings cannot be read).
    std::function<std::optional<double>()> videoPixelBudget;
    // The steady clock in microseconds (the presentation time base and the statistics window).
    std::function<std::int64_t()> nowUs;
    // Waits between recovery polls; returns early when the stream stops.
    std::function<void(std::int64_t ms)> sleepMs;
    std::int64_t recoveryDeadlineMs = 8000;
    // The device captures hand on to each other and the warm-up makes; empty: none is shared.
    std::shared_ptr<SharedCaptureDevice> devices;
    // The loopback capture of the machine's sound; empty: the stream has none.
    std::function<LoopbackAudioAccess()> loopbackAudio;
    // How long the stream start waits for the audio thread's answer.
    std::chrono::milliseconds audioWait{3000};
    // The performance counter in microseconds (input latency times; the clock of the injection).
    std::function<std::uint64_t()> monotonicUs;
    // Tracks mode: the worker's display state the plan is checked against, the captures of the
    // tracks (empty: over `desktop`) and what the track pipeline reaches (empty: its defaults).
    std::function<DisplayState()> displayState;
    TrackCaptureFactory trackCaptures;
    std::function<TrackPipelineAccess()> trackPipeline;
};
WorkerStreamAccess platformWorkerStreamAccess();

// The parameters one capture thread runs with; fixed for its life.
struct StreamLaunch {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t fps = 60;
    std::int32_t bitrate = 0;
    capture::PixelRect captureRect;
    std::int32_t captureWidth = 0;
    std::int32_t captureHeight = 0;
    std::u16string displayDeviceName;
    bool audio = true;
    bool opus = false;
    // The session uses the cursor channel, and cursor echo as well.
    bool cursorTracks = false;
    bool cursorEcho = false;
    CaptureSelection selection;
    std::string resultSuffix;
    bool resizeIdPresent = false;
    std::string sessionId;
    std::uint16_t epoch = 0;
    bool adaptive = false;
    std::int32_t bitrateMax = 0;
    std::int32_t previousTarget = 0;
    bool separateEncoderLimits = false;
    bool streamSizeV2 = false;
    std::uint64_t pixelBudget = 4194304;
    std::optional<DecoderLimits> decoderLimits;
    std::optional<std::uint64_t> adminPixelBudget;
    std::optional<std::array<std::int32_t, 9>> resizeStages;
    std::int64_t requestUs = 0;
};

// The worker continuation of the stream start: every parameter derived and checked. Throws
// "encoder_format_unsupported", "Validated virtual display geometry required", "Invalid stream
// size request" and the capture selection's errors.
StreamLaunch buildStreamLaunch(const Json& sessionStart, const WorkerStreamAccess& access, std::int64_t requestUs);

class WorkerStreamSide : public StreamSide {
public:
    explicit WorkerStreamSide(StreamAgentLink agent, WorkerStreamAccess access = platformWorkerStreamAccess());
    ~WorkerStreamSide() override;

    bool available() const override { return true; }
    // The stream warm-up of a coming start (see SharedCaptureDevice::startWarmUp).
    void startWarmUp(bool audio);
    // A start it cannot take is answered as a stream failing at its start would be (a stage
    // event and "stream.unavailable"), then throws as buildStreamLaunch does.
    void start(const Json& sessionStart) override;
    void end() override;
    void setLossless(bool on) override;
    bool hasTrackInput() const override;
    // "stream.tracks.ready" of the running tracks session: input starts once every track's video
    // started.
    void tracksReady(const Json& message) override;
    void injectTrackInput(const Json& event, const std::function<bool(const Json&)>& inject) override;

    // The stream's thread is running (or has not been joined yet).
    bool running() const { return running_.load(); }

private:
    void run(StreamLaunch launch);
    void startTracks(const Json& sessionStart);

    StreamAgentLink agent_;
    WorkerStreamAccess access_;
    EncodeStateStore encodeState_;
    std::atomic<bool> stopRequested_{true};
    std::atomic<bool> running_{false};
    std::thread thread_;
    // The running tracks-mode stream's state (null for a single stream).
    std::shared_ptr<struct TrackStreamShared> tracks_;
    std::atomic<bool> losslessRequested_{false};
};

}  // namespace host
