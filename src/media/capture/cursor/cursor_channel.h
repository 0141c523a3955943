// The stream's cursor channel: once per captured frame it decides which cursor records (shapes
// and states, with occasional position corrections) go to the client, within rate limits, and
// whether the cursor must be painted into the video instead because its shape cannot be sent.
// Used by one thread at a time (the stream loop under its mutex, or the track thread).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "media/capture/cursor/cursor_records.h"
#include "media/frame/pixel_rect.h"

namespace host {

// The last pointer input the remote input injected: its position, time (microseconds) and a
// serial number that grows with each injected pointer event.
struct PointerInputRecord {
  bool valid = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint64_t timeUs = 0;
  std::uint64_t serial = 0;
};

// One known cursor picture and the identifier it travels under.
struct CursorShapeCacheEntry {
  CursorHandle cursor = 0;
  std::uint64_t hash = 0;
  std::int32_t id = 0;
  bool sent = false;
  std::uint64_t lastUsed = 0;
  cursor::Shape shape;  // pixels dropped once sent; the hash stays
};

class CursorChannel {
 public:
  using ShapeIds = std::function<std::uint32_t()>;
  using ShapeReader = std::function<std::optional<cursor::Shape>(CursorHandle)>;

  // rectangles: one per stream or track, virtual-screen pixels, the first being the one cursor
  // positions are reported against. Throws std::runtime_error "Invalid cursor channel" for none
  // or more than two, a missing function, or a rectangle that is empty, at least 2^29 wide, or
  // larger than 2^61 - 1 pixels.
  CursorChannel(std::vector<capture::PixelRect> rectangles, bool singleStream, ShapeIds shapeIds,
                ShapeReader readShape);

  // The records to send for this frame, in order. Throws what packing a record throws.
  std::vector<std::vector<std::uint8_t>> update(const cursor::Observation& observation,
                                                const PointerInputRecord& input, std::uint64_t nowUs);

  // Whether the capture must draw the cursor into the picture: the client asked for it, shapes
  // are off, or the visible cursor's shape could not be sent.
  bool composeCursor() const { return composeRequested || composeFallback_; }

  // Whether some rectangle holds the point (left and top inclusive, right and bottom exclusive).
  bool containsPoint(std::int32_t x, std::int32_t y) const;

  // A desktop position in the first rectangle's output pixels: scaled when the output size
  // differs from the rectangle's, clamped to the output.
  cursor::Position mapPosition(std::int32_t x, std::int32_t y) const;

  // The shape cache entry of a cursor (cached for the same handle within one second); null when
  // there is no valid shape or no identifier is left.
  CursorShapeCacheEntry* lookupShape(CursorHandle cursor, std::uint64_t nowUs);

  // One echo sample (a desktop position, or none): the state record that reports the mapped
  // position, when the channel is on with position reports, a state was sent, the position lies
  // in a rectangle, it differs from the last reported one and more than 4166 us have passed
  // since the last report (a clock that went backwards allows it). Caller holds the channel's lock.
  std::optional<std::vector<std::uint8_t>> samplePosition(const std::optional<cursor::Position>& sample,
                                                          std::uint64_t nowUs);
  // The next sample reports even an unchanged position (a new echo generation).
  void forgetReportedPosition() { reportedPosition_.reset(); }
  std::uint64_t positionReportCount() const { return positionReports_; }
  // The reports since the last call; the count starts again from 0.
  std::uint64_t takePositionReports() { return std::exchange(positionReports_, 0); }

  const std::vector<capture::PixelRect>& rectangles() const { return rectangles_; }
  void setRectangle(std::size_t index, const capture::PixelRect& rect);
  // The output size of the first rectangle (defaults to its own size).
  void setOutputSize(std::int32_t width, std::int32_t height);

  bool singleStream = true;
  bool enabled = true;
  bool positionReports = true;
  bool shapesDisabled = false;
  bool composeRequested = false;
  bool videoStarted = false;

  std::uint64_t statesSent = 0;
  std::uint64_t correctionsSent = 0;
  std::uint64_t shapeFallbacks = 0;
  std::uint64_t shapesSent = 0;

  static constexpr std::size_t kCacheEntries = 32;
  static constexpr std::size_t kShapesPerSecond = 10;
  static constexpr std::size_t kRecordsPerSecond = 50;

 private:
  struct State {
    bool visible = false;
    std::uint32_t id = 0;
    friend bool operator==(const State&, const State&) = default;
  };
  struct Memo {
    CursorHandle cursor = 0;
    std::uint64_t time = 0;
    bool valid = false;
    std::int32_t id = 0;
  };

  std::vector<capture::PixelRect> rectangles_;
  ShapeIds shapeIds_;
  ShapeReader readShape_;
  std::int32_t outputWidth_ = 0;
  std::int32_t outputHeight_ = 0;
  std::vector<CursorShapeCacheEntry> cache_;
  Memo memo_;
  std::int32_t lastSentShapeId_ = 0;
  std::optional<State> lastState_;
  std::optional<std::uint64_t> lastStateTime_;
  std::optional<std::uint64_t> lastCorrectionTime_;
  std::optional<cursor::Position> pointer_;
  std::optional<cursor::Position> previousPosition_;
  std::optional<cursor::Position> corrected_;
  std::optional<std::uint64_t> lastInputSerial_;
  std::deque<std::uint64_t> shapeSends_;
  std::deque<std::uint64_t> allSends_;
  bool composeFallback_ = false;
  std::optional<cursor::Position> reportedPosition_;
  std::optional<std::uint64_t> lastReportTime_;
  std::optional<cursor::Position> lastRawPosition_;
  std::uint64_t positionReports_ = 0;
};

}  // namespace host
