#include "media/capture/tracks/lossless_tiles.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "media/capture/track_packet.h"
#include "media/encode/nv12_convert.h"

namespace host {

namespace {

constexpr std::uint32_t kTile = 64;
constexpr std::size_t kHeaderBytes = 24;
constexpr std::size_t kRecordHead = 8;
constexpr std::size_t kLargestRecord = kRecordHead + kTile * kTile * 4;  // 16392
constexpr std::size_t kGroup = 32;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void putU16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

std::int64_t floorEven(std::int64_t v) { return v & ~std::int64_t{1}; }

}  // namespace

LosslessSettings LosslessSettings::forBitrate(std::int32_t bitrate) {
  LosslessSettings settings;
  const std::uint64_t bytes = bitrate > 0 ? static_cast<std::uint64_t>(bitrate) / 8 : 0;
  settings.budget = [bytes] { return bytes; };
  return settings;
}

bool losslessTilesFit(std::uint32_t width, std::uint32_t height) {
  if (width < 16 || height < 16 || width > 65535 || height > 65535) return false;
  if (width % 2 != 0 || height % 2 != 0) return false;
  if (std::uint64_t{width} * height > 0xAAAAAAAAull) return false;
  // A message counts and lists dropped tiles in 16 bits: every tile must fit in that count.
  const std::uint64_t tiles = std::uint64_t{(width + kTile - 1) / kTile} * ((height + kTile - 1) / kTile);
  return tiles <= 65535;
}

bool encodeLosslessTile(const std::uint8_t* pixels, std::int64_t pitch, std::uint32_t width, std::uint32_t height,
                        std::vector<std::uint8_t>& out) {
  if (pixels == nullptr || width == 0 || height == 0 || width > kTile || height > kTile ||
      pitch < static_cast<std::int64_t>(width) * 4)
    return false;
  struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
  };
  const auto at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = pixels + static_cast<std::int64_t>(y) * pitch + std::int64_t{x} * 4;
    return Rgb{p[2], p[1], p[0]};
  };
  Rgb table[64];
  Rgb previous;
  const auto remember = [&](const Rgb& c) { table[(3 * c.r + 5 * c.g + 7 * c.b + 53) % 64] = c; };
  const std::uint32_t total = width * height;
  std::uint32_t i = 0;
  while (i < total) {
    const std::uint32_t x = i % width, y = i / width;
    std::uint32_t run = 0;
    while (run < 62 && i + run < total && at((i + run) % width, (i + run) / width) == previous) ++run;
    std::uint32_t copy = 0;
    if (y > 0) {
      while (copy < 256 && i + copy < total) {
        const std::uint32_t p = i + copy;
        if (!(at(p % width, p / width) == at(p % width, p / width - 1))) break;
        ++copy;
      }
    }
    if (copy >= 2 && copy > run) {
      out.push_back(0xFF);
      out.push_back(static_cast<std::uint8_t>(copy - 1));
      const std::uint32_t last = i + copy - 1;
      previous = at(last % width, last / width);
      remember(previous);
      i += copy;
      continue;
    }
    if (run >= 1) {
      out.push_back(static_cast<std::uint8_t>(0xC0 | (run - 1)));
      remember(previous);
      i += run;
      continue;
    }
    const Rgb c = at(x, y);
    const std::uint8_t index = static_cast<std::uint8_t>((3 * c.r + 5 * c.g + 7 * c.b + 53) % 64);
    if (table[index] == c) {
      out.push_back(index);
    } else {
      const int dr = static_cast<std::int8_t>(static_cast<std::uint8_t>(c.r - previous.r));
      const int dg = static_cast<std::int8_t>(static_cast<std::uint8_t>(c.g - previous.g));
      const int db = static_cast<std::int8_t>(static_cast<std::uint8_t>(c.b - previous.b));
      if (dr >= -2 && dr <= 1 && dg >= -2 && dg <= 1 && db >= -2 && db <= 1) {
        out.push_back(static_cast<std::uint8_t>(0x40 | (dr + 2) << 4 | (dg + 2) << 2 | (db + 2)));
      } else if (dg >= -32 && dg <= 31 && dr - dg >= -8 && dr - dg <= 7 && db - dg >= -8 && db - dg <= 7) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (dg + 32)));
        out.push_back(static_cast<std::uint8_t>((dr - dg + 8) << 4 | (db - dg + 8)));
      } else {
        out.push_back(0xFE);
        out.push_back(c.r);
        out.push_back(c.g);
        out.push_back(c.b);
      }
    }
    previous = c;
    remember(c);
    ++i;
  }
  return true;
}

