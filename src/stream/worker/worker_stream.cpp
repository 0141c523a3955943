#include "stream/worker/worker_stream.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <stdexcept>

#include "foundation/text/json_members.h"
#include "media/capture/desktop/capture.h"
#include "foundation/text/text.h"
#include "media/capture/frame_encode_policy.h"
#include "media/capture/input_desktop.h"
#include "media/frame/media_frame.h"
#include "media/encode/encoder_info.h"
#include "stream/session/frame_buffer_layout.h"
#include "stream/session/resize_results.h"
#include "stream/session/stream_end.h"
#include "stream/reports/stream_messages.h"
#include "foundation/time/clocks.h"
#include "stream/worker/stream_audio.h"
#include "stream/worker/stream_cursor.h"
#include "stream/worker/stream_frame_memory.h"
#include "stream/worker/stream_input_latency.h"
#include "stream/worker/stream_lossless.h"
#include "stream/worker/worker_tracks.h"
#include "display/virtual/display_status.h"
#include "settings/machine_settings.h"
#include "foundation/platform/thread_start.h"

namespace host {
namespace {

constexpr const char* kCaptureFailed = "capture_failed";
constexpr const char* kEncoderFailed = "encoder_failed";
constexpr const char* kWorkerFailed = "worker_failed";

std::int64_t steadyUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string stagesText(const std::array<std::int32_t, 9>& s) {
    ResizeStages stages{};
    for (std::size_t i = 0; i < stages.size(); ++i) stages[i] = resizeStageMs(s[i]);
    return resizeStagesJson(stages);
}

RefinementSettings refinementFor(std::int32_t bitrate, std::int32_t fps) {
    const EncodeRefinement r = frameBudgetForBitrate(bitrate, fps);
    RefinementSettings settings;
    settings.targetBytes = r.frameBytes;
    settings.startBytes = r.halfBytes;
    settings.quietBytes = r.quarterBytes;
    settings.quietFrames = r.steps;
    settings.maxSteps = r.windowFrames;
    settings.intervalUs = r.intervalUs;
    return settings;
}

// Runs a check every 100 ms on its own thread and keeps the text of the first failing check.
class TopologyWatch {
public:
    TopologyWatch(std::function<void()> check) : check_(std::move(check)) {
        thread_ = startThread(ThreadRole::streamTopologyWatch, [this] { body(); });
    }
    ~TopologyWatch() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    std::optional<std::string> failure() {
        std::lock_guard lock(mutex_);
        return failure_;
    }

private:
    void body() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
            if (stop_ || failure_) continue;
            lock.unlock();
            std::optional<std::string> text;
            try {
                check_();
            } catch (const std::exception& e) {
                text = e.what();
            }
            lock.lock();
            if (text) failure_ = text;
        }
    }
    std::function<void()> check_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::optional<std::string> failure_;
    std::thread thread_;
};

// One stream's loop state; lives on the capture thread.
class StreamLoop {
public:
    StreamLoop(const StreamAgentLink& agent, const WorkerStreamAccess& access, StreamLaunch launch, std::atomic<bool>& stop,
               EncodeStateStore& encodeState, const std::atomic<bool>& losslessSwitch)
        : agent_(agent), access_(access), launch_(std::move(launch)), stop_(stop), encodeState_(encodeState),
          losslessSwitch_(losslessSwitch) {}

    void run();

private:
    void setup();
    void iterate();
    bool stopping() const { return stop_.load(); }
    void makeCapture(const capture::PixelRect& rect);
    void runGeometryCheck(const capture::PixelRect& rect) const;
    void startWatch();
    bool recoverCapture(const std::string& reason, bool force);
    void failStream(const std::string& text);
    void sendStreamInfo();
    void deliverEncodedFrame(Frame&& frame);
    void reportStatistics(std::int64_t now);
    void makeEncoder();
    void adaptEncodeScale(std::int64_t now, double seconds);
    void applyEncodeSize(std::int32_t width, std::int32_t height);
    void applyBitrateRequest();
    std::optional<EncodeDecision> losslessStep(bool wanted, const std::vector<std::uint8_t>& frame, std::uint64_t pts,
                                               bool force);
    void streamEvent(std::uint32_t code, std::uint32_t value);
    void startAudio();
    // Whole milliseconds from startUs to now, as a resize stage counts them: 0 to 600000.
    std::int32_t msSince(std::int64_t startUs) const {
        return static_cast<std::int32_t>(std::clamp<std::int64_t>((access_.nowUs() - startUs) / 1000, 0, 600000));
    }
    void announceAudio();
    void startCursor();
    std::vector<void*> wakeHandles() const;
    std::uint64_t monotonicNow() const { return access_.monotonicUs ? access_.monotonicUs() : 0; }
    void showStatus(const std::u16string& text) {
        if (agent_.showStatus) agent_.showStatus(text);
    }
    std::int64_t ptsNow() const { return access_.nowUs() - streamStartUs_; }

    const StreamAgentLink& agent_;
    const WorkerStreamAccess& access_;
    StreamLaunch launch_;
    std::atomic<bool>& stop_;
    EncodeStateStore& encodeState_;
    const std::atomic<bool>& losslessSwitch_;
    std::optional<EncodeScaleController> scale_;
    ScaleWindowCounter scaleWindow_;
    ReadbackWindow readback_;

    std::int32_t stage_ = 1;
    std::string failureReason_ = kEncoderFailed;
    bool failed_ = false;
    bool streamInfoSent_ = false;
    std::int32_t encodeWidth_ = 0;
    std::int32_t encodeHeight_ = 0;
    std::int32_t bitrate_ = 0;
    std::int32_t bitrateFloor_ = 0;
    std::int64_t frameIntervalUs_ = 16666;
    std::int64_t streamStartUs_ = 0;
    bool forceNext_ = false;
    bool recoverable_ = false;
    capture::PixelRect currentRect_;
    std::int64_t lastRecreationUs_ = 0;
    std::int64_t lastRecoveredEventUs_ = 0;
    std::shared_ptr<GraphicsDevice> device_;
    unsigned conversionThreads_ = 1;
    std::optional<std::array<std::int32_t, 9>> stages_;
    std::int32_t captureMs_ = 0;
    std::int32_t encoderMs_ = 0;
    std::int32_t audioMs_ = 0;

