// Everything of a tracks-mode stream per track: its capture, its H.264 encoder and encode
// policy, its lossless tiles and its output queue, with the helper thread a second track runs
// on; plus the stream's packet gate and the topology watch. The track stream thread calls step()
// once per frame period and sends the "ZRT1" packets it returns; when a track's capture area
// moves, changes size or its monitors change, the captures are rebuilt in place (at most once a
// second) without restarting the stream.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "media/capture/cursor/cursor_channel.h"
#include "media/capture/frame_encode_policy.h"
#include "media/capture/tracks/lossless_tiles.h"
#include "media/capture/tracks/parallel_work.h"
#include "media/encode/encoder_info.h"
#include "media/encode/video_encoder.h"
#include "media/frame/frame_memory.h"
#include "stream/reports/stream_observer.h"
#include "stream/tracks/track_capture.h"
#include "stream/tracks/track_gate.h"
#include "stream/tracks/track_source_plan.h"

namespace host {

// What a pipeline reaches outside itself besides its four functions; trackPipelineDefaults()
// gives the real ones, tests replace single members.
struct TrackPipelineAccess {
  // The steady clock in nanoseconds and a sleep on it (follow's deadlines and waits).
  std::function<std::int64_t()> nowNs;
  std::function<void(std::int64_t ns)> sleepNs;
  // Runs first on every track helper thread (COM and Media Foundation); may be empty.
  std::function<std::shared_ptr<void>()> helperScope;
  EncoderBackends encoderBackends;
  std::function<void(std::span<const FrameLayout>)> requireMemory;
};
TrackPipelineAccess trackPipelineDefaults();

// The latest unsent encoder usage report of one track.
struct PendingEncoderUsage {
  std::string trackId;
  std::uint32_t trackEpoch = 0;
  EncoderInfo info;
};

// The bounds of a tracks stream's bitrate as it follows its link: the whole stream's floor
// (the send-rate controller's), and what one track's encoder takes.
inline constexpr std::int32_t kMinTracksBitrate = 2000000;
inline constexpr std::int32_t kMinTrackBitrate = 500000;
inline constexpr std::int32_t kMaxTrackBitrate = 100000000;

// The refinement settings of a track at bitrate b and fps f.
RefinementSettings trackRefinement(std::int32_t bitrate, std::uint32_t fps);

class TrackSourcePipeline {
 public:
  using Clock = std::function<std::uint64_t()>;
  using MonitorLister = std::function<std::vector<CaptureMonitor>()>;
  using ModeRect = std::function<std::optional<capture::PixelRect>(const std::u16string& deviceName)>;

  // Throws "invalid_track_request", the frame memory texts, the selection check's texts,
  // "capture_failed" and what the capture and encoder constructors throw.
  TrackSourcePipeline(TrackSourcePlan plan, bool audioOk, Clock clock, MonitorLister listMonitors,
                      TrackCaptureFactory makeCapture, ModeRect modeRect,
                      TrackPipelineAccess access = trackPipelineDefaults());
  ~TrackSourcePipeline();
  TrackSourcePipeline(const TrackSourcePipeline&) = delete;
  TrackSourcePipeline& operator=(const TrackSourcePipeline&) = delete;

  // One frame period: ticks every track (further tracks on their helpers) and returns the
  // finished packets. Throws "track_output_busy", "track_output_backpressure", "capture_failed",
  // "encoder_failed", a follow's failure text and what captures and encoders throw.
  std::vector<std::vector<std::uint8_t>> step();