LosslessTileSource::LosslessTileSource(std::uint32_t width, std::uint32_t height, LosslessSettings settings,
                                       std::uint32_t pictureWidth, std::uint32_t pictureHeight)
    : width_(width), height_(height), settings_(std::move(settings)) {
  if (!losslessTilesFit(width, height) || settings_.batchBytes < 24608 || settings_.batchBytes > 4194276)
    fail("Invalid lossless tile settings");
  pictureWidth_ = pictureWidth ? pictureWidth : width;
  pictureHeight_ = pictureHeight ? pictureHeight : height;
  if (pictureWidth_ < 2 || pictureHeight_ < 2 || pictureWidth_ % 2 || pictureHeight_ % 2 || pictureWidth_ > width ||
      pictureHeight_ > height)
    fail("Invalid lossless tile picture");
  tilesPerRow_ = (width + kTile - 1) / kTile;
  tileCount_ = tilesPerRow_ * ((height + kTile - 1) / kTile);
  tiles_.assign(tileCount_, TileState{});
  frameCopy_.assign(std::size_t{width} * height * 4, 0);
  pictureChanged_.assign(tileCount_, 0);
  for (std::uint32_t t = 0; t < tileCount_; ++t) {
    const capture::PixelRect r = tileRect(t);
    if (pictureWidth_ == width && pictureHeight_ == height) {
      tilePictureRects_.push_back(r);
      continue;
    }
    const std::int64_t pw = pictureWidth_, ph = pictureHeight_, w = width, h = height;
    const std::int64_t left = floorEven((r.left * pw + w - 1) / w + 3);
    const std::int64_t top = floorEven((r.top * ph + h - 1) / h + 3);
    const std::int64_t right = std::max(left, floorEven(pw * r.right / w - 2));
    const std::int64_t bottom = std::max(top, floorEven(ph * r.bottom / h - 2));
    tilePictureRects_.push_back({static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                                 static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)});
  }
  if (settings_.budget) {
    settings_.byteRate = effectiveRate();
    settings_.burstBytes = effectiveBurst();
  }
  budgetBytes_ = static_cast<double>(effectiveBurst());
}

capture::PixelRect LosslessTileSource::tileRect(std::uint32_t t) const {
  const std::int32_t x0 = static_cast<std::int32_t>((t % tilesPerRow_) * kTile);
  const std::int32_t y0 = static_cast<std::int32_t>((t / tilesPerRow_) * kTile);
  return {x0, y0, std::min<std::int32_t>(x0 + kTile, static_cast<std::int32_t>(width_)),
          std::min<std::int32_t>(y0 + kTile, static_cast<std::int32_t>(height_))};
}

std::uint64_t LosslessTileSource::effectiveRate() const {
  return settings_.budget ? std::max(settings_.budget(), settings_.floorByteRate) : settings_.byteRate;
}

std::uint64_t LosslessTileSource::effectiveBurst() const {
  return settings_.budget ? std::max(effectiveRate() / 4, settings_.batchBytes) : settings_.burstBytes;
}

bool LosslessTileSource::isDirty(std::uint32_t t) const {
  return wholeFrameDirty_ || (t < dirty_.size() && dirty_[t] != 0);
}

void LosslessTileSource::advanceClock(std::uint64_t clock) {
  if (clockValid_ && clock <= clock_) fail("Lossless tile clock did not progress");
  clock_ = clock;
  clockValid_ = true;
  ++generation_;
  dropped_.clear();
}