    std::unique_ptr<Capture> capture_;
    std::unique_ptr<VideoEncoder> encoder_;
    std::unique_ptr<FrameEncodePolicy> policy_;
    std::unique_ptr<TopologyWatch> watch_;
    std::unique_ptr<GpuPriorityHold> gpuPriority_;
    std::unique_ptr<StreamAudio> audio_;
    bool audioAvailable_ = false;
    std::unique_ptr<StreamCursor> cursor_;
    std::optional<StreamInputLatency> latency_;
    // Lossless tiles: made once wanted for a picture that fits; after a capture recovery no
    // longer wanted in this stream, so they retire.
    std::unique_ptr<StreamLossless> lossless_;
    bool losslessAllowed_ = true;

    // Statistics window.
    std::int64_t windowStartUs_ = 0;
    std::uint64_t captured_ = 0;
    std::uint64_t encoded_ = 0;
    std::uint64_t encodedBytes_ = 0;
    StreamStallFields stall_;
    PipelineTimingWindow pipeline_;
    std::int64_t lastDeliveredUs_ = 0;
    std::int64_t lastCapturedUs_ = 0;
    bool newLongestGap_ = false;
};

void StreamLoop::streamEvent(std::uint32_t code, std::uint32_t value) {
    try {
        if (agent_.streamEvent) agent_.streamEvent(code, value);
    } catch (...) {
    }
}

void StreamLoop::makeCapture(const capture::PixelRect& rect) {
    capture_.reset();
    if (!device_ && access_.devices) device_ = access_.devices->takeSharedDevice();
    capture_ = std::make_unique<Capture>(static_cast<std::uint32_t>(encodeWidth_), static_cast<std::uint32_t>(encodeHeight_),
                                         rect, device_, access_.desktop());
    if (!device_) device_ = capture_->sharedDevice();
    capture_->useConversionThreads(conversionThreads_);
    if (gpuPriority_ && gpuPriority_->record().enabled) capture_->raiseGpuThreadPriority();
    if (cursor_) cursor_->configure(*capture_, rect, encodeWidth_, encodeHeight_);
}

void StreamLoop::runGeometryCheck(const capture::PixelRect& rect) const {
    CaptureSelection selection = launch_.selection;
    validateCaptureSelection(selection, listCaptureMonitors(access_.monitors));
    if (!launch_.displayDeviceName.empty()) {
        const std::optional<capture::PixelRect> mode =
            access_.monitors.displayModeRect ? access_.monitors.displayModeRect(launch_.displayDeviceName) : std::nullopt;
        if (!mode || !(*mode == rect)) throw std::runtime_error("Virtual display geometry changed; reconnect the session");
    }
}

void StreamLoop::startWatch() {
    const capture::PixelRect rect = currentRect_;
    watch_.reset();
    watch_ = std::make_unique<TopologyWatch>([this, rect] { runGeometryCheck(rect); });
}

void StreamLoop::setup() {
    stage_ = 1;
    failureReason_ = kEncoderFailed;
    // Step 3: the encode size.
    if (launch_.decoderLimits) {
        scale_.emplace(encodeScaleInputs(launch_), encodeState_.recall(launch_.sessionId), access_.nowUs() * 1000);
        encodeWidth_ = scale_->encodeWidth();
        encodeHeight_ = scale_->encodeHeight();
    } else if (launch_.separateEncoderLimits) {
        std::tie(encodeWidth_, encodeHeight_) =
            encodeSizeForPixelBudget(launch_.captureWidth, launch_.captureHeight, launch_.width, launch_.height,
                                     launch_.fps, launch_.adminPixelBudget.value_or(launch_.pixelBudget));
    } else {
        std::tie(encodeWidth_, encodeHeight_) =
            scaledEncodeSize(launch_.captureWidth, launch_.captureHeight, launch_.width, launch_.height);
    }
    bitrateFloor_ = std::min(launch_.bitrateMax, maxBitrateForFrame(encodeWidth_, encodeHeight_, launch_.fps));
    bitrate_ = launch_.adaptive ? std::clamp(launch_.previousTarget != 0 ? launch_.previousTarget : launch_.bitrate,
                                             bitrateFloor_, launch_.bitrateMax)
                                : launch_.bitrate;
    access_.requireFrameMemory(static_cast<std::uint32_t>(launch_.captureWidth), static_cast<std::uint32_t>(launch_.captureHeight),
                               static_cast<std::uint32_t>(encodeWidth_), static_cast<std::uint32_t>(encodeHeight_));
    streamStartUs_ = access_.nowUs();
    startAudio();

    stage_ = 2;
    failureReason_ = kCaptureFailed;
    validateCaptureSelection(launch_.selection, listCaptureMonitors(access_.monitors));

    stage_ = 3;
    const std::int64_t captureStart = access_.nowUs();
    // The x264 threads wait for each picture's conversion: it is cut into as many bands.
    if (const EncoderBackends backends = access_.encoderBackends(); backends.loadX264Settings)
        conversionThreads_ = x264ThreadCount(backends.loadX264Settings());
    makeCapture(currentRect_);
    captureMs_ = msSince(captureStart);

    stage_ = 4;
    failureReason_ = kEncoderFailed;
    const std::int64_t encoderStart = access_.nowUs();
    makeEncoder();
    encoderMs_ = msSince(encoderStart);

    gpuPriority_ = access_.gpuPriority(capture_->adapterLuid());
    if (gpuPriority_ && gpuPriority_->record().enabled) {
        const bool raised = capture_->raiseGpuThreadPriority();
        streamEvent(42, gpuPriority_->record().statusBits(raised));
    }

    startCursor();

    stage_ = 5;
    const std::int64_t audioStart = access_.nowUs();
    if (audio_) audioAvailable_ = audio_->waitAvailable(access_.audioWait);
    audioMs_ = msSince(audioStart);
    sendStreamInfo();
    announceAudio();

    frameIntervalUs_ = 1000000 / (scale_ ? std::clamp(scale_->fpsTarget(), 1, 60) : launch_.fps);
    policy_ = std::make_unique<FrameEncodePolicy>(static_cast<std::uint64_t>(encodeWidth_) * encodeHeight_ * 3 / 2,
                                                  refinementFor(bitrate_, launch_.fps));

    stage_ = 6;
    failureReason_ = kCaptureFailed;
    try {
        runGeometryCheck(currentRect_);
        startWatch();
    } catch (const std::exception& e) {
        recoverCapture(e.what(), false);
    }
}

