#include "stream/tracks/track_source_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>
#include <utility>

#include "media/capture/desktop/capture_platform.h"
#include "media/capture/track_packet.h"
#include "stream/tracks/track_messages.h"

namespace host {

namespace {

constexpr std::int64_t kMsNs = 1000000;
constexpr std::int64_t kFollowDeadlineNs = 8000 * kMsNs;
constexpr std::int64_t kFollowPollNs = 100 * kMsNs;
constexpr std::int64_t kRebuildIntervalNs = 1000 * kMsNs;
constexpr std::size_t kMaxQueuedPackets = 8;
constexpr std::size_t kMaxStepPackets = 8;
constexpr std::size_t kMaxStepBytes = 8388608;

const std::atomic<bool> kNeverStop{false};

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }

bool isRecoverableCaptureFailure(const std::exception& e) {
  if (dynamic_cast<const CaptureGeometryChanged*>(&e)) return true;
  return std::string_view(e.what()).starts_with("Windows capture failed (0x");
}

}  // namespace

struct TrackSourcePipeline::State {
  OwnedTrackSource track;
  std::unique_ptr<TrackCapture> capture;
  std::optional<VideoEncoder> encoder;
  std::optional<FrameEncodePolicy> policy;
  std::unique_ptr<LosslessTileSource> tiles;
  std::unique_ptr<ParallelWork> tileHelper;
  std::uint64_t videoBytes = 0;
  std::uint64_t tileBytes = 0;
  std::vector<std::vector<std::uint8_t>> outputQueue;
  std::string followReason;
  bool losslessEligible = true;
  bool losslessRetired = false;
  bool keyFrameRequested = false;
  std::int32_t bitrateRequested = 0;  // 0: none
  std::uint32_t capturedFrames = 0;
  std::uint32_t encodedFrames = 0;
  std::uint32_t rebuilds = 0;
  // The cursor drawing the capture was last told, and what the cursor channel wants now.
  bool cursorDrawn = true;
  bool drawCursor = true;
  // The last tick's capture time, not yet counted.
  double captureMs = 0;
  bool captureMsValid = false;
};

TrackPipelineAccess trackPipelineDefaults() {
  TrackPipelineAccess access;
  access.nowNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  access.sleepNs = [](std::int64_t ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); };
  access.helperScope = [] { return std::static_pointer_cast<void>(std::make_shared<MediaFoundationScope>()); };
  access.encoderBackends = platformEncoderBackends();
  access.requireMemory = [](std::span<const FrameLayout> layouts) { requireFrameLayoutMemory(layouts); };
  return access;
}

RefinementSettings trackRefinement(std::int32_t bitrate, std::uint32_t fps) {
  RefinementSettings r;
  r.quietFrames = 3;
  r.intervalUs = 100000;
  if (bitrate > 0 && fps > 0) {
    r.targetBytes = static_cast<std::uint64_t>(bitrate) / 8 / fps;
    r.startBytes = r.targetBytes / 2;
    r.quietBytes = r.targetBytes / 4;
    r.maxSteps = fps * 3 / 2;
  }
  return r;
}

TrackSourcePipeline::TrackSourcePipeline(TrackSourcePlan plan, bool audioOk, Clock clock, MonitorLister listMonitors,
                                         TrackCaptureFactory makeCapture, ModeRect modeRect,
                                         TrackPipelineAccess access)
    : plan_(std::move(plan)),
      clock_(std::move(clock)),
      listMonitors_(std::move(listMonitors)),
      makeCapture_(std::move(makeCapture)),
      modeRect_(std::move(modeRect)),
      access_(std::move(access)),
      stopFlag_(&kNeverStop) {
  const TrackLayout layout = plan_.trackLayout(audioOk);
  if (!clock_ || !listMonitors_ || !makeCapture_ || !modeRect_ || !layout.isValid()) fail("invalid_track_request");
  std::vector<FrameLayout> layouts;
  for (const PlannedTrack& t : plan_.tracks) {
    const TrackGeometry& g = t.geometry;
    layouts.push_back({g.sourceWidth, g.sourceHeight, g.width, g.height,
                       g.sourceWidth == g.width && g.sourceHeight == g.height});
  }
  if (access_.requireMemory) access_.requireMemory(layouts);
  auto watch = watchTrackSourceTopology(plan_, listMonitors_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gate_.adopt(layout) != kLayoutAdopted) fail("invalid_track_request");
  }
  try {
    for (std::size_t i = 0; i < plan_.tracks.size(); ++i) {
      if (i == 0) {
        states_.push_back(makeState(plan_.tracks[0]));
        continue;
      }
      helpers_.push_back(std::make_unique<ParallelWork>(access_.helperScope));
      std::unique_ptr<State> made;
      helpers_.back()->submitOutputJob([&] { made = makeState(plan_.tracks[i]); });
      helpers_.back()->waitRethrow();
      states_.push_back(std::move(made));
    }
  } catch (...) {
    release();
    throw;
  }
  topologyWatch_ = std::move(watch);
}

