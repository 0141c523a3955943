#include "media/capture/cursor/cursor_channel.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

namespace host {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Records = std::vector<Bytes>;

// A shape per handle: a 32 x 32 monochrome cursor whose first mask byte is the handle, so
// distinct handles have distinct pictures unless a test says otherwise.
struct ShapeSource {
  std::map<CursorHandle, cursor::Shape> shapes;
  int reads = 0;
  std::uint32_t nextId = 0;

  cursor::Shape& add(CursorHandle handle, std::uint8_t mark) {
    cursor::Shape s;
    s.kind = 2;
    s.width = s.height = 32;
    s.mask.assign(256, 0);
    s.mask[0] = mark;
    return shapes[handle] = s;
  }
  CursorChannel channel(std::vector<capture::PixelRect> rects = {{0, 0, 1920, 1080}}) {
    return CursorChannel(
        std::move(rects), true, [this] { return ++nextId; },
        [this](CursorHandle h) -> std::optional<cursor::Shape> {
          ++reads;
          const auto it = shapes.find(h);
          if (it == shapes.end()) return std::nullopt;
          return it->second;
        });
  }
};

cursor::Observation at(CursorHandle handle, std::int32_t x, std::int32_t y, std::uint32_t flags = cursor::kShowing) {
  return cursor::Observation{true, flags, handle, x, y};
}

int count(const Records& records, std::uint8_t type) {
  int n = 0;
  for (const Bytes& r : records) n += r[0] == type ? 1 : 0;
  return n;
}

std::uint32_t stateId(const Bytes& record) {
  return record[4] | record[5] << 8 | record[6] << 16 | static_cast<std::uint32_t>(record[7]) << 24;
}

TEST(CursorChannel, ConstructionRules) {
  ShapeSource source;
  const auto make = [&](std::vector<capture::PixelRect> rects) { return source.channel(std::move(rects)); };
  EXPECT_NO_THROW(make({{0, 0, 1, 1}, {1, 0, 2, 1}}));
  for (const auto& rects : std::vector<std::vector<capture::PixelRect>>{
           {}, {{0, 0, 0, 10}}, {{0, 0, 10, 10}, {0, 0, 10, 10}, {0, 0, 10, 10}}, {{0, 0, 1 << 29, 10}}, {{0, 10, 10, 5}}}) {
    try {
      make(rects);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Invalid cursor channel");
    }
  }
  EXPECT_THROW(CursorChannel({{0, 0, 8, 8}}, true, nullptr, [](CursorHandle) { return std::optional<cursor::Shape>{}; }),
               std::runtime_error);
}

TEST(CursorChannel, ContainsPointEdgesAndMapping) {
  ShapeSource source;
  CursorChannel channel = source.channel({{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}});
  struct Case {
    std::int32_t x, y;
    bool inside;
  };
  for (const Case& c : {Case{0, 0, true}, Case{3839, 1079, true}, Case{3840, 0, false}, Case{0, 1080, false},
                        Case{-1, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
    EXPECT_EQ(channel.containsPoint(c.x, c.y), c.inside);
  }
  channel.setOutputSize(1280, 720);
  EXPECT_EQ(channel.mapPosition(1919, 1079).x, 1279);
  EXPECT_EQ(channel.mapPosition(1919, 1079).y, 719);
  EXPECT_EQ(channel.mapPosition(960, 540).x, 640);
  EXPECT_EQ(channel.mapPosition(960, 540).y, 360);
  EXPECT_EQ(channel.mapPosition(5000, -4).x, 1279);  // clamped to the output
  EXPECT_EQ(channel.mapPosition(5000, -4).y, 0);
}

TEST(CursorChannel, ElevenShapesInOneSecondSendTen) {
  ShapeSource source;
  CursorChannel channel = source.channel();
  for (CursorHandle h = 1; h <= 11; ++h) source.add(h, static_cast<std::uint8_t>(h));
  int shapes = 0;
  std::uint32_t lastVisibleId = 0;
  const std::uint64_t t0 = 5000000;
  for (CursorHandle h = 1; h <= 11; ++h) {
    SCOPED_TRACE(h);
    const Records records = channel.update(at(h, 100, 100), {}, t0 + (h - 1) * 30000);
    shapes += count(records, 1);
    for (const Bytes& r : records) {
      if (r[0] == 2) lastVisibleId = stateId(r);
    }
    EXPECT_FALSE(channel.composeCursor());
  }
  EXPECT_EQ(shapes, 10);
  EXPECT_EQ(channel.shapesSent, 10u);
  // The eleventh waits: the client still sees the tenth shape.
  EXPECT_EQ(lastVisibleId, 10u);
  // One second after the first send the window has room again, and the waiting shape goes out
  // followed by its state.
  const Records later = channel.update(at(11, 100, 100), {}, t0 + 1000000);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0][0], 1);
  EXPECT_EQ(later[1][0], 2);
  EXPECT_EQ(stateId(later[1]), stateId(Bytes(later[0].begin(), later[0].begin() + 8)));
}

TEST(CursorChannel, StatesHiddenAndFallbacks) {
  ShapeSource source;
  CursorChannel channel = source.channel();
  source.add(1, 1);
  std::uint64_t now = 1000000;
  const auto next = [&](const cursor::Observation& o) {
    now += 30000;
    return channel.update(o, {}, now);
  };
  Records r = next(at(1, 10, 10));
  ASSERT_EQ(r.size(), 2u);  // shape, then visible state
  EXPECT_EQ(r[1][1], 1);
  // Suppressed by an application: hidden state, no shape, no composition.
  r = next(at(1, 10, 10, cursor::kShowing | cursor::kSuppressed));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], cursor::packCursorState(false, 0, std::nullopt));
  EXPECT_FALSE(channel.composeCursor());
  // Back to the known shape: a state only, the shape is not sent again.
  r = next(at(1, 10, 10));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][0], 2);
  // A cursor without a readable shape (too large, say) falls back to composition.
  r = next(at(2, 10, 10));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], cursor::packCursorState(false, 0, std::nullopt));
  EXPECT_TRUE(channel.composeCursor());
  EXPECT_EQ(channel.shapeFallbacks, 1u);
  // Outside the stream: hidden, no fallback.
  next(at(1, 10, 10));
  r = next(at(1, 5000, 10));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0][1], 0);
  EXPECT_FALSE(channel.composeCursor());
  // A state change closer than 25 ms to the last state record waits.
  now += 30000;
  EXPECT_EQ(channel.update(at(1, 10, 10), {}, now).size(), 1u);
  EXPECT_TRUE(channel.update(at(1, 5000, 10), {}, now + 24999).empty());
  EXPECT_EQ(channel.update(at(1, 5000, 10), {}, now + 25000).size(), 1u);
  // An invalid observation sends nothing.
  EXPECT_TRUE(channel.update(cursor::Observation{}, {}, now + 90000).empty());
}