void StreamLoop::sendStreamInfo() {
    StreamInfoFields info;
    info.width = encodeWidth_;
    info.height = encodeHeight_;
    info.sourceWidth = launch_.captureWidth;
    info.sourceHeight = launch_.captureHeight;
    info.captureBackend = capture_->backendName();
    info.fpsTarget = launch_.fps;
    info.bitrate = bitrate_;
    info.adaptive = launch_.adaptive;
    info.bitrateMax = launch_.bitrateMax;
    info.audioAvailable = audioAvailable_;
    info.opus = audio_ && audio_->opusReady();
    if (scale_) info.encodeLimit = static_cast<std::uint32_t>(scale_->limitReason());
    info.identitySuffix = launch_.resultSuffix;
    if (stages_ && !streamInfoSent_) {
        (*stages_)[5] = msSince(launch_.requestUs);
        (*stages_)[6] = captureMs_;
        (*stages_)[7] = encoderMs_;
        (*stages_)[8] = audioMs_;
        info.resizeStages = stagesText(*stages_);
    }
    agent_.sendText(streamInfoJson(info));
    streamInfoSent_ = true;
}

void StreamLoop::deliverEncodedFrame(Frame&& frame) {
    const std::int64_t now = access_.nowUs();
    if (!policy_->acceptOutput(frame.timestamp, frame.keyFrame, static_cast<std::uint64_t>(now - streamStartUs_),
                               frame.bytes.size())) {
        throw std::runtime_error("Encoder output timestamp did not match a submitted frame");
    }
    ++encoded_;
    encodedBytes_ += frame.bytes.size();
    if (lossless_) lossless_->recordSent(frame.bytes.size(), now, bitrate_);
    if (lastDeliveredUs_ != 0) {
        const double gap = static_cast<double>(now - lastDeliveredUs_) / 1000.0;
        if (gap > stall_.encodeGapMs) {
            stall_.encodeGapMs = gap;
            newLongestGap_ = true;
        }
    }
    lastDeliveredUs_ = now;
    if (frame.keyFrame) ++stall_.keyFrames;
    std::vector<std::uint8_t> packed = packMediaFrame(static_cast<std::uint8_t>(MediaKind::video), frame.timestamp,
                                                      frame.bytes.data(), frame.bytes.size(), frame.keyFrame, forceNext_);
    forceNext_ = false;
    if (agent_.inputTiming) {
        const std::uint16_t epoch = agent_.streamEpoch ? agent_.streamEpoch() : 0;
        if (auto text = agent_.inputTiming->inputFrameMessage(frame.timestamp, epoch, true, monotonicNow())) agent_.sendText(*text);
    }
    agent_.sendMedia(std::move(packed));
    if (frame.keyFrame && cursor_) cursor_->videoKeyFrame();
}

void StreamLoop::reportStatistics(std::int64_t now) {
    StreamStatsFields s;
    s.capturedFrames = captured_;
    s.encodedFrames = encoded_;
    s.encodedBytes = encodedBytes_;
    s.measuredMs = static_cast<double>(now - windowStartUs_) / 1000.0;
    s.identitySuffix = launch_.resultSuffix;
    s.bitrateTarget = bitrate_;
    s.adaptive = launch_.adaptive;
    s.bitrateMax = launch_.bitrateMax;
    s.encoderKind = static_cast<int>(encoder_->kind());
    s.encoderInfo = encoderInfoJson(makeEncoderInfo(encoder_->backendName(), encoder_->backendStatus(),
                                                    encoder_->softwareFallbackCode()));
    s.pipeline = pipeline_.fragment();
    if (agent_.audioStats) s.audioCapture = statsFragmentObject(audioCaptureStatsJson(*agent_.audioStats));
    if (agent_.inputTiming) s.inputFrame = statsFragmentObject(agent_.inputTiming->inputLatencySummary(monotonicNow()));
    if (lossless_) s.lossless = lossless_->takeWindow();
    if (cursor_) s.cursor = cursor_->takeStats();
    s.frameIntervalUs = frameIntervalUs_;
    s.stall = stall_;
    if (scale_) {
        s.encodeScale = scale_->encodeScalePermille();
        s.encodeLimit = static_cast<std::uint32_t>(scale_->limitReason());
    }
    const std::optional<ReadbackSample> readback = readback_.take();
    std::string text = streamStatsJson(s);
    if (agent_.observer) text = annotateStreamStats(*agent_.observer, text, false, std::nullopt, readback);
    agent_.sendText(text);
    captured_ = encoded_ = encodedBytes_ = 0;
    stall_ = {};
    pipeline_.clear();
    const double seconds = static_cast<double>(now - windowStartUs_) / 1e6;
    windowStartUs_ = now;
    adaptEncodeScale(now, seconds);
}