bool LosslessTileSource::observeFrame(ComposedFrame& frame, std::uint64_t clock, const std::uint8_t* picture,
                                      std::size_t pictureBytes, bool changed) {
  advanceClock(clock);
  currentFrame_ = &frame;
  const std::optional<std::vector<capture::PixelRect>> rects = frame.changedRects();
  if (!rects) {
    wholeFrameDirty_ = true;
    dirty_.clear();
  } else {
    wholeFrameDirty_ = false;
    dirty_.assign(tileCount_, 0);
    for (const capture::PixelRect& raw : *rects) {
      const capture::PixelRect r =
          capture::intersect(raw, {0, 0, static_cast<std::int32_t>(width_), static_cast<std::int32_t>(height_)});
      if (r.empty()) continue;
      for (std::int32_t ty = r.top / static_cast<std::int32_t>(kTile); ty <= (r.bottom - 1) / static_cast<std::int32_t>(kTile); ++ty)
        for (std::int32_t tx = r.left / static_cast<std::int32_t>(kTile); tx <= (r.right - 1) / static_cast<std::int32_t>(kTile); ++tx)
          dirty_[static_cast<std::uint32_t>(ty) * tilesPerRow_ + static_cast<std::uint32_t>(tx)] = 1;
    }
  }
  observePicture(picture, pictureBytes, changed);
  std::vector<std::uint32_t> sentDirty;
  for (std::uint32_t t = 0; t < tileCount_; ++t) {
    if (tiles_[t].sent && isDirty(t)) sentDirty.push_back(t);
  }
  for (std::uint32_t t : compare(frame, sentDirty)) {
    if (!tiles_[t].sent) continue;
    tiles_[t].sent = false;
    --presentTiles_;
    dropped_.push_back(static_cast<std::uint16_t>(t));
    ++tilesDropped_;
  }
  if (!dropped_.empty()) ++framesWithDrops_;
  return !dropped_.empty();
}

void LosslessTileSource::observePicture(const std::uint8_t* picture, std::size_t pictureBytes, bool changed) {
  const std::size_t lumaBytes = std::size_t{pictureWidth_} * pictureHeight_;
  if (picture == nullptr || pictureBytes != lumaBytes * 3 / 2) fail("Lossless tiles need the encoder picture");
  currentPicture_ = picture;
  std::fill(pictureChanged_.begin(), pictureChanged_.end(), 0);
  if (previousPicture_.empty()) {
    previousPicture_.assign(picture, picture + pictureBytes);
    std::fill(pictureChanged_.begin(), pictureChanged_.end(), 1);
  } else if (changed) {
    const std::size_t pitch = pictureWidth_;
    for (std::uint32_t t = 0; t < tileCount_; ++t) {
      const capture::PixelRect& r = tilePictureRects_[t];
      if (r.empty()) continue;
      const std::size_t x0 = static_cast<std::size_t>(r.left), span = static_cast<std::size_t>(r.width());
      bool differs = false;
      for (std::int32_t y = r.top; y < r.bottom && !differs; ++y) {
        const std::size_t at = static_cast<std::size_t>(y) * pitch + x0;
        differs = std::memcmp(picture + at, previousPicture_.data() + at, span) != 0;
      }
      for (std::int32_t y = r.top / 2; y < r.bottom / 2 && !differs; ++y) {
        const std::size_t at = lumaBytes + static_cast<std::size_t>(y) * pitch + x0;
        differs = std::memcmp(picture + at, previousPicture_.data() + at, span) != 0;
      }
      pictureChanged_[t] = differs ? 1 : 0;
    }
    std::memcpy(previousPicture_.data(), picture, pictureBytes);
  }
  if (!wholeFrameDirty_) {
    for (std::uint32_t t = 0; t < tileCount_; ++t) {
      if (pictureChanged_[t]) dirty_[t] = 1;
    }
  }
}

void LosslessTileSource::compareTiles(ComposedFrame& frame, const std::vector<std::uint32_t>& list) {
  if (list.empty()) return;
  if (frameCopy_.empty()) frameCopy_.assign(std::size_t{width_} * height_ * 4, 0);
  std::vector<capture::PixelRect> rects;
  rects.reserve(list.size());
  for (std::uint32_t t : list) rects.push_back(tileRect(t));
  const std::size_t copyPitch = std::size_t{width_} * 4;
  frame.visit(rects, [&](const std::uint8_t* pixels, std::int64_t pitch, const capture::PixelRect& piece) {
    const std::int32_t t0x = piece.left / static_cast<std::int32_t>(kTile);
    const std::int32_t t1x = (piece.right - 1) / static_cast<std::int32_t>(kTile);
    const std::int32_t t0y = piece.top / static_cast<std::int32_t>(kTile);
    const std::int32_t t1y = (piece.bottom - 1) / static_cast<std::int32_t>(kTile);
    for (std::int32_t ty = t0y; ty <= t1y; ++ty) {
      for (std::int32_t tx = t0x; tx <= t1x; ++tx) {
        const std::uint32_t t = static_cast<std::uint32_t>(ty) * tilesPerRow_ + static_cast<std::uint32_t>(tx);
        const capture::PixelRect part = capture::intersect(piece, tileRect(t));
        if (part.empty()) continue;
        const std::size_t span = static_cast<std::size_t>(part.width()) * 4;
        bool differs = false;
        for (std::int32_t y = part.top; y < part.bottom; ++y) {
          const std::uint8_t* source =
              pixels + static_cast<std::int64_t>(y - piece.top) * pitch + std::int64_t{part.left - piece.left} * 4;
          std::uint8_t* copy = frameCopy_.data() + static_cast<std::size_t>(y) * copyPitch +
                               static_cast<std::size_t>(part.left) * 4;
          if (std::memcmp(source, copy, span) != 0) {
            std::memcpy(copy, source, span);
            differs = true;
          }
        }
        if (differs) tiles_[t].contentGeneration = generation_;
      }
    }
  });
}

