#include "media/capture/cursor/cursor_channel.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace host {
namespace {

constexpr std::uint64_t kWindowUs = 1000000;

bool validRectangle(const capture::PixelRect& r) {
  if (r.right <= r.left || r.bottom <= r.top) return false;
  const std::uint32_t width = static_cast<std::uint32_t>(r.right) - static_cast<std::uint32_t>(r.left);
  const std::int64_t height = static_cast<std::int64_t>(r.bottom) - r.top;
  if (width > 536870911u || height < 0) return false;
  return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= 0x1FFFFFFFFFFFFFFFull;
}

void trim(std::deque<std::uint64_t>& window, std::uint64_t now) {
  while (!window.empty() && (window.front() > now || now - window.front() >= kWindowUs)) window.pop_front();
}

std::uint64_t shapeHash(const cursor::Shape& shape) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  const auto add = [&hash](std::uint8_t byte) {
    hash ^= byte;
    hash *= 0x100000001b3ull;
  };
  const auto add16 = [&add](std::uint32_t value) {
    add(static_cast<std::uint8_t>(value));
    add(static_cast<std::uint8_t>(value >> 8));
  };
  add16(shape.kind);
  add16(shape.width);
  add16(shape.height);
  add16(shape.hotspotX);
  add16(shape.hotspotY);
  for (std::uint8_t b : shape.mask) add(b);
  for (std::uint8_t b : shape.color) add(b);
  return hash;
}

}  // namespace

CursorChannel::CursorChannel(std::vector<capture::PixelRect> rectangles, bool single, ShapeIds shapeIds,
                             ShapeReader readShape)
    : singleStream(single), rectangles_(std::move(rectangles)), shapeIds_(std::move(shapeIds)),
      readShape_(std::move(readShape)) {
  if (rectangles_.empty() || rectangles_.size() > 2 || !shapeIds_ || !readShape_ ||
      !std::all_of(rectangles_.begin(), rectangles_.end(), validRectangle)) {
    throw std::runtime_error("Invalid cursor channel");
  }
  outputWidth_ = rectangles_[0].width();
  outputHeight_ = rectangles_[0].height();
}

void CursorChannel::setRectangle(std::size_t index, const capture::PixelRect& rect) {
  if (index >= rectangles_.size() || !validRectangle(rect)) throw std::runtime_error("Invalid cursor channel");
  rectangles_[index] = rect;
}

void CursorChannel::setOutputSize(std::int32_t width, std::int32_t height) {
  outputWidth_ = width;
  outputHeight_ = height;
}

bool CursorChannel::containsPoint(std::int32_t x, std::int32_t y) const {
  return std::any_of(rectangles_.begin(), rectangles_.end(), [x, y](const capture::PixelRect& r) {
    return r.left <= x && x < r.right && r.top <= y && y < r.bottom;
  });
}

cursor::Position CursorChannel::mapPosition(std::int32_t x, std::int32_t y) const {
  const capture::PixelRect& r = rectangles_[0];
  const std::int64_t rw = r.width();
  const std::int64_t rh = r.height();
  std::int64_t mx = static_cast<std::int64_t>(x) - r.left;
  std::int64_t my = static_cast<std::int64_t>(y) - r.top;
  std::int64_t sizeX = rw;
  std::int64_t sizeY = rh;
  if (rw > 0 && rh > 0 && outputWidth_ > 0 && outputHeight_ > 0 && (outputWidth_ != rw || outputHeight_ != rh)) {
    mx = outputWidth_ * mx / rw;
    my = outputHeight_ * my / rh;
    sizeX = outputWidth_;
    sizeY = outputHeight_;
  }
  mx = std::clamp<std::int64_t>(mx, 0, std::max<std::int64_t>(sizeX - 1, 0));
  my = std::clamp<std::int64_t>(my, 0, std::max<std::int64_t>(sizeY - 1, 0));
  return {static_cast<std::int32_t>(mx), static_cast<std::int32_t>(my)};
}

CursorShapeCacheEntry* CursorChannel::lookupShape(CursorHandle cursor, std::uint64_t nowUs) {
  const auto byId = [this](std::int32_t id) -> CursorShapeCacheEntry* {
    for (auto& entry : cache_) {
      if (entry.id == id) return &entry;
    }
    return nullptr;
  };
  if (memo_.valid && memo_.cursor == cursor && nowUs >= memo_.time && nowUs - memo_.time < kWindowUs) {
    if (memo_.id == 0) return nullptr;
    CursorShapeCacheEntry* entry = byId(memo_.id);
    if (entry != nullptr) entry->lastUsed = nowUs;
    return entry;
  }
  memo_ = Memo{cursor, nowUs, true, 0};
  std::optional<cursor::Shape> shape = readShape_(cursor);
  if (!shape || !shape->isValid()) return nullptr;
  const std::uint64_t hash = shapeHash(*shape);
  for (auto& entry : cache_) {
    if (entry.hash == hash) {
      entry.cursor = cursor;
      entry.lastUsed = nowUs;
      memo_.id = entry.id;
      return &entry;
    }
  }
  const std::uint32_t id = shapeIds_();
  if (id < 1 || id > 2147483647u) return nullptr;
  while (cache_.size() >= kCacheEntries) {
    const auto oldest = std::min_element(cache_.begin(), cache_.end(),
                                         [](const auto& a, const auto& b) { return a.lastUsed < b.lastUsed; });
    cache_.erase(oldest);
  }
  cache_.push_back(CursorShapeCacheEntry{cursor, hash, static_cast<std::int32_t>(id), false, nowUs, std::move(*shape)});
  memo_.id = static_cast<std::int32_t>(id);
  return &cache_.back();
}