void StreamLoop::makeEncoder() {
    encoder_ = std::make_unique<VideoEncoder>(encodeWidth_, encodeHeight_, launch_.fps, bitrate_, EncoderTuning{66, -1, false},
                                              0, capture_->adapterLuid(), capture_->hardwareDevice(),
                                              access_.encoderBackends());
    try {
        VideoEncoder* encoder = encoder_.get();
        encoder_->setOutputObserver(encoderUsageReporter(
            launch_.sessionId, launch_.epoch, [encoder] { return encoder->gpuFailure(); }, agent_.sendText));
    } catch (...) {
    }
    if (const auto status = capture_->enableGpuOutput(encoder_->gpuInputDevice(), isGpuBackendKind(encoder_->kind()),
                                                      encoder_->kind() == EncoderBackendKind::nvenc)) {
        if (*status != 1) streamEvent(43, *status);
    }
}

void StreamLoop::applyBitrateRequest() {
    // A client's bitrate target reaches the encoder only with adaptive bitrate.
    if (!launch_.adaptive || !agent_.takeBitrateRequest) return;
    const std::int32_t request = agent_.takeBitrateRequest();
    if (request == 0) return;
    const std::int32_t target = std::clamp(request, bitrateFloor_, launch_.bitrateMax);
    if (target == bitrate_ || !encoder_->setBitrate(static_cast<std::uint32_t>(target))) return;
    bitrate_ = target;
    policy_->setRefinement(refinementFor(bitrate_, launch_.fps));
    ++stall_.bitrateSteps;
    const std::int32_t kbps = target / 1000;
    stall_.targetMinKbps = stall_.targetMinKbps == 0 ? kbps : std::min(stall_.targetMinKbps, kbps);
}

// The frame through the tile source: its batch goes out before the video frames of the same tick,
// one microsecond earlier, as the client overlays it on the picture that follows.
std::optional<EncodeDecision> StreamLoop::losslessStep(bool wanted, const std::vector<std::uint8_t>& frame,
                                                       std::uint64_t pts, bool force) {
    lossless_->recordSent(0, access_.nowUs(), bitrate_);
    std::vector<Frame> encoded;
    const auto encode = [&] {
        EncoderPicture picture = capture_->encoderPicture();
        // The helper reads these bytes while the encoder runs: they stay with the capture.
        picture.lend = nullptr;
        encoder_->encodePicture(picture, pts, [&](Frame&& f) { encoded.push_back(std::move(f)); });
    };
    CapturedComposedFrame composed(*capture_);
    const std::optional<bool> gpuChanged =
        capture_->gpuFrame() ? std::optional<bool>(capture_->gpuFrameChanged()) : std::nullopt;
    std::optional<LosslessTick> tick =
        lossless_->tick(wanted, composed, *policy_, frame.data(), frame.size(), gpuChanged, pts, encode, force);
    if (!tick) return std::nullopt;
    if (tick->message) {
        agent_.sendMedia(packMediaFrame(static_cast<std::uint8_t>(MediaKind::video), pts - 1, tick->message->data(),
                                        tick->message->size(), false, false));
    }
    for (Frame& f : encoded) deliverEncodedFrame(std::move(f));
    return tick->decision;
}

void StreamLoop::adaptEncodeScale(std::int64_t now, double seconds) {
    if (!scale_) return;
    const DecoderLoad load = decoderLoadOf(agent_.decoderReport ? agent_.decoderReport() : 0);
    // The controller keeps its new state whether or not the new size can be applied.
    if (scale_->evaluate(scaleWindow_.take(seconds), load, now * 1000, !isGpuBackendKind(encoder_->kind())))
        applyEncodeSize(scale_->encodeWidth(), scale_->encodeHeight());
    const std::int64_t interval = 1000000 / std::clamp(scale_->fpsTarget(), 1, 60);
    if (interval != frameIntervalUs_) frameIntervalUs_ = interval;
    encodeState_.store(launch_.sessionId, scale_->memory());
}

void StreamLoop::applyEncodeSize(std::int32_t width, std::int32_t height) {
    if (width == encodeWidth_ && height == encodeHeight_) return;
    try {
        access_.requireFrameMemory(static_cast<std::uint32_t>(launch_.captureWidth),
                                   static_cast<std::uint32_t>(launch_.captureHeight), static_cast<std::uint32_t>(width),
                                   static_cast<std::uint32_t>(height));
    } catch (const std::exception&) {
        return;  // the stream keeps its size
    }
    lossless_.reset();
    encoder_.reset();
    capture_.reset();
    encodeWidth_ = width;
    encodeHeight_ = height;
    stage_ = 3;
    failureReason_ = kCaptureFailed;
    makeCapture(currentRect_);
    bitrateFloor_ = std::min(launch_.bitrateMax, maxBitrateForFrame(encodeWidth_, encodeHeight_, launch_.fps));
    if (launch_.adaptive) bitrate_ = std::clamp(bitrate_, bitrateFloor_, launch_.bitrateMax);
    stage_ = 4;
    failureReason_ = kEncoderFailed;
    makeEncoder();
    policy_ = std::make_unique<FrameEncodePolicy>(static_cast<std::uint64_t>(encodeWidth_) * encodeHeight_ * 3 / 2,
                                                  refinementFor(bitrate_, launch_.fps));
    encodeState_.store(launch_.sessionId, scale_->memory());
    sendStreamInfo();
}