TrackSourcePipeline::~TrackSourcePipeline() {
  topologyWatch_.reset();
  release();
}

std::unique_ptr<TrackSourcePipeline::State> TrackSourcePipeline::makeState(const OwnedTrackSource& track) {
  auto state = std::make_unique<State>();
  state->track = track;
  state->capture = makeCapture_(track);
  if (!state->capture) fail("capture_failed");
  if (measureReadback_) state->capture->setMeasureReadback(true);
  const TrackGeometry& g = track.geometry;
  state->encoder.emplace(static_cast<std::int32_t>(g.width), static_cast<std::int32_t>(g.height),
                         static_cast<std::int32_t>(plan_.fps), track.bitrate, EncoderTuning{66, -1, false},
                         std::uint8_t{0}, state->capture->adapterLuid(), nullptr, access_.encoderBackends);
  state->policy.emplace(std::uint64_t{g.width} * g.height * 3 / 2, trackRefinement(track.bitrate, plan_.fps));
  return state;
}

void TrackSourcePipeline::release() noexcept {
  for (std::size_t k = states_.size(); k-- > 1;) {
    if (k - 1 >= helpers_.size() || !states_[k]) continue;
    ParallelWork& helper = *helpers_[k - 1];
    helper.wait();
    try {
      helper.submitOutputJob([&] { states_[k].reset(); });
    } catch (...) {
    }
    helper.wait();
  }
  helpers_.clear();
  states_.clear();
}

void TrackSourcePipeline::onTrack(std::size_t index, const std::function<void()>& job) {
  if (index == 0) {
    job();
    return;
  }
  ParallelWork& helper = *helpers_[index - 1];
  helper.submitOutputJob(job);
  helper.waitRethrow();
}

void TrackSourcePipeline::queueTrackPacket(State& s, bool key, std::uint64_t timestamp, const std::uint8_t* payload,
                                           std::size_t length, bool tiles) {
  TrackPacket packet;
  packet.kind = 1;
  packet.flags = key ? 1 : 0;
  packet.track = s.track.geometry.id;
  packet.topologyEpoch = plan_.topologyEpoch;
  packet.trackEpoch = s.track.geometry.epoch;
  packet.timestamp = timestamp;
  packet.payload = payload;
  packet.payloadLength = length;
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const int answer = gate_.admit({packet.kind, packet.flags, packet.track, packet.topologyEpoch, packet.trackEpoch,
                                    packet.timestamp, payload, length});
    if (answer == kPacketNoKeyFrameYet) return;
    if (answer != kPacketAdmitted || !packTrackPacket(packet, bytes, false)) fail("encoder_failed");
  }
  if (s.outputQueue.size() > kMaxQueuedPackets - 1) fail("track_output_backpressure");
  (tiles ? s.tileBytes : s.videoBytes) += length;
  s.outputQueue.push_back(std::move(bytes));
}

void TrackSourcePipeline::deliver(State& s, Frame&& frame) {
  if (!s.policy->acceptOutput(frame.timestamp, frame.keyFrame, clock_(), frame.bytes.size())) fail("encoder_failed");
  ++s.encodedFrames;
  queueTrackPacket(s, frame.keyFrame, frame.timestamp, frame.bytes.data(), frame.bytes.size(), false);
}