std::vector<std::uint32_t> LosslessTileSource::compare(ComposedFrame& frame, const std::vector<std::uint32_t>& list) {
  compareTiles(frame, list);
  const bool equalSizes = pictureWidth_ == width_ && pictureHeight_ == height_;
  std::vector<std::uint32_t> pending;
  for (std::uint32_t t : list) {
    TileState& tile = tiles_[t];
    tile.comparedGeneration = generation_;
    if (!tile.pending) tile.contentGeneration = generation_;
    const bool pictureChanged = pictureChanged_[t] != 0;
    if (pictureChanged) tile.pictureGeneration = generation_;
    if (tile.pending && pictureChanged && tile.contentGeneration != generation_ && equalSizes) ++mismatches_;
    if (tile.contentGeneration == generation_ || pictureChanged) {
      tile.pending = true;
      tile.pendingSince = clock_;
      pending.push_back(t);
    }
  }
  return pending;
}

void LosslessTileSource::comparePending(ComposedFrame& frame) {
  std::vector<std::uint32_t> list;
  for (std::uint32_t t = 0; t < tileCount_; ++t) {
    const TileState& tile = tiles_[t];
    if (tile.sent || tile.comparedGeneration == generation_) continue;
    if (!primed_ || isDirty(t)) list.push_back(t);
  }
  compare(frame, list);
  primed_ = true;
}

bool LosslessTileSource::pictureMatchesTile(std::uint32_t t) {
  if (currentPicture_ == nullptr || frameCopy_.empty()) return false;
  const capture::PixelRect r = tileRect(t);
  const std::size_t w = static_cast<std::size_t>(r.width()), h = static_cast<std::size_t>(r.height());
  scratch_.assign(w * h * 3 / 2, 0);
  const BgraRowPairConverter convert = selectedBgraRowPairConverter();
  const std::size_t copyPitch = std::size_t{width_} * 4;
  for (std::size_t y = 0; y < h; y += 2) {
    const std::uint8_t* row0 = frameCopy_.data() + (static_cast<std::size_t>(r.top) + y) * copyPitch +
                               static_cast<std::size_t>(r.left) * 4;
    convert(row0, row0 + copyPitch, scratch_.data() + y * w, scratch_.data() + (y + 1) * w,
            scratch_.data() + w * h + (y / 2) * w, static_cast<int>(w));
  }
  const std::size_t pitch = pictureWidth_;
  const std::size_t lumaBytes = pitch * pictureHeight_;
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* picture = currentPicture_ + (static_cast<std::size_t>(r.top) + y) * pitch + static_cast<std::size_t>(r.left);
    if (std::memcmp(picture, scratch_.data() + y * w, w) != 0) return false;
  }
  for (std::size_t y = 0; y < h / 2; ++y) {
    const std::uint8_t* picture = currentPicture_ + lumaBytes + (static_cast<std::size_t>(r.top) / 2 + y) * pitch +
                                  static_cast<std::size_t>(r.left);
    if (std::memcmp(picture, scratch_.data() + w * h + y * w, w) != 0) return false;
  }
  return true;
}