bool StreamLoop::recoverCapture(const std::string& reason, bool force) {
    if (!recoverable_) throw std::runtime_error(reason);
    watch_.reset();
    const bool wasGdi = capture_ && capture_->backendName() == "gdi";
    const std::int64_t deadline = access_.nowUs() + access_.recoveryDeadlineMs * 1000;
    const std::u16string identity = launch_.selection.monitors.empty() ? std::u16string() : launch_.selection.monitors[0].identity;
    std::optional<capture::PixelRect> settled;
    for (;;) {
        // Wait for two polls in a row to agree on the owned output's rectangle.
        settled.reset();
        std::optional<capture::PixelRect> previous;
        while (!stopping() && access_.nowUs() < deadline) {
            std::optional<capture::PixelRect> current;
            try {
                const auto mode = access_.monitors.displayModeRect(launch_.displayDeviceName);
                if (mode) current = validateOwnedCaptureArea(launch_.displayDeviceName, identity,
                                                             listCaptureMonitors(access_.monitors), *mode);
            } catch (...) {
            }
            if (current && previous && *current == *previous) {
                settled = current;
                break;
            }
            previous = current;
            access_.sleepMs(100);
        }
        if (stopping()) return false;
        if (!settled) throw std::runtime_error(reason);
        if (!force && capture_ && *settled == currentRect_) {
            startWatch();
            return true;
        }
        const std::int64_t now = access_.nowUs();
        if (lastRecreationUs_ != 0 && now - lastRecreationUs_ < 1000000) {
            access_.sleepMs((std::min(deadline, lastRecreationUs_ + 1000000) - now + 999) / 1000);
            continue;
        }
        try {
            capture_.reset();
            makeCapture(*settled);
            if (!wasGdi && capture_->backendName() == "gdi" && access_.nowUs() + 100000 < deadline) {
                throw std::runtime_error("capture_backend_changed");
            }
            capture_->captureFrame();
            break;
        } catch (...) {
            if (access_.nowUs() + 100000 >= deadline) throw std::runtime_error(reason);
            access_.sleepMs(100);
        }
    }
    currentRect_ = *settled;
    launch_.selection.area = *settled;
    if (!launch_.selection.monitors.empty()) launch_.selection.monitors[0].rect = *settled;
    if (agent_.captureAreaMoved) agent_.captureAreaMoved(InputRect{settled->left, settled->top, settled->right, settled->bottom});
    if (const auto status = capture_->enableGpuOutput(encoder_->gpuInputDevice(), isGpuBackendKind(encoder_->kind()),
                                                      encoder_->kind() == EncoderBackendKind::nvenc)) {
        if (*status != 1) streamEvent(43, *status);
    }
    forceNext_ = true;
    losslessAllowed_ = false;
    encoder_->implementation().requestKeyFrame();
    startWatch();
    const std::int64_t now = access_.nowUs();
    lastRecreationUs_ = now;
    if (lastRecoveredEventUs_ == 0 || now - lastRecoveredEventUs_ >= 10000000) {
        lastRecoveredEventUs_ = now;
        const auto w = static_cast<std::uint32_t>(std::min<std::int64_t>(settled->right - settled->left, 65535));
        const auto h = static_cast<std::uint32_t>(std::min<std::int64_t>(settled->bottom - settled->top, 65535));
        streamEvent(41, (w << 16) | h);
    }
    return true;
}

void StreamLoop::startAudio() {
    StreamAudioSetup setup;
    setup.audio = launch_.audio;
    setup.opus = launch_.opus;
    setup.access = access_.loopbackAudio;
    setup.clockOriginNs = streamStartUs_ * 1000;
    setup.sink = agent_.sendMedia;
    setup.stats = agent_.audioStats;
    setup.showStatus = agent_.showStatus;
    audio_ = std::make_unique<StreamAudio>(std::move(setup));
    if (agent_.inputTiming) latency_.emplace(*agent_.inputTiming);
}

void StreamLoop::announceAudio() {
    if (audioAvailable_) audio_->go();
    showStatus(audioAvailable_ ? u"원격 세션 연결됨 · CPU H.264 · 시스템 소리" : u"원격 세션 연결됨 · CPU H.264 · 오디오 장치 없음");
}

void StreamLoop::startCursor() {
    if (!launch_.cursorTracks) return;
    StreamCursorLinks links;
    links.sendMedia = agent_.sendMedia;
    links.composeRequested = agent_.cursorCompose;
    links.pointerSample = agent_.pointerSample;
    links.echoWord = agent_.cursorEchoWord;
    links.echoWake = agent_.cursorWake;
    links.ptsNow = [this] { return static_cast<std::uint64_t>(std::max<std::int64_t>(0, ptsNow())); };
    links.monotonicUs = [this] { return monotonicNow(); };
    cursor_ = std::make_unique<StreamCursor>(currentRect_, encodeWidth_, encodeHeight_, launch_.cursorEcho, access_.desktop,
                                             std::move(links));
    cursor_->configure(*capture_, currentRect_, encodeWidth_, encodeHeight_);
}

std::vector<void*> StreamLoop::wakeHandles() const {
    if (agent_.inputWake && agent_.inputWake->waitHandle()) return {agent_.inputWake->waitHandle()};
    return {};
}

void StreamLoop::failStream(const std::string& text) {
    if (failed_) return;
    failed_ = true;
    stop_ = true;
    streamEvent(static_cast<std::uint32_t>(stage_), streamStopMessageCode(text));
    showStatus(u"화면 전송 중단: " + toWide(text));
    std::string reason = frameFailureReason(text, failureReason_, launch_.streamSizeV2);
    if (access_.inputDesktopCurrent && !access_.inputDesktopCurrent()) reason = "no_interactive_session";
    StreamEndFacts facts;
    facts.startedByResize = launch_.resizeIdPresent;
    facts.streamInfoSent = streamInfoSent_;
    facts.identitySuffix = launch_.resultSuffix;
    facts.sessionId = launch_.sessionId;
    try {
        agent_.sendText(streamEndMessage(facts, reason));
    } catch (...) {
    }
}