std::vector<std::vector<std::uint8_t>> CursorChannel::update(const cursor::Observation& observation,
                                                             const PointerInputRecord& input, std::uint64_t now) {
  std::vector<std::vector<std::uint8_t>> records;
  trim(shapeSends_, now);
  trim(allSends_, now);
  if (!observation.valid) {
    previousPosition_.reset();
    return records;
  }
  const bool visible = (observation.flags & 3u) == cursor::kShowing && observation.cursor != 0;
  const bool inside = containsPoint(observation.x, observation.y);

  CursorShapeCacheEntry* entry = nullptr;
  bool lookupFailed = false;
  if (visible && inside && !shapesDisabled) {
    entry = lookupShape(observation.cursor, now);
    lookupFailed = entry == nullptr;
  }
  const bool budget = enabled && shapeSends_.size() < kShapesPerSecond && allSends_.size() < kRecordsPerSecond;
  if (entry != nullptr && !entry->sent && budget && entry->id <= lastSentShapeId_) {
    // Identifiers only grow on the wire: a shape first sent after a newer one gets a new id.
    const std::uint32_t id = shapeIds_();
    if (id >= 1 && id <= 2147483647u && static_cast<std::int32_t>(id) > lastSentShapeId_) {
      if (memo_.id == entry->id) memo_.id = static_cast<std::int32_t>(id);
      entry->id = static_cast<std::int32_t>(id);
    } else {
      entry = nullptr;
      lookupFailed = true;
    }
  }
  composeFallback_ = shapesDisabled || (visible && inside && lookupFailed);
  if (visible && inside && lookupFailed) ++shapeFallbacks;

  if (entry != nullptr && !entry->sent && budget) {
    records.push_back(cursor::packCursorShape(entry->shape, entry->id));
    lastSentShapeId_ = entry->id;
    entry->sent = true;
    entry->shape.mask = {};
    entry->shape.color = {};
    shapeSends_.push_back(now);
    allSends_.push_back(now);
    ++shapesSent;
  }

  std::optional<State> state;
  if (shapesDisabled || !visible || !inside || lookupFailed) {
    state = State{false, 0};
  } else if (entry != nullptr && entry->sent) {
    state = State{true, static_cast<std::uint32_t>(entry->id)};
  }

  bool correction = false;
  const cursor::Position position{observation.x, observation.y};
  if (positionReports) {
    if (input.valid && (!lastInputSerial_ || *lastInputSerial_ != input.serial)) {
      pointer_ = cursor::Position{input.x, input.y};
      lastInputSerial_ = input.serial;
    }
    if (!pointer_) pointer_ = position;
    const bool still = previousPosition_ && previousPosition_->x == position.x && previousPosition_->y == position.y;
    const std::int64_t distance = std::max(std::llabs(static_cast<std::int64_t>(position.x) - pointer_->x),
                                           std::llabs(static_cast<std::int64_t>(position.y) - pointer_->y));
    const bool inputQuiet = !input.valid || input.timeUs > now || now - input.timeUs > 49999;
    const bool correctionQuiet = !lastCorrectionTime_ || *lastCorrectionTime_ > now || now - *lastCorrectionTime_ > 99999;
    correction = enabled && inside && still && distance > 2 && inputQuiet && correctionQuiet;
    previousPosition_ = position;
  } else {
    previousPosition_.reset();
  }

  const bool changed = state && (!lastState_ || *lastState_ != *state);
  // An unknown state (a shape still waiting for its budget) keeps the last one.
  const std::optional<State> send = state ? state : lastState_;
  if (!enabled || (!changed && !correction) || !send) return records;
  if (lastStateTime_ && now >= *lastStateTime_ && now - *lastStateTime_ < 25000) return records;
  if (allSends_.size() >= kRecordsPerSecond) return records;

  std::optional<cursor::Position> mapped;
  if (correction) mapped = mapPosition(position.x, position.y);
  records.push_back(cursor::packCursorState(send->visible, send->id, mapped));
  lastState_ = *send;
  lastStateTime_ = now;
  allSends_.push_back(now);
  ++statesSent;
  if (correction) {
    pointer_ = position;
    corrected_ = mapped;
    lastCorrectionTime_ = now;
    ++correctionsSent;
  }
  return records;
}

std::optional<std::vector<std::uint8_t>> CursorChannel::samplePosition(const std::optional<cursor::Position>& sample,
                                                                       std::uint64_t nowUs) {
  if (!enabled || !positionReports || !lastState_ || !sample || !containsPoint(sample->x, sample->y)) return std::nullopt;
  const cursor::Position mapped = mapPosition(sample->x, sample->y);
  if (reportedPosition_ && reportedPosition_->x == mapped.x && reportedPosition_->y == mapped.y) return std::nullopt;
  if (lastReportTime_ && nowUs >= *lastReportTime_ && nowUs - *lastReportTime_ < 4167) return std::nullopt;
  reportedPosition_ = mapped;
  lastReportTime_ = nowUs;
  lastRawPosition_ = sample;
  ++positionReports_;
  return cursor::packCursorState(lastState_->visible, lastState_->id, mapped);
}

}  // namespace host
