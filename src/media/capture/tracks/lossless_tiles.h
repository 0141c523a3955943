// Lossless refinement of a video stream or track: exact copies of still screen areas in 64 x 64
// tiles ("TSL1" messages), sent once the content has been still for a while and the video shows
// it, withdrawn ("dropped") as soon as it changes, within a byte budget and a time budget per
// frame. One thread at a time: the stream's own, or its helper while the stream encodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "media/capture/desktop/capture.h"
#include "media/capture/frame_encode_policy.h"
#include "media/capture/tracks/parallel_work.h"

namespace host {

struct LosslessSettings {
  std::uint64_t minTileAgeUs = 200000;
  std::uint64_t minBatchIntervalUs = 50000;
  std::uint64_t byteRate = 1500000;
  std::uint64_t burstBytes = 375000;
  std::uint64_t batchBytes = 262144;  // 24608..4194276
  double idleTimeMs = 3.0;
  std::uint64_t changedExtraBytes = 32768;
  double changedTimeMs = 1.0;
  std::function<std::uint64_t()> budget;  // bytes per second now; empty: byteRate and burstBytes
  std::uint64_t floorByteRate = 500000;

  // A budget of bitrate / 8 bytes per second (a negative bitrate counts as 0).
  static LosslessSettings forBitrate(std::int32_t bitrate);
};

// Whether a frame of this size can be tiled: sides 16..65535 and even, at most 0xAAAAAAAA
// pixels, and at most 65535 tiles, so that a message can list every tile it drops.
bool losslessTilesFit(std::uint32_t width, std::uint32_t height);

// Appends the codec-1 payload of one tile of BGRA pixels; false, appending nothing, for a null
// pointer, a side of 0 or above 64, or a pitch below width x 4.
bool encodeLosslessTile(const std::uint8_t* pixels, std::int64_t pitch, std::uint32_t width, std::uint32_t height,
                        std::vector<std::uint8_t>& out);

class LosslessTileSource {
 public:
  // pictureWidth, pictureHeight: the encoder picture's size; 0 means the frame's. Throws
  // "Invalid lossless tile settings" and "Invalid lossless tile picture".
  LosslessTileSource(std::uint32_t width, std::uint32_t height, LosslessSettings settings,
                     std::uint32_t pictureWidth = 0, std::uint32_t pictureHeight = 0);
  LosslessTileSource(const LosslessTileSource&) = delete;
  LosslessTileSource& operator=(const LosslessTileSource&) = delete;

  // True when tiles were dropped. Throws "Lossless tile clock did not progress" and
  // "Lossless tiles need the encoder picture".
  bool observeFrame(ComposedFrame& frame, std::uint64_t clock, const std::uint8_t* picture, std::size_t pictureBytes,
                    bool changed);
  void observePicture(const std::uint8_t* picture, std::size_t pictureBytes, bool changed);
  // The listed tiles that became pending.
  std::vector<std::uint32_t> compare(ComposedFrame& frame, const std::vector<std::uint32_t>& tiles);
  std::optional<std::vector<std::uint8_t>> collect(bool changed, bool allowed);
  void comparePending(ComposedFrame& frame);
  // A message that drops every tile; the source starts over.
  std::vector<std::uint8_t> retireAll(std::uint64_t clock);
  bool pictureMatchesTile(std::uint32_t tile);

  std::uint32_t tileCount() const { return tileCount_; }
  std::uint32_t presentTiles() const { return presentTiles_; }
  std::uint32_t sequence() const { return sequence_; }
  std::uint64_t tilesSent() const { return tilesSent_; }
  std::uint64_t tilesDropped() const { return tilesDropped_; }
  std::uint64_t mismatches() const { return mismatches_; }

 private:
  struct TileState {
    std::uint64_t pendingSince = 0;
    std::uint64_t comparedGeneration = 0;
    std::uint64_t contentGeneration = 0;
    std::uint64_t pictureGeneration = 0;
    bool pending = false;
    bool sent = false;
  };

  capture::PixelRect tileRect(std::uint32_t tile) const;
  void advanceClock(std::uint64_t clock);
  bool isDirty(std::uint32_t tile) const;
  std::uint64_t effectiveRate() const;
  std::uint64_t effectiveBurst() const;
  void compareTiles(ComposedFrame& frame, const std::vector<std::uint32_t>& tiles);

  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t tilesPerRow_ = 0;
  std::uint32_t tileCount_ = 0;
  std::uint32_t presentTiles_ = 0;
  std::uint32_t sequence_ = 0;
  std::uint32_t cursor_ = 0;
  LosslessSettings settings_;
  std::uint32_t pictureWidth_ = 0;
  std::uint32_t pictureHeight_ = 0;
  std::vector<TileState> tiles_;
  std::vector<std::uint8_t> frameCopy_;
  std::vector<std::uint8_t> dirty_;
  std::vector<std::uint8_t> previousPicture_;
  std::vector<std::uint8_t> pictureChanged_;
  std::vector<std::uint8_t> scratch_;
  const std::uint8_t* currentPicture_ = nullptr;
  ComposedFrame* currentFrame_ = nullptr;  // the frame of the last observeFrame, read by collect
  std::vector<capture::PixelRect> tilePictureRects_;
  std::vector<std::uint16_t> dropped_;
  std::uint64_t generation_ = 0;
  std::uint64_t clock_ = 0;
  std::uint64_t budgetClock_ = 0;
  std::uint64_t lastBatchClock_ = 0;
  double budgetBytes_ = 0;
  bool clockValid_ = false;
  bool batchSent_ = false;
  bool primed_ = false;
  bool wholeFrameDirty_ = true;
  std::uint64_t messages_ = 0;
  std::uint64_t tilesSent_ = 0;
  std::uint64_t tilesDropped_ = 0;
  std::uint64_t messageBytes_ = 0;
  std::uint64_t framesWithDrops_ = 0;
  std::uint64_t mismatches_ = 0;
};

struct LosslessTick {
  EncodeDecision decision;
  std::optional<std::vector<std::uint8_t>> message;
  double encodeMs = 0;
  double losslessMs = 0;
};

// One captured frame: the encode decision, the tile work on the helper while encode runs on the
// calling thread (or both on the calling thread when no frame is encoded). Throws "Lossless drop
// without a video frame", "Lossless helper is still busy" and what the steps throw.
LosslessTick losslessTick(LosslessTileSource& source, ParallelWork& helper, ComposedFrame& frame,
                          FrameEncodePolicy& policy, const std::uint8_t* picture, std::size_t pictureBytes,
                          std::uint64_t clock, const std::function<void()>& encode, bool forced);

// Lossless was switched off while a source exists: once (until forced), a message dropping every
// tile together with a forced video frame; `retired` remembers it. Throws "Lossless retirement
// without a video frame".
std::optional<LosslessTick> losslessRetire(LosslessTileSource& source, bool& retired, FrameEncodePolicy& policy,
                                           const std::uint8_t* picture, std::size_t pictureBytes,
                                           std::uint64_t clock, const std::function<void()>& encode, bool forced);
// The same for a frame that came from the GPU, with no picture bytes to compare: the capture
// says whether it changed. Throws "Invalid encoding policy frame or clock" for a clock going
// backwards.
std::optional<LosslessTick> losslessRetireGpu(LosslessTileSource& source, bool& retired, FrameEncodePolicy& policy,
                                              bool gpuFrameChanged, std::uint64_t clock,
                                              const std::function<void()>& encode, bool forced);

}  // namespace host