void StreamLoop::iterate() {
    StreamPacer pacer(access_.pacing(), access_.nowUs());
    // The input wake's handle lasts as long as the agent: looked up once, not every frame.
    const std::vector<void*> wakes = wakeHandles();
    windowStartUs_ = access_.nowUs();
    std::int64_t waitStartUs = windowStartUs_;
    std::int64_t lastActiveUs = windowStartUs_;
    std::int64_t previousT0 = windowStartUs_;
    while (!stopping()) {
        const std::int64_t t0 = access_.nowUs();
        const double waitMs = static_cast<double>(t0 - waitStartUs) / 1000.0;
        stage_ = 6;
        failureReason_ = kCaptureFailed;
        if (watch_) {
            if (const auto failure = watch_->failure()) {
                if (!recoverCapture(*failure, false)) break;
                continue;
            }
        }
        const std::int64_t topologyEnd = access_.nowUs();
        if (latency_) latency_->beforeCapture(monotonicNow());
        stage_ = 7;
        const std::vector<std::uint8_t>* frame = nullptr;
        capture_->measureReadback = agent_.observer && agent_.observer->enabled();
        try {
            frame = &capture_->captureFrame();
        } catch (const CaptureGeometryChanged& e) {
            if (!recoverCapture(e.what(), true)) break;
            continue;
        } catch (const std::runtime_error& e) {
            if (recoverable_ && std::string(e.what()).rfind("Windows capture failed (0x", 0) == 0) {
                if (!recoverCapture(e.what(), true)) break;
                continue;
            }
            throw;
        }
        const std::int64_t captureEnd = access_.nowUs();
        if (capture_->newContent()) {
            ++captured_;
            if (lastCapturedUs_ != 0)
                stall_.captureGapMs = std::max(stall_.captureGapMs, static_cast<double>(captureEnd - lastCapturedUs_) / 1000.0);
            lastCapturedUs_ = captureEnd;
        }
        const std::uint64_t pts = static_cast<std::uint64_t>(captureEnd - streamStartUs_);
        stage_ = 8;
        failureReason_ = kEncoderFailed;
        applyBitrateRequest();
        const bool keyRequested = agent_.takeKeyFrameRequest();
        if (keyRequested) {
            encoder_->implementation().requestKeyFrame();
            ++stall_.keyRequests;
        }
        if (const std::uint64_t recover = agent_.takeRecoverRequest(); recover != 0) {
            forceNext_ = true;
            if (!keyRequested && !encoder_->implementation().invalidateReference(recover - 1)) {
                encoder_->implementation().enableReferenceInvalidation();
                encoder_->implementation().requestKeyFrame();
            }
        }
        const bool force = keyRequested || forceNext_;
        newLongestGap_ = false;
        const bool losslessWanted = losslessAllowed_ && losslessSwitch_.load(std::memory_order_relaxed);
        if (losslessWanted && !lossless_ &&
            StreamLossless::fits(launch_.captureWidth, launch_.captureHeight, capture_->frameWidth(),
                                 capture_->frameHeight(), encodeWidth_, encodeHeight_)) {
            lossless_ = std::make_unique<StreamLossless>(static_cast<std::uint32_t>(encodeWidth_),
                                                         static_cast<std::uint32_t>(encodeHeight_), bitrate_,
                                                         launch_.adaptive);
        }
        // With tiles the frame was decided, and encoded, beside their work.
        const std::optional<EncodeDecision> tiles =
            lossless_ ? losslessStep(losslessWanted, *frame, pts, force) : std::nullopt;
        EncodeDecision decision = tiles.value_or(EncodeDecision{});
        if (!tiles && capture_->gpuFrame()) {
            decision = policy_->observeChange(capture_->gpuFrameChanged(), pts, force);
        } else if (!tiles) {
            // x264 keeps the last picture it encoded, which is the policy's reference: one
            // comparison against it serves both, and the policy keeps no copy of its own.
            const std::optional<bool> differs = encoder_->comparePicture(capture_->encoderPicture());
            decision = differs ? policy_->observeChange(*differs, pts, force)
                               : policy_->observeFrame(frame->data(), frame->size(), pts, force);
        }
        if (!tiles && decision.encode) {
            EncoderPicture picture = capture_->encoderPicture();
            // An unchanged picture stays with the capture: lent, it would be swapped out and the
            // next frame converted again although its surface matched.
            if (!decision.changed) picture.lend = nullptr;
            encoder_->encodePicture(picture, pts, [this](Frame&& f) { deliverEncodedFrame(std::move(f)); });
        }
        if (latency_) latency_->observeFrame(pts, decision.changed, monotonicNow());
        if (cursor_) cursor_->update(*capture_, pts);
        const std::int64_t workEnd = access_.nowUs();
        if (decision.encode || capture_->newContent()) lastActiveUs = t0;
        if (decision.changed)
            stall_.changeLateMs = std::max(stall_.changeLateMs, static_cast<double>(captureEnd - previousT0) / 1000.0);
        const double encodeMs = static_cast<double>(workEnd - captureEnd) / 1000.0;
        pipeline_.add(static_cast<double>(topologyEnd - t0) / 1000.0, capture_->captureMs(), capture_->conversionMs(),
                      encodeMs);
        scaleWindow_.add(capture_->captureMs(), capture_->conversionMs(), encodeMs, decision.encode);
        if (capture_->measureReadback) {
            if (const std::optional<double> readback = capture_->readbackMs()) readback_.add(*readback);
        }
        if (newLongestGap_) {
            stall_.waitMs = waitMs;
            stall_.captureMs = capture_->captureMs();
            stall_.convertMs = capture_->conversionMs();
            stall_.encodeMs = encodeMs;
        }
        previousT0 = t0;
        if (workEnd - windowStartUs_ >= 1000000) reportStatistics(workEnd);
        waitStartUs = access_.nowUs();
        // The next picture is taken after this wait, never while x264 encodes this one: a
        // picture taken during the encode is older than its due time (or its frame-ready signal)
        // by the rest of the encode, up to a frame of latency, or would have to be sent before
        // its time; and it would miss what this iteration decides after the encode for the next
        // capture (the cursor channel's compose switch above) and what the next one takes just
        // before it (the input latency sample, the key frame and recovery requests).
        pacer.pace(frameIntervalUs_, workEnd, lastActiveUs, wakes);
        if (!wakes.empty()) agent_.inputWake->rearm();
    }
}