std::optional<std::vector<std::uint8_t>> LosslessTileSource::collect(bool changed, bool allowed) {
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t now = clock_;
  const double bound = static_cast<double>(effectiveBurst());
  budgetBytes_ = std::min(budgetBytes_ + static_cast<double>(now - budgetClock_) *
                                             static_cast<double>(effectiveRate()) / 1000000.0,
                          bound);
  budgetClock_ = now;
  const bool possible = primed_ && allowed && budgetBytes_ > 0 &&
                        (!batchSent_ || now - lastBatchClock_ >= settings_.minBatchIntervalUs);
  if (dropped_.empty() && !possible) return std::nullopt;

  std::vector<std::uint8_t> message = writeLosslessBatchHeader(width_, height_, sequence_ + 1, now, dropped_);
  const std::size_t header = message.size();
  std::uint32_t records = 0;
  if (possible) {
    const std::size_t group = changed ? std::min<std::uint64_t>(header + settings_.changedExtraBytes, settings_.batchBytes)
                                      : settings_.batchBytes;
    const std::size_t limit = std::min<std::size_t>(header + static_cast<std::size_t>(budgetBytes_), group);
    const double timeLimit = changed ? settings_.changedTimeMs : settings_.idleTimeMs;
    const bool equalSizes = pictureWidth_ == width_ && pictureHeight_ == height_;
    const auto stop = [&] {
      return message.size() + kLargestRecord > settings_.batchBytes || message.size() >= limit ||
             (timeLimit > 0 && msSince(start) >= timeLimit);
    };
    const std::uint32_t first = cursor_;
    std::uint32_t n = 0;
    bool stopped = false;
    while (n < tileCount_ && !stopped) {
      if (stop()) break;
      std::vector<std::uint32_t> candidates;
      for (; n < tileCount_ && candidates.size() < kGroup; ++n) {
        const std::uint32_t p = (first + n) % tileCount_;
        const TileState& tile = tiles_[p];
        if (tile.pending && !tile.sent && now - tile.pendingSince >= settings_.minTileAgeUs) candidates.push_back(p);
      }
      std::vector<std::uint32_t> stale;
      for (std::uint32_t t : candidates) {
        if (isDirty(t) && tiles_[t].comparedGeneration != generation_) stale.push_back(t);
      }
      if (!stale.empty() && currentFrame_) compare(*currentFrame_, stale);
      std::int64_t lastAppended = -1;
      for (std::uint32_t t : candidates) {
        if (stop()) {
          stopped = true;
          break;
        }
        TileState& tile = tiles_[t];
        if (tile.pendingSince == now) continue;
        const bool shown = equalSizes ? pictureMatchesTile(t) : !(tile.pictureGeneration > tile.contentGeneration);
        if (!shown) {
          tile.pendingSince = now;
          if (equalSizes) ++mismatches_;
          continue;
        }
        const capture::PixelRect r = tileRect(t);
        const std::size_t at = message.size();
        message.resize(at + kRecordHead);
        putU16(message, at, t);
        message[at + 2] = 1;
        message[at + 3] = 0;
        const std::uint8_t* pixels = frameCopy_.data() + static_cast<std::size_t>(r.top) * width_ * 4 +
                                     static_cast<std::size_t>(r.left) * 4;
        encodeLosslessTile(pixels, std::int64_t{width_} * 4, static_cast<std::uint32_t>(r.width()),
                           static_cast<std::uint32_t>(r.height()), message);
        const std::uint32_t length = static_cast<std::uint32_t>(message.size() - at - kRecordHead);
        for (int b = 0; b < 4; ++b) message[at + 4 + b] = static_cast<std::uint8_t>(length >> (8 * b));
        tile.sent = true;
        ++presentTiles_;
        ++tilesSent_;
        ++records;
        lastAppended = t;
      }
      if (lastAppended >= 0) cursor_ = (static_cast<std::uint32_t>(lastAppended) + 1) % tileCount_;
    }
  }
  if (records > 0) {
    budgetBytes_ -= static_cast<double>(message.size() - header);
    lastBatchClock_ = now;
    batchSent_ = true;
  }
  if (dropped_.empty() && records == 0) return std::nullopt;
  putU16(message, 22, records);
  ++sequence_;
  ++messages_;
  messageBytes_ += message.size();
  return message;
}