void TrackSourcePipeline::encodeFrame(State& s, const std::uint8_t* nv12, std::uint64_t now, bool collect,
                                      std::vector<Frame>* collected) {
  s.encoder->encode(nv12, now, [&](Frame&& frame) {
    if (collect) {
      collected->push_back(std::move(frame));
    } else {
      deliver(s, std::move(frame));
    }
  });
}

void TrackSourcePipeline::tick(State& s) {
  if (s.drawCursor != s.cursorDrawn) {
    s.capture->setCursorEnabled(s.drawCursor);
    s.cursorDrawn = s.drawCursor;
  }
  CapturedTrackFrame frame;
  try {
    frame = s.capture->capture();
  } catch (const std::exception& e) {
    if (!isRecoverableCaptureFailure(e)) throw;
    s.followReason = e.what();
    return;
  }
  if (frame.nv12 == nullptr || frame.nv12->empty()) fail("capture_failed");
  if (frame.newContent) ++s.capturedFrames;
  s.captureMs = frame.captureMs;
  s.captureMsValid = true;
  const std::uint64_t now = clock_();
  if (const std::int32_t bitrate = std::exchange(s.bitrateRequested, 0);
      bitrate != 0 && bitrate != s.track.bitrate && s.encoder->setBitrate(static_cast<std::uint32_t>(bitrate))) {
    s.track.bitrate = bitrate;
    s.policy->setRefinement(trackRefinement(bitrate, plan_.fps));
  }
  const bool forced = s.keyFrameRequested;
  if (s.keyFrameRequested) {
    s.keyFrameRequested = false;
    s.encoder->implementation().requestKeyFrame();
  }
  const std::uint8_t* bytes = frame.nv12->data();
  const std::size_t size = frame.nv12->size();

  ComposedFrame* composed = s.capture->composedFrame();
  if (s.tiles && composed) {
    std::optional<LosslessTick> step;
    std::vector<Frame> collected;
    const std::function<void()> encode = [&] { encodeFrame(s, bytes, now, true, &collected); };
    if (lossless_ && s.losslessEligible) {
      s.losslessRetired = false;
      step = losslessTick(*s.tiles, *s.tileHelper, *composed, *s.policy, bytes, size, now, encode, forced);
    } else {
      step = losslessRetire(*s.tiles, s.losslessRetired, *s.policy, bytes, size, now, encode, forced);
    }
    if (step) {
      if (step->message) {
        queueTrackPacket(s, false, now - 1, step->message->data(), step->message->size(), true);
      }
      for (Frame& f : collected) deliver(s, std::move(f));
      return;
    }
  }
  const EncodeDecision decision = s.policy->observeFrame(bytes, size, now, forced);
  if (decision.encode) encodeFrame(s, bytes, now, false, nullptr);
}

std::vector<std::vector<std::uint8_t>> TrackSourcePipeline::step() {
  if (topologyWatch_) {
    if (std::optional<std::string> change = topologyWatch_->change()) follow(*change, {false, false});
  }
  for (std::size_t i = 1; i < states_.size(); ++i) {
    State& s = *states_[i];
    helpers_[i - 1]->submitOutputJob([this, &s] { tick(s); });
  }
  std::exception_ptr failure;
  try {
    tick(*states_[0]);
  } catch (...) {
    failure = std::current_exception();
  }
  for (std::size_t i = 1; i < states_.size(); ++i) {
    std::exception_ptr error = helpers_[i - 1]->wait();
    if (error && !failure) failure = error;
  }
  const auto clearOutput = [this] {
    for (auto& s : states_) s->outputQueue.clear();
  };
  if (failure) {
    clearOutput();
    std::rethrow_exception(failure);
  }
  std::array<bool, 2> forced{false, false};
  std::string reason;
  for (auto& s : states_) {
    if (s->followReason.empty()) continue;
    forced[s->track.geometry.id] = true;
    reason = std::exchange(s->followReason, std::string());
  }
  if (!reason.empty()) {
    try {
      follow(reason, forced);
    } catch (...) {
      clearOutput();
      throw;
    }
  }
  std::vector<std::vector<std::uint8_t>> result;
  std::size_t payloadBytes = 0;
  for (auto& s : states_) {
    if (measureReadback_ && std::exchange(s->captureMsValid, false)) captureTimes_.add(s->captureMs);
    for (auto& packet : s->outputQueue) {
      const std::size_t payload = packet.size() - kTrackPacketHeaderBytes;
      if (result.size() >= kMaxStepPackets || payloadBytes + payload > kMaxStepBytes) {
        clearOutput();
        fail("track_output_backpressure");
      }
      payloadBytes += payload;
      result.push_back(std::move(packet));
    }
    s->outputQueue.clear();
  }
  if (cursor_) stepCursor(result);
  return result;
}