TEST(CursorChannel, ShapeLookupCacheAndIdentifiers) {
  ShapeSource source;
  CursorChannel channel = source.channel();
  source.add(1, 7);
  source.add(2, 7);  // the same picture under another handle
  source.add(3, 8);
  CursorShapeCacheEntry* first = channel.lookupShape(1, 0);
  ASSERT_NE(first, nullptr);
  const std::int32_t id = first->id;
  EXPECT_EQ(channel.lookupShape(1, 999999), first);
  EXPECT_EQ(source.reads, 1);  // same handle within a second: no second read
  CursorShapeCacheEntry* same = channel.lookupShape(2, 1000);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->id, id);
  EXPECT_EQ(same->cursor, 2u);
  EXPECT_NE(channel.lookupShape(3, 2000)->id, id);
  // The 33rd distinct shape evicts the least recently used one (handle 1's picture, last used
  // at 1000 through handle 2, is older than handle 3's).
  for (CursorHandle h = 10; h < 10 + 31; ++h) {
    source.add(h, static_cast<std::uint8_t>(h));
    ASSERT_NE(channel.lookupShape(h, 10000 + h), nullptr);
  }
  source.reads = 0;
  CursorShapeCacheEntry* again = channel.lookupShape(2, 2000000);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->id, id);  // read and numbered anew
  EXPECT_EQ(source.reads, 1);

  // An exhausted identifier source: no entry, and the memo keeps the answer for a second.
  ShapeSource exhausted;
  exhausted.nextId = 2147483647u;
  CursorChannel dry = exhausted.channel();
  exhausted.add(1, 1);
  EXPECT_EQ(dry.lookupShape(1, 0), nullptr);
  EXPECT_EQ(dry.lookupShape(1, 10), nullptr);
  EXPECT_EQ(exhausted.reads, 1);
}

TEST(CursorChannel, ShapeIdsOnlyGrowOnTheWire) {
  ShapeSource source;
  CursorChannel channel = source.channel();
  source.add(1, 1);
  source.add(2, 2);
  // Shape 1 is numbered while out of the stream (not sent), shape 2 then goes out first.
  channel.lookupShape(1, 0);
  Records r = channel.update(at(2, 10, 10), {}, 2000000);
  ASSERT_EQ(r.size(), 2u);
  const std::uint32_t secondId = stateId(r[1]);
  EXPECT_EQ(secondId, 2u);
  r = channel.update(at(1, 10, 10), {}, 2100000);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_GT(stateId(r[1]), secondId);
  // Within the second the handle's memo leads to the renumbered entry: nothing new to send, no
  // fallback to composition.
  EXPECT_TRUE(channel.update(at(1, 10, 10), {}, 2150000).empty());
  EXPECT_FALSE(channel.composeCursor());
  EXPECT_EQ(channel.update(at(2, 10, 10), {}, 2200000).size(), 1u);
}

TEST(CursorChannel, PositionCorrectionAfterAProgramMovesTheCursor) {
  ShapeSource source;
  CursorChannel channel = source.channel();
  source.add(1, 1);
  std::uint64_t now = 3000000;
  PointerInputRecord input{true, 100, 100, now, 1};
  EXPECT_EQ(channel.update(at(1, 100, 100), input, now).size(), 2u);
  now += 30000;
  EXPECT_TRUE(channel.update(at(1, 100, 100), input, now).empty());
  // A program moves the cursor 10 pixels; the first frame there only notes the position.
  now += 30000;
  EXPECT_TRUE(channel.update(at(1, 110, 100), input, now).empty());
  // Still there, no input for more than 50 ms: one corrected state.
  now += 30000;
  Records r = channel.update(at(1, 110, 100), input, now);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], cursor::packCursorState(true, 1, cursor::Position{110, 100}));
  EXPECT_EQ(channel.correctionsSent, 1u);
  now += 200000;
  EXPECT_TRUE(channel.update(at(1, 110, 100), input, now).empty());

  // After the remote input moved the pointer there, nothing is corrected.
  input = PointerInputRecord{true, 300, 300, now, 2};
  now += 10000;
  EXPECT_TRUE(channel.update(at(1, 300, 300), input, now).empty());
  now += 100000;
  EXPECT_TRUE(channel.update(at(1, 300, 300), input, now).empty());
}

}  // namespace
}  // namespace host