std::vector<std::uint8_t> LosslessTileSource::retireAll(std::uint64_t clock) {
  advanceClock(clock);
  std::vector<std::uint16_t> all(tileCount_);
  for (std::uint32_t t = 0; t < tileCount_; ++t) all[t] = static_cast<std::uint16_t>(t);
  std::vector<std::uint8_t> message = writeLosslessBatchHeader(width_, height_, sequence_ + 1, clock, all);
  ++sequence_;
  ++messages_;
  messageBytes_ += message.size();
  std::fill(tiles_.begin(), tiles_.end(), TileState{});
  presentTiles_ = 0;
  primed_ = false;
  dropped_.clear();
  previousPicture_.clear();
  previousPicture_.shrink_to_fit();
  frameCopy_.clear();
  frameCopy_.shrink_to_fit();
  currentPicture_ = nullptr;
  currentFrame_ = nullptr;
  std::fill(pictureChanged_.begin(), pictureChanged_.end(), 0);
  return message;
}

LosslessTick losslessTick(LosslessTileSource& source, ParallelWork& helper, ComposedFrame& frame,
                          FrameEncodePolicy& policy, const std::uint8_t* picture, std::size_t pictureBytes,
                          std::uint64_t clock, const std::function<void()>& encode, bool forced) {
  const auto start = std::chrono::steady_clock::now();
  const bool allowed = policy.keyFrameSeen() && policy.outstanding() == 0;
  LosslessTick result;
  result.decision = policy.observeFrame(picture, pictureBytes, clock, forced);
  if (result.decision.encode) {
    const bool changed = result.decision.changed;
    double losslessMs = 0;
    helper.submitLosslessJob([&] {
      const auto jobStart = std::chrono::steady_clock::now();
      source.observeFrame(frame, clock, picture, pictureBytes, changed);
      result.message = source.collect(changed, allowed);
      source.comparePending(frame);
      losslessMs = msSince(jobStart);
    });
    const auto encodeStart = std::chrono::steady_clock::now();
    std::exception_ptr encodeFailure;
    try {
      encode();
    } catch (...) {
      encodeFailure = std::current_exception();
    }
    result.encodeMs = msSince(encodeStart);
    std::exception_ptr jobFailure = helper.wait();
    if (encodeFailure) std::rethrow_exception(encodeFailure);
    if (jobFailure) std::rethrow_exception(jobFailure);
    result.losslessMs = losslessMs;
    return result;
  }
  if (source.observeFrame(frame, clock, picture, pictureBytes, result.decision.changed)) {
    // Withdrawn tiles must come with a video frame showing what replaces them.
    result.decision = policy.observeFrame(picture, pictureBytes, clock, true);
    if (!result.decision.encode) fail("Lossless drop without a video frame");
  }
  result.message = source.collect(result.decision.changed, allowed);
  if (result.decision.encode) {
    const auto encodeStart = std::chrono::steady_clock::now();
    encode();
    result.encodeMs = msSince(encodeStart);
  }
  source.comparePending(frame);
  result.losslessMs = msSince(start) - result.encodeMs;
  return result;
}

namespace {

// Both retirements: every tile dropped, then one video frame that must be encoded.
std::optional<LosslessTick> retireWith(LosslessTileSource& source, bool& retired, std::uint64_t clock,
                                       const std::function<EncodeDecision()>& decide,
                                       const std::function<void()>& encode, bool forced) {
  if (retired && !forced) return std::nullopt;
  LosslessTick result;
  const auto start = std::chrono::steady_clock::now();
  result.message = source.retireAll(clock);
  result.losslessMs = msSince(start);
  result.decision = decide();
  if (!result.decision.encode) fail("Lossless retirement without a video frame");
  const auto encodeStart = std::chrono::steady_clock::now();
  encode();
  result.encodeMs = msSince(encodeStart);
  retired = true;
  return result;
}

}  // namespace

std::optional<LosslessTick> losslessRetire(LosslessTileSource& source, bool& retired, FrameEncodePolicy& policy,
                                           const std::uint8_t* picture, std::size_t pictureBytes,
                                           std::uint64_t clock, const std::function<void()>& encode, bool forced) {
  return retireWith(
      source, retired, clock, [&] { return policy.observeFrame(picture, pictureBytes, clock, true); }, encode, forced);
}

std::optional<LosslessTick> losslessRetireGpu(LosslessTileSource& source, bool& retired, FrameEncodePolicy& policy,
                                              bool gpuFrameChanged, std::uint64_t clock,
                                              const std::function<void()>& encode, bool forced) {
  // Until a key frame came out, the GPU frame counts as changed: the client has no picture yet.
  return retireWith(
      source, retired, clock,
      [&] { return policy.observeChange(gpuFrameChanged || !policy.keyFrameSeen(), clock, true); }, encode, forced);
}

}  // namespace host