void StreamLoop::run() {
    currentRect_ = launch_.captureRect;
    recoverable_ = launch_.selection.monitors.size() == 1 && !launch_.displayDeviceName.empty();
    stages_ = launch_.resizeStages;
    std::optional<ExecutionStateHold> execution;
    std::optional<ProcessPriorityBoost> priority;
    std::optional<MediaFoundationScope> mediaFoundation;
    try {
        execution.emplace(access_.executionState);
        if (execution->previous() == 0) {
            showStatus(u"화면 절전 방지 요청을 적용하지 못했습니다. Windows 전원 설정을 확인하세요.");
        }
        priority.emplace(access_.processPriority);
        mediaFoundation.emplace();
        setup();
        iterate();
    } catch (const std::exception& e) {
        failStream(e.what());
    } catch (...) {
        failStream("Stream failed");
    }
    watch_.reset();
    lossless_.reset();
    policy_.reset();
    cursor_.reset();
    gpuPriority_.reset();
    encoder_.reset();
    if (capture_ && access_.devices) access_.devices->publishSharedDevice(capture_->sharedDevice());
    capture_.reset();
    mediaFoundation.reset();
    priority.reset();
    execution.reset();
    stop_ = true;
    audio_.reset();
}

// A start whose capture area cannot be streamed: it fails as the loop's capture stage would.
class CaptureAreaRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A start the worker cannot take ends as a stream failing in that stage would: the stage event
// with the error's detail code, then the end message the client waits for.
void refuseStart(const StreamAgentLink& agent, const WorkerStreamAccess& access, const Json& sessionStart,
                 const std::string& text, std::uint32_t stage, const char* fallback) {
    try {
        if (agent.streamEvent) agent.streamEvent(stage, streamStopMessageCode(text));
    } catch (...) {
    }
    std::string reason = frameFailureReason(text, fallback, usesStreamSizeV2(sessionStart));
    if (access.inputDesktopCurrent && !access.inputDesktopCurrent()) reason = "no_interactive_session";
    StreamEndFacts facts;
    facts.sessionId = jsonString(&jsonMember(&sessionStart, "sessionId"));
    try {
        facts.identitySuffix = streamResultSuffix(sessionStart, parseStreamEpoch(sessionStart));
        facts.startedByResize = jsonString(&jsonMember(&sessionStart, "resizeProtocol")) == "epoch-v1" &&
                                !jsonString(&jsonMember(&sessionStart, "resizeId")).empty();
    } catch (...) {
        // No valid epoch: the start cannot have come from a resize.
    }
    try {
        if (agent.sendText) agent.sendText(streamEndMessage(facts, reason));
    } catch (...) {
    }
}

}  // namespace

StreamLaunch buildStreamLaunch(const Json& sessionStart, const WorkerStreamAccess& access, std::int64_t requestUs) {
    StreamLaunch launch;
    launch.requestUs = requestUs;
    launch.sessionId = jsonString(&jsonMember(&sessionStart, "sessionId"));
    const std::uint16_t epoch = parseStreamEpoch(sessionStart);
    launch.epoch = epoch;
    launch.resultSuffix = streamResultSuffix(sessionStart, epoch);
    launch.resizeIdPresent = jsonString(&jsonMember(&sessionStart, "resizeProtocol")) == "epoch-v1" &&
                             !jsonString(&jsonMember(&sessionStart, "resizeId")).empty();
    launch.resizeStages = parseResizeStages(sessionStart);
    const StreamBitratePolicy policy = parseStreamBitratePolicy(sessionStart);
    launch.adaptive = policy.adaptive;
    launch.bitrate = policy.bitrate;
    launch.bitrateMax = policy.bitrateMax;

    auto pixelBudgetSetting = [&]() -> std::optional<std::uint64_t> {
        try {
            if (!access.videoPixelBudget) return std::nullopt;
            const std::optional<double> v = access.videoPixelBudget();
            if (v && isWholeNumberInRange(*v, 921600, 2863311530.0)) return static_cast<std::uint64_t>(*v);
        } catch (...) {
        }
        return std::nullopt;
    };
    launch.separateEncoderLimits = jsonString(&jsonMember(&sessionStart, "viewportEncoderLimitsProtocol")) == "separate-v1";
    if (launch.separateEncoderLimits) {
        launch.decoderLimits = parseSessionDecoderLimits(sessionStart);
        if (launch.decoderLimits) launch.adminPixelBudget = pixelBudgetSetting();
    }
    launch.streamSizeV2 = usesStreamSizeV2(sessionStart);
    launch.width = readStreamDimension(sessionStart, "width", 1920, launch.streamSizeV2 ? 536870911 : 3840, launch.streamSizeV2);
    launch.height = readStreamDimension(sessionStart, "height", 1080,
                                        launch.streamSizeV2 ? 536870911 : (launch.decoderLimits ? 3840 : 2160),
                                        launch.streamSizeV2);
    launch.fps = streamFps(sessionStart);
    if (launch.separateEncoderLimits && !launch.decoderLimits) {
        if (const auto budget = pixelBudgetSetting()) launch.pixelBudget = *budget;
    }
    try {
        const StreamCaptureGeometry g = readCaptureGeometry(sessionStart);
        launch.captureWidth = g.width;
        launch.captureHeight = g.height;
        launch.captureRect = capture::PixelRect{g.left, g.top, g.left + g.width, g.top + g.height};
        launch.selection = parseCaptureDisplays(sessionStart, launch.captureRect);
        validateCaptureSelection(launch.selection, listCaptureMonitors(access.monitors));
    } catch (const std::exception& e) {
        throw CaptureAreaRefused(e.what());
    }
    launch.displayDeviceName = toWide(jsonString(&jsonMember(&sessionStart, "displayDeviceName")));
    launch.audio = jsonBool(&jsonMember(&sessionStart, "audio"), true);
    launch.opus = singleStreamRequestsOpus(sessionStart);
    launch.cursorTracks = sessionStartUsesCursor(sessionStart);
    launch.cursorEcho = launch.cursorTracks && sessionStartUsesCursorEcho(sessionStart);
    return launch;
}