void TrackSourcePipeline::stepCursor(std::vector<std::vector<std::uint8_t>>& result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gate_.allVideoStarted()) cursor_->videoStarted = true;
  }
  const std::uint64_t now = clock_();
  cursor_->composeRequested = composeRequested_ && composeRequested_();
  const PointerInputRecord input = pointerInput_ ? pointerInput_() : PointerInputRecord{};
  // Cursor records are few and small: the step's packet bounds leave them out.
  for (const std::vector<std::uint8_t>& record : cursor_->update(states_[0]->capture->cursorObservation(), input, now)) {
    const TrackPacket packet{3, 0, 255, plan_.topologyEpoch, 0, now, record.data(), record.size()};
    std::vector<std::uint8_t> bytes;
    if (!packTrackPacket(packet, bytes, false)) fail("Invalid track cursor record");
    result.push_back(std::move(bytes));
  }
  const bool draw = cursor_->composeCursor();
  for (auto& s : states_) s->drawCursor = draw;
}

void TrackSourcePipeline::startCursorChannel(CursorChannel::ShapeIds shapeIds, CursorChannel::ShapeReader readShape) {
  if (cursor_) return;
  std::vector<capture::PixelRect> rects;
  for (const auto& s : states_) rects.push_back(s->track.selection.area);
  cursor_ = std::make_unique<CursorChannel>(std::move(rects), false, std::move(shapeIds), std::move(readShape));
  const TrackGeometry& first = states_[0]->track.geometry;
  cursor_->setOutputSize(static_cast<std::int32_t>(first.width), static_cast<std::int32_t>(first.height));
  for (auto& s : states_) s->drawCursor = cursor_->composeCursor();
}

void TrackSourcePipeline::setCursorInputs(std::function<PointerInputRecord()> pointer,
                                          std::function<bool()> composeRequested) {
  pointerInput_ = std::move(pointer);
  composeRequested_ = std::move(composeRequested);
}

std::optional<std::vector<capture::PixelRect>> TrackSourcePipeline::readCaptureAreas() {
  try {
    const std::vector<CaptureMonitor> monitors = listMonitors_();
    std::vector<capture::PixelRect> areas;
    for (const PlannedTrack& t : plan_.tracks) {
      if (t.selection.monitors.empty()) return std::nullopt;
      const CaptureMonitor& selected = t.selection.monitors.front();
      const std::optional<capture::PixelRect> area =
          validateOwnedCaptureArea(selected, monitors, modeRect_(selected.name));
      if (!area) return std::nullopt;
      areas.push_back(*area);
    }
    return areas;
  } catch (...) {
    return std::nullopt;
  }
}