  void enableLossless(bool on);
  // Every track's next tick asks its encoder for a key frame.
  void requestKeyFrames();
  // The stream's bitrate follows its link: every track's next tick sets its encoder to its share
  // of `total` (split by source area as the plan splits its bitrate), `total` taken within
  // kMinTracksBitrate and the plan's bitrate.
  void setBitrate(std::int32_t total);
  std::vector<void*> waitHandles();
  bool videoStarted();
  // Admits an audio packet through the gate (the track audio thread).
  int admitAudio(const TrackPacketRecord& packet);
  // One audio media frame (kind 2, the track clock's timestamp, the payload) as a "ZRT1" packet;
  // nothing while some video track has not started. Throws "invalid_track_audio".
  std::optional<std::vector<std::uint8_t>> admitTrackAudio(const std::uint8_t* frame, std::size_t length);
  // "stream.tracks.stats" for a window of measuredMs (1..10000); the track counters start over.
  std::string statsJson(std::uint32_t measuredMs);
  void enableOutputUsage();
  std::optional<PendingEncoderUsage> takeUsageReport(std::size_t track);

  // Cursor tracks: the cursor travels as records in packets of their own, and the captures draw
  // it only while the channel cannot send its shape. Once per stream. Throws "Invalid cursor
  // channel".
  void startCursorChannel(CursorChannel::ShapeIds shapeIds, CursorChannel::ShapeReader readShape);
  // What every step's cursor update reads: the last injected pointer input and whether the
  // client asked for the cursor in the picture. Either may be empty.
  void setCursorInputs(std::function<PointerInputRecord()> pointer, std::function<bool()> composeRequested);

  // Told the new capture rectangle of a track after a rebuild.
  void setTrackRectHook(std::function<void(std::uint8_t id, const capture::PixelRect&)> hook);
  // follow() gives up its waits when this flag is set.
  void setStopFlag(const std::atomic<bool>* flag);
  void setMeasureReadback(bool on);
  // While readback is measured: the tracks' capture times since the last call (average and
  // maximum), nothing without samples.
  std::optional<ReadbackSample> takeCaptureTimes();

  const TrackSourcePlan& plan() const { return plan_; }
  std::size_t trackCount() const { return states_.size(); }
  // Per track, read between steps.
  struct Counters {
    std::uint32_t capturedFrames = 0;
    std::uint32_t encodedFrames = 0;
    std::uint64_t videoBytes = 0;
    std::uint64_t tileBytes = 0;
    std::uint32_t rebuilds = 0;
    bool lossless = false;
  };
  Counters counters(std::size_t track) const;
  std::uint64_t follows() const { return follows_; }

 private:
  struct State;

  std::unique_ptr<State> makeState(const OwnedTrackSource& track);
  void tick(State& state);
  void encodeFrame(State& state, const std::uint8_t* nv12, std::uint64_t now, bool collect,
                   std::vector<Frame>* collected);
  void deliver(State& state, Frame&& frame);
  void queueTrackPacket(State& state, bool key, std::uint64_t timestamp, const std::uint8_t* payload,
                        std::size_t length, bool tiles);
  void follow(const std::string& failureText, std::array<bool, 2> forced);
  void stepCursor(std::vector<std::vector<std::uint8_t>>& result);
  std::optional<std::vector<capture::PixelRect>> readCaptureAreas();
  void onTrack(std::size_t index, const std::function<void()>& job);
  void release() noexcept;

  TrackSourcePlan plan_;
  Clock clock_;
  MonitorLister listMonitors_;
  TrackCaptureFactory makeCapture_;
  ModeRect modeRect_;
  TrackPipelineAccess access_;
  std::vector<std::unique_ptr<State>> states_;
  std::function<void(std::uint8_t, const capture::PixelRect&)> onTrackRect_;
  const std::atomic<bool>* stopFlag_;
  bool lossless_ = false;
  std::int64_t lastFollowNs_ = 0;
  std::vector<std::unique_ptr<ParallelWork>> helpers_;
  bool measureReadback_ = false;
  ReadbackWindow captureTimes_;
  std::mutex usageMutex_;
  std::array<std::optional<PendingEncoderUsage>, 2> usageReports_;
  std::mutex mutex_;
  TrackPacketGate gate_;
  std::unique_ptr<CaptureTopologyWatch> topologyWatch_;
  std::unique_ptr<CursorChannel> cursor_;
  std::function<PointerInputRecord()> pointerInput_;
  std::function<bool()> composeRequested_;
  std::uint64_t follows_ = 0;
};

}  // namespace host
