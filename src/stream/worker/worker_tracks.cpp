#include "stream/worker/worker_tracks.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "media/capture/desktop/capture.h"
#include "media/encode/encoder_usage.h"
#include "stream/session/session_start_rules.h"
#include "stream/session/stream_size.h"
#include "stream/tracks/track_messages.h"
#include "stream/tracks/track_source_pipeline.h"
#include "stream/worker/stream_audio.h"

namespace host {

namespace {

constexpr std::int64_t kStatsEveryUs = 1000000;
constexpr std::int64_t kStalledAfterMs = 10000;
constexpr std::uint32_t kTrackSizeEvent = 41;

InputRect inputRectOf(const capture::PixelRect& r) { return {r.left, r.top, r.right, r.bottom}; }

// A session's cursor shape ids run on across its track streams, so a restarted stream never
// reuses an id the client holds another picture under: 1, 2, ... 2147483647, then 0.
std::uint32_t nextCursorShapeId(const std::string& sessionId) {
  static std::mutex mutex;
  static std::string session;
  static std::uint32_t count = 0;
  std::lock_guard lock(mutex);
  if (sessionId != session) {
    session = sessionId;
    count = 0;
  }
  if (count > 2147483646u) return 0;
  return ++count;
}

}  // namespace

std::string trackStreamUnavailableJson(const std::string& sessionId, const std::string& failure, bool detailedReasons) {
  std::string reason = "capture_failed";
  if (detailedReasons && (failure == "frame_layout_unsupported" || failure == "frame_memory_unavailable" ||
                          failure == "frame_memory_insufficient" || failure == "encoder_format_unsupported"))
    reason = failure;
  return "{\"type\":\"stream.unavailable\",\"sessionId\":" + jsonQuote(sessionId) + ",\"reason\":\"" + reason + "\"}";
}

TrackInputPlan trackInputPlan(const TrackSourcePlan& plan) {
  TrackInputPlan input;
  input.sessionId = plan.sessionId;
  input.topologyEpoch = plan.topologyEpoch;
  for (const PlannedTrack& t : plan.tracks) {
    input.tracks.push_back({t.geometry.id, t.geometry.epoch, inputRectOf(t.selection.area)});
  }
  input.desktop = inputRectOf(plan.captureArea);
  return input;
}

void runTrackStream(const StreamAgentLink& agent, const WorkerStreamAccess& access, const Json& sessionStart,
                    TrackSourcePlan plan, TrackStreamShared& shared) {
  const bool detailedReasons = usesStreamSizeV2(sessionStart);
  const bool followsLink = tracksFollowTheLink(sessionStart);
  const std::string sessionId = plan.sessionId;
  std::unique_ptr<TrackSourcePipeline> pipeline;
  // The audio thread hands its frames to the pipeline's gate once the pipeline exists.
  std::atomic<TrackSourcePipeline*> audioTarget{nullptr};
  std::atomic<bool> audioBroken{false};
  // Sound leaves only after every track's first key frame has: until the video has started, a
  // pass holds this from the gate's admission of its packets until they are sent.
  std::mutex firstFrames;
  std::optional<StreamAudio> audio;
  std::optional<ExecutionStateHold> execution;
  std::optional<ProcessPriorityBoost> priority;
  std::optional<MediaFoundationScope> mediaFoundation;
  try {
    execution.emplace(access.executionState);
    priority.emplace(access.processPriority);
    mediaFoundation.emplace();
    const std::int64_t startUs = access.nowUs();
    const auto nowUs = access.nowUs;
    const TrackSourcePipeline::Clock clock = [nowUs, startUs] {
      return static_cast<std::uint64_t>(nowUs() - startUs);
    };
    bool audioOk = false;
    if (plan.audio && access.loopbackAudio) {
      StreamAudioSetup setup;
      setup.audio = true;
      setup.opus = plan.opus;
      setup.access = access.loopbackAudio;
      setup.clockOriginNs = startUs * 1000;
      setup.stats = agent.audioStats;
      setup.showStatus = agent.showStatus;
      setup.sink = [&agent, &audioTarget, &audioBroken, &firstFrames](std::vector<std::uint8_t> frame) {
        TrackSourcePipeline* target = audioTarget.load();
        if (target == nullptr || audioBroken.load()) return;
        try {
          std::lock_guard order(firstFrames);
          if (auto packet = target->admitTrackAudio(frame.data(), frame.size())) {
            if (agent.sendMedia) agent.sendMedia(std::move(*packet));
          }
        } catch (...) {
          // The sound ends; the pictures go on.
          audioBroken = true;
          if (agent.showStatus) agent.showStatus(u"소리 캡처를 사용할 수 없습니다.");
        }
      };
      audio.emplace(std::move(setup));
      audioOk = audio->waitAvailable(access.audioWait);
    }
    const MonitorEnumerationAccess monitors = access.monitors;
    pipeline = std::make_unique<TrackSourcePipeline>(
        plan, audioOk, clock, [monitors] { return listCaptureMonitors(monitors); },
        access.trackCaptures ? access.trackCaptures : windowsTrackCaptureFactory(access.desktop),
        [monitors](const std::u16string& name) { return monitors.displayModeRect(name); },
        access.trackPipeline ? access.trackPipeline() : trackPipelineDefaults());
    pipeline->enableOutputUsage();
    pipeline->setStopFlag(&shared.stop);
    if (agent.observer && agent.observer->enabled()) pipeline->setMeasureReadback(true);
    if (sessionStartUsesCursorTracks(sessionStart)) {
      std::shared_ptr<DesktopPlatform> shapes = access.desktop ? access.desktop() : nullptr;
      pipeline->startCursorChannel([sessionId] { return nextCursorShapeId(sessionId); },
                                   [shapes](CursorHandle handle) -> std::optional<cursor::Shape> {
                                     if (!shapes) return std::nullopt;
                                     return cursorShapeFromHandle(*shapes, handle);
                                   });
      pipeline->setCursorInputs(agent.pointerSample, agent.cursorCompose);
    }

    // The union of the tracks' rectangles is what remote input maps onto; a new size is reported
    // at most once per 10 s.
    std::vector<capture::PixelRect> rects;
    for (const PlannedTrack& t : plan.tracks) rects.push_back(t.selection.area);
    std::optional<std::int64_t> lastSizeReportUs;
    pipeline->setTrackRectHook([&](std::uint8_t id, const capture::PixelRect& rect) {
      for (std::size_t i = 0; i < plan.tracks.size(); ++i) {
        if (plan.tracks[i].geometry.id == id) rects[i] = rect;
      }
      capture::PixelRect all = rects.front();
      for (const capture::PixelRect& r : rects) {
        all = {std::min(all.left, r.left), std::min(all.top, r.top), std::max(all.right, r.right),
               std::max(all.bottom, r.bottom)};
      }
      // Track input maps onto the moved rectangle from now on.
      if (shared.input) shared.input->updateTrackRect(id, inputRectOf(rect));
      if (agent.captureAreaMoved) agent.captureAreaMoved(inputRectOf(all));
      const std::int64_t now = access.nowUs();
      if (agent.streamEvent && (!lastSizeReportUs || now - *lastSizeReportUs >= 10000000)) {
        lastSizeReportUs = now;
        const auto w = static_cast<std::uint32_t>(std::min(rect.width(), 65535));
        const auto h = static_cast<std::uint32_t>(std::min(rect.height(), 65535));
        try {
          agent.streamEvent(kTrackSizeEvent, w << 16 | h);
        } catch (...) {
        }
      }
    });

    if (agent.sendText) agent.sendText(streamTracksInfoJson(plan, audioOk));
    // Only now may sound flow: the tracks it belongs to have been announced.
    audioTarget = pipeline.get();
    if (audio && audioOk) audio->go();

    const std::int64_t periodUs = 1000000 / static_cast<std::int64_t>(plan.fps);
    StreamPacer pacer(access.pacing(), access.nowUs());
    std::int64_t lastStatsUs = access.nowUs();
    std::int64_t lastOutputUs = 0;
    while (!shared.stop.load()) {
      const std::int64_t passStart = access.nowUs();
      if (agent.takeKeyFrameRequest && agent.takeKeyFrameRequest()) pipeline->requestKeyFrames();
      // The service's target for the stream as its link carries it, split among the tracks.
      if (followsLink && agent.takeBitrateRequest) {
        if (const std::int32_t bitrate = agent.takeBitrateRequest(); bitrate != 0) pipeline->setBitrate(bitrate);
      }
      pipeline->enableLossless(shared.lossless.load());
      std::unique_lock order(firstFrames, std::defer_lock);
      if (!pipeline->videoStarted()) order.lock();
      std::vector<std::vector<std::uint8_t>> packets = pipeline->step();
      if (pipeline->videoStarted()) shared.videoReady = true;
      if (!packets.empty()) lastOutputUs = passStart;
      for (auto& packet : packets) {
        if (shared.stop.load()) break;
        if (agent.sendMedia) agent.sendMedia(std::move(packet));
      }
      if (order.owns_lock()) order.unlock();
      try {
        for (std::size_t i = 0; i < 2 && !shared.stop.load(); ++i) {
          std::optional<PendingEncoderUsage> report = pipeline->takeUsageReport(i);
          if (!report) continue;
          WorkerEncoderUsage usage;
          usage.sessionId = sessionId;
          usage.topologyEpoch = plan.topologyEpoch;
          usage.track.id = report->trackId;
          usage.track.epoch = report->trackEpoch;
          usage.track.info = report->info;
          const std::string text = workerEncoderUsageJson(usage);
          if (!text.empty() && agent.sendText) agent.sendText(text);
        }
      } catch (...) {
        // A lost usage report is only a missing diagnostic.
      }
      const std::int64_t now = access.nowUs();
      const std::int64_t elapsedMs = (now - lastStatsUs) / 1000;
      if (elapsedMs > kStalledAfterMs) throw std::runtime_error("Track capture stalled");
      if (now - lastStatsUs >= kStatsEveryUs) {
        std::string text = pipeline->statsJson(static_cast<std::uint32_t>(elapsedMs));
        if (agent.observer)
          text = annotateStreamStats(*agent.observer, text, false, std::nullopt, pipeline->takeCaptureTimes());
        if (agent.sendText) agent.sendText(text);
        lastStatsUs = now;
      }
      std::vector<void*> handles = pipeline->waitHandles();
      if (agent.inputWake) {
        if (void* wake = agent.inputWake->waitHandle()) handles.push_back(wake);
      }
      pacer.pace(periodUs, access.nowUs(), lastOutputUs, handles);
      if (agent.inputWake) agent.inputWake->rearm();
    }
  } catch (const std::exception& e) {
    if (!shared.stop.load() && agent.sendText) {
      try {
        agent.sendText(trackStreamUnavailableJson(sessionId, e.what(), detailedReasons));
      } catch (...) {
      }
    }
  }
  shared.stop = true;
  audio.reset();
  audioTarget = nullptr;
  pipeline.reset();
  mediaFoundation.reset();
  priority.reset();
  execution.reset();
  if (shared.input) shared.input->finish();
}

}  // namespace host