void TrackSourcePipeline::follow(const std::string& failureText, std::array<bool, 2> forced) {
  topologyWatch_.reset();
  const std::int64_t deadline = access_.nowNs() + kFollowDeadlineNs;
  std::array<bool, 2> nonGdi{false, false};
  for (std::size_t i = 0; i < states_.size(); ++i) {
    nonGdi[i] = states_[i]->capture && states_[i]->capture->backendName() != "gdi";
  }
  bool changed = false;
  for (;;) {
    std::optional<std::vector<capture::PixelRect>> previous;
    std::vector<capture::PixelRect> reading;
    for (;;) {
      if (stopFlag_->load()) fail(failureText);
      std::optional<std::vector<capture::PixelRect>> current = readCaptureAreas();
      if (current && previous && *current == *previous) {
        reading = std::move(*current);
        break;
      }
      previous = std::move(current);
      if (access_.nowNs() + kFollowPollNs >= deadline) fail(failureText);
      access_.sleepNs(kFollowPollNs);
    }
    const auto needsRebuild = [&](std::size_t i) {
      const State& s = *states_[i];
      return forced[i] || !s.capture || !(s.track.selection.area == reading[i]);
    };
    bool round = false;
    for (std::size_t i = 0; i < states_.size(); ++i) round = round || needsRebuild(i);
    const std::int64_t now = access_.nowNs();
    if (round && lastFollowNs_ != 0 && now < lastFollowNs_ + kRebuildIntervalNs) {
      access_.sleepNs(std::min(deadline, lastFollowNs_ + kRebuildIntervalNs) - now);
      if (access_.nowNs() >= deadline) fail(failureText);
      continue;
    }
    bool retry = false;
    for (std::size_t i = 0; i < states_.size(); ++i) {
      if (!needsRebuild(i)) continue;
      changed = true;
      State& s = *states_[i];
      OwnedTrackSource copy = s.track;
      copy.selection.area = reading[i];
      if (!copy.selection.monitors.empty()) copy.selection.monitors.front().rect = reading[i];
      try {
        onTrack(i, [&] {
          s.capture.reset();
          s.capture = makeCapture_(copy);
          if (!s.capture) fail("capture_failed");
          if (measureReadback_) s.capture->setMeasureReadback(true);
          s.capture->setCursorEnabled(s.drawCursor);
          s.cursorDrawn = s.drawCursor;
          if (nonGdi[i] && s.capture->backendName() == "gdi" && access_.nowNs() + kFollowPollNs < deadline)
            fail("capture_backend_changed");
          (void)s.capture->capture();
        });
      } catch (const std::exception&) {
        if (access_.nowNs() + kFollowPollNs >= deadline) fail(failureText);
        retry = true;
        continue;
      }
      if (cursor_) cursor_->setRectangle(i, reading[i]);
      s.track = copy;
      plan_.tracks[i] = copy;
      forced[i] = false;
      s.losslessEligible = false;
      s.keyFrameRequested = true;
      ++s.rebuilds;
      if (onTrackRect_) onTrackRect_(copy.geometry.id, reading[i]);
    }
    if (!retry) break;
    access_.sleepNs(kFollowPollNs);
  }
  if (changed) {
    lastFollowNs_ = access_.nowNs();
    ++follows_;
  }
  topologyWatch_ = watchTrackSourceTopology(plan_, listMonitors_);
}

void TrackSourcePipeline::enableLossless(bool on) {
  lossless_ = on;
  if (!on) return;
  for (auto& s : states_) {
    if (s->tiles || !s->losslessEligible || !s->capture || !s->capture->composedFrame()) continue;
    const TrackGeometry& g = s->track.geometry;
    const capture::PixelRect& area = s->track.selection.area;
    const auto width = static_cast<std::uint32_t>(area.width());
    const auto height = static_cast<std::uint32_t>(area.height());
    if (width != g.width || height != g.height || !losslessTilesFit(width, height)) continue;
    s->tiles = std::make_unique<LosslessTileSource>(width, height, LosslessSettings::forBitrate(s->track.bitrate));
    s->tileHelper = std::make_unique<ParallelWork>();
  }
}

void TrackSourcePipeline::requestKeyFrames() {
  for (auto& s : states_) s->keyFrameRequested = true;
}

void TrackSourcePipeline::setBitrate(std::int32_t total) {
  std::vector<std::uint64_t> areas;
  for (const auto& s : states_) {
    areas.push_back(std::uint64_t{s->track.geometry.sourceWidth} * s->track.geometry.sourceHeight);
  }
  const std::vector<std::int32_t> shares =
      splitTrackBitrate(std::clamp(total, kMinTracksBitrate, plan_.bitrate), areas);
  for (std::size_t i = 0; i < states_.size() && i < shares.size(); ++i) {
    states_[i]->bitrateRequested = std::clamp(shares[i], kMinTrackBitrate, kMaxTrackBitrate);
  }
}

std::vector<void*> TrackSourcePipeline::waitHandles() {
  std::vector<void*> handles;
  for (auto& s : states_) {
    if (s->capture) {
      if (void* event = s->capture->frameEvent()) handles.push_back(event);
    }
  }
  return handles;
}

bool TrackSourcePipeline::videoStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gate_.allVideoStarted();
}

int TrackSourcePipeline::admitAudio(const TrackPacketRecord& packet) {
  std::lock_guard<std::mutex> lock(mutex_);
  return gate_.admit(packet);
}