WorkerStreamSide::WorkerStreamSide(StreamAgentLink agent, WorkerStreamAccess access)
    : agent_(std::move(agent)), access_(std::move(access)) {}

WorkerStreamSide::~WorkerStreamSide() { end(); }

void WorkerStreamSide::start(const Json& sessionStart) {
    end();
    if (jsonString(&jsonMember(&sessionStart, "mediaProtocol")) == "tracks-v1") {
        startTracks(sessionStart);
        return;
    }
    StreamLaunch launch;
    try {
        launch = buildStreamLaunch(sessionStart, access_, access_.nowUs());
    } catch (const CaptureAreaRefused& e) {
        refuseStart(agent_, access_, sessionStart, e.what(), 2, kCaptureFailed);
        throw;
    } catch (const std::exception& e) {
        refuseStart(agent_, access_, sessionStart, e.what(), 1, kEncoderFailed);
        throw;
    }
    stopRequested_ = false;
    running_ = true;
    try {
        thread_ = startThread(ThreadRole::stream, [this, launch = std::move(launch)]() mutable {
            StreamLoop loop(agent_, access_, std::move(launch), stopRequested_, encodeState_, losslessRequested_);
            loop.run();
            if (agent_.stopped) agent_.stopped();
        });
    } catch (const std::exception& e) {
        running_ = false;
        refuseStart(agent_, access_, sessionStart, e.what(), 1, kWorkerFailed);
        throw;
    }
}

void WorkerStreamSide::startWarmUp(bool audio) {
    if (access_.devices) access_.devices->startWarmUp(audio);
}

void WorkerStreamSide::end() {
    stopRequested_ = true;
    if (tracks_) tracks_->stop = true;
    if (thread_.joinable()) thread_.join();
    if (tracks_ && tracks_->input) tracks_->input->finish();
    tracks_.reset();
    running_ = false;
}

void WorkerStreamSide::startTracks(const Json& sessionStart) {
    TrackSourcePlan plan;
    try {
        const DisplayState display = access_.displayState ? access_.displayState() : displayStatus();
        plan = parseTrackSourcePlan(sessionStart, display, listCaptureMonitors(access_.monitors), access_.nowUs() * 1000);
    } catch (const std::exception& e) {
        refuseStart(agent_, access_, sessionStart, e.what(), 2, kCaptureFailed);
        throw;
    }
    auto shared = std::make_shared<TrackStreamShared>();
    shared->input = std::make_shared<TrackSourceInput>(trackInputPlan(plan), sessionStartUsesRelativeMouseTracks(sessionStart));
    shared->lossless = losslessRequested_.load();
    tracks_ = shared;
    stopRequested_ = false;
    running_ = true;
    try {
        thread_ = startThread(ThreadRole::trackStream, [this, shared, start = sessionStart, plan = std::move(plan)]() mutable {
            runTrackStream(agent_, access_, start, std::move(plan), *shared);
            if (agent_.stopped) agent_.stopped();
        });
    } catch (const std::exception& e) {
        running_ = false;
        tracks_.reset();
        refuseStart(agent_, access_, sessionStart, e.what(), 1, kWorkerFailed);
        throw;
    }
}

void WorkerStreamSide::setLossless(bool on) {
    losslessRequested_ = on;
    if (tracks_) tracks_->lossless = on;
}

bool WorkerStreamSide::hasTrackInput() const { return tracks_ && tracks_->input; }

void WorkerStreamSide::tracksReady(const Json& message) {
    if (!tracks_ || !tracks_->input || !tracks_->videoReady.load()) return;
    const TrackInputPlan& plan = tracks_->input->plan();
    const Json& epoch = jsonMember(&message, "topologyEpoch");
    if (jsonString(&jsonMember(&message, "sessionId")) != plan.sessionId || !epoch.isNumber() ||
        std::get<double>(epoch) != static_cast<double>(plan.topologyEpoch))
        return;
    tracks_->input->activate();
}

void WorkerStreamSide::injectTrackInput(const Json& event, const std::function<bool(const Json&)>& inject) {
    if (!tracks_ || !tracks_->input) return;
    tracks_->input->forwardInput(event, [&](const Json& rewritten) { inject(rewritten); });
}

WorkerStreamAccess platformWorkerStreamAccess() {
    WorkerStreamAccess access;
    access.desktop = [] { return platformDesktop(); };
    access.monitors = platformMonitorEnumerationAccess();
    access.encoderBackends = [] { return platformEncoderBackends(); };
    access.requireFrameMemory = requireStreamFrameMemory;
    access.pacing = [] { return platformPacingWait(); };
    access.executionState = platformExecutionStateSetter();
    access.processPriority = platformProcessPriorityAccess();
    access.gpuPriority = makePlatformGpuPriorityHold;
    access.inputDesktopCurrent = [] { return isInputDesktopCurrent(); };
    access.videoPixelBudget = []() -> std::optional<double> {
        const Json settings = readMachineSettings();
        const Json& v = jsonMember(&settings, "videoPixelBudget");
        if (!v.isNumber()) return std::nullopt;
        return std::get<double>(v);
    };
    access.nowUs = steadyUs;
    access.devices = std::make_shared<SharedCaptureDevice>(platformStreamDeviceAccess());
    access.loopbackAudio = [] { return platformLoopbackAudioAccess(); };
    access.monotonicUs = [] { return static_cast<std::uint64_t>(monotonicMicroseconds()); };
    access.displayState = [] { return displayStatus(); };
    access.sleepMs = [](std::int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(std::max<std::int64_t>(ms, 0))); };
    return access;
}

}  // namespace host