std::optional<std::vector<std::uint8_t>> TrackSourcePipeline::admitTrackAudio(const std::uint8_t* frame,
                                                                             std::size_t length) {
  if (frame == nullptr || length < 13 || frame[0] != 2 || frame[1] != 0 || frame[2] != 0 || frame[3] != 0)
    fail("invalid_track_audio");
  std::uint64_t timestamp = 0;
  for (int i = 0; i < 8; ++i) timestamp |= std::uint64_t{frame[4 + i]} << (8 * i);
  TrackPacket packet;
  packet.kind = 2;
  packet.track = 255;
  packet.topologyEpoch = plan_.topologyEpoch;
  packet.timestamp = timestamp;
  packet.payload = frame + 12;
  packet.payloadLength = length - 12;
  std::vector<std::uint8_t> bytes;
  std::lock_guard<std::mutex> lock(mutex_);
  const int answer = gate_.admit({2, 0, 255, plan_.topologyEpoch, 0, timestamp, packet.payload, packet.payloadLength});
  if (answer == kPacketAudioBeforeVideo) return std::nullopt;
  if (answer != kPacketAdmitted || !packTrackPacket(packet, bytes, gate_.layout().audioOpus)) fail("invalid_track_audio");
  return bytes;
}

std::string TrackSourcePipeline::statsJson(std::uint32_t measuredMs) {
  std::vector<TrackStatsEntry> entries;
  for (auto& s : states_) {
    TrackStatsEntry e;
    e.id = s->track.geometry.id;
    e.epoch = s->track.geometry.epoch;
    e.capturedFrames = std::exchange(s->capturedFrames, 0);
    e.encodedFrames = std::exchange(s->encodedFrames, 0);
    e.videoBytes = std::exchange(s->videoBytes, 0);
    e.encoderInfo = encoderInfoJson(
        makeEncoderInfo(s->encoder->backendName(), s->encoder->backendStatus(), s->encoder->softwareFallbackCode()));
    entries.push_back(std::move(e));
  }
  return streamTracksStatsJson(plan_.sessionId, plan_.topologyEpoch, measuredMs, entries);
}

void TrackSourcePipeline::enableOutputUsage() {
  for (std::size_t i = 0; i < states_.size(); ++i) {
    State& s = *states_[i];
    const std::string id = std::to_string(s.track.geometry.id);
    const std::uint32_t epoch = s.track.geometry.epoch;
    s.encoder->setOutputObserver([this, i, id, epoch](const EncoderOutputObservation& observation) {
      PendingEncoderUsage report{id, epoch,
                                 makeEncoderInfo(observation.backend, observation.status,
                                                 observation.softwareFallbackCode)};
      std::lock_guard<std::mutex> lock(usageMutex_);
      usageReports_[i] = std::move(report);
    });
  }
}

std::optional<PendingEncoderUsage> TrackSourcePipeline::takeUsageReport(std::size_t track) {
  std::lock_guard<std::mutex> lock(usageMutex_);
  if (track >= usageReports_.size()) return std::nullopt;
  return std::exchange(usageReports_[track], std::nullopt);
}

void TrackSourcePipeline::setTrackRectHook(std::function<void(std::uint8_t, const capture::PixelRect&)> hook) {
  onTrackRect_ = std::move(hook);
}

void TrackSourcePipeline::setStopFlag(const std::atomic<bool>* flag) { stopFlag_ = flag ? flag : &kNeverStop; }

void TrackSourcePipeline::setMeasureReadback(bool on) {
  measureReadback_ = on;
  if (!on) return;
  for (std::size_t i = 0; i < states_.size(); ++i) {
    State& s = *states_[i];
    onTrack(i, [&] {
      if (s.capture) s.capture->setMeasureReadback(true);
    });
  }
}

std::optional<ReadbackSample> TrackSourcePipeline::takeCaptureTimes() { return captureTimes_.take(); }

TrackSourcePipeline::Counters TrackSourcePipeline::counters(std::size_t track) const {
  const State& s = *states_.at(track);
  return {s.capturedFrames, s.encodedFrames, s.videoBytes, s.tileBytes, s.rebuilds, s.tiles != nullptr};
}

}  // namespace host
