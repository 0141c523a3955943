#include "media/capture/cursor/cursor_records.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "media/capture/cursor/cursor_placement.h"
#include "media/capture/cursor/cursor_shape.h"

namespace host {
namespace {

using Bytes = std::vector<std::uint8_t>;

cursor::Shape monoShape(std::uint16_t w, std::uint16_t h) {
  cursor::Shape s;
  s.kind = 2;
  s.width = w;
  s.height = h;
  s.mask.assign(2u * h * cursor::maskStride(w), 0);
  return s;
}

TEST(CursorShape, Validity) {
  struct Case {
    const char* name;
    cursor::Shape shape;
    bool valid;
  };
  cursor::Shape colour32;
  colour32.kind = 1;
  colour32.width = colour32.height = 32;
  colour32.mask.assign(32 * 4, 0);
  colour32.color.assign(32 * 32 * 4, 0);
  cursor::Shape big = monoShape(256, 256);
  cursor::Shape tooWide = monoShape(257, 1);
  cursor::Shape hotOutside = monoShape(8, 8);
  hotOutside.hotspotX = 8;
  cursor::Shape padded = colour32;
  padded.width = 3;
  padded.color.assign(3 * 32 * 4, 0);
  cursor::Shape paddingBit = padded;
  paddingBit.mask[0] = 0x10;  // the fourth pixel of a 3-pixel row
  cursor::Shape paddingByte = padded;
  paddingByte.mask[1] = 1;
  cursor::Shape monoWithColour = monoShape(32, 32);
  monoWithColour.color.assign(16, 0);
  cursor::Shape kind3 = colour32;
  kind3.kind = 3;
  const Case cases[] = {
      {"32 x 32 colour", colour32, true},
      {"256 x 256 mono", big, true},
      {"257 x 1", tooWide, false},
      {"hot spot at the width", hotOutside, false},
      {"3 wide, clean padding", padded, true},
      {"3 wide, a padding bit set", paddingBit, false},
      {"3 wide, a padding byte set", paddingByte, false},
      {"mono with colour bytes", monoWithColour, false},
      {"kind 3", kind3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.shape.isValid(), c.valid);
  }
  EXPECT_EQ(monoShape(32, 32).mask.size(), 256u);
}

TEST(CursorRecords, ShapeAndStateBytes) {
  cursor::Shape shape = monoShape(32, 32);
  shape.hotspotX = 3;
  shape.hotspotY = 258;
  shape.height = 300;  // not valid
  EXPECT_THROW(cursor::packCursorShape(shape, 1), std::runtime_error);
  shape = monoShape(32, 32);
  shape.hotspotX = 3;
  shape.hotspotY = 31;
  shape.mask[0] = 0xAB;
  const Bytes record = cursor::packCursorShape(shape, 0x01020304);
  ASSERT_EQ(record.size(), 16u + 256u);
  EXPECT_EQ(Bytes(record.begin(), record.begin() + 17),
            (Bytes{1, 2, 0, 0, 4, 3, 2, 1, 32, 0, 32, 0, 3, 0, 31, 0, 0xAB}));
  EXPECT_THROW(cursor::packCursorShape(shape, 0), std::runtime_error);

  EXPECT_EQ(cursor::packCursorState(false, 0, std::nullopt), (Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(cursor::packCursorState(true, 7, cursor::Position{16383, 1}),
            (Bytes{2, 3, 0, 0, 7, 0, 0, 0, 0xFF, 0x3F, 0, 0, 1, 0, 0, 0}));
  struct Refused {
    bool visible;
    std::uint32_t id;
    std::optional<cursor::Position> position;
    const char* text;
  };
  const Refused refused[] = {
      {false, 5, std::nullopt, "Invalid cursor state record"},
      {true, 0, std::nullopt, "Invalid cursor state record"},
      {true, 2147483648u, std::nullopt, "Invalid cursor state record"},
      {true, 1, cursor::Position{16384, 0}, "Invalid cursor position"},
      {true, 1, cursor::Position{-1, 0}, "Invalid cursor position"},
  };
  for (const Refused& r : refused) {
    try {
      cursor::packCursorState(r.visible, r.id, r.position);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), r.text);
    }
  }
}

TEST(CursorPlacement, EvenRectanglesClippedAtTheEdges) {
  struct Case {
    const char* name;
    std::int32_t x, y, w, h, fw, fh;
    std::optional<capture::PixelRect> rect;
  };
  const Case cases[] = {
      {"inside", 10, 11, 32, 32, 100, 100, capture::PixelRect{10, 10, 42, 44}},
      {"left edge", -5, 0, 32, 32, 100, 100, capture::PixelRect{0, 0, 28, 32}},
      {"bottom right", 90, 91, 32, 32, 100, 100, capture::PixelRect{90, 90, 100, 100}},
      {"outside", 100, 0, 32, 32, 100, 100, std::nullopt},
      {"left of the frame", -32, 0, 32, 32, 100, 100, std::nullopt},
      {"odd frame", 0, 0, 32, 32, 101, 100, std::nullopt},
      {"no size", 0, 0, 0, 32, 100, 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clipCursorRect(c.x, c.y, c.w, c.h, c.fw, c.fh), c.rect);
  }
  // Placement into a 1280 x 720 output of a 1920 x 1080 area at (100, 50): a cursor at (1060,
  // 590) with hot spot (2, 3) lands at 1280 x 958 / 1920 = 638 and (537 x 720) / 1080 = 358,
  // drawn 21 x 21 from the 32-pixel system size.
  const CursorDraw draw = placeCursor(9, 1060, 590, 2, 3, 1280, 720, capture::PixelRect{100, 50, 2020, 1130}, 32, 32);
  EXPECT_EQ(draw, (CursorDraw{9, 638, 358, 21, 21, true}));
  // Left of the area: the division truncates toward zero (-5 x 2 / 3 = -3), and it still
  // touches the frame.
  const CursorDraw left = placeCursor(9, -5, 0, 0, 0, 2, 2, capture::PixelRect{0, 0, 3, 3}, 32, 32);
  EXPECT_EQ(left.x, -3);
  EXPECT_TRUE(left.valid);
  EXPECT_FALSE(placeCursor(9, 5000, 0, 0, 0, 1280, 720, capture::PixelRect{0, 0, 1920, 1080}, 32, 32).valid);
}

// An icon as the system would hand it over, with rows on demand.
class FakeIcon : public IconPicture {
 public:
  Bytes maskRows, colorRows;
  int reads = 0;
  std::optional<Bytes> readRows(bool colorBitmap, std::int32_t width, std::int32_t rows) override {
    ++reads;
    const Bytes& all = colorBitmap ? colorRows : maskRows;
    const std::size_t need = static_cast<std::size_t>(rows) *
                             (colorBitmap ? static_cast<std::size_t>(width) * 4 : cursor::maskStride(static_cast<std::uint32_t>(width)));
    if (all.size() < need) return std::nullopt;
    return Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(need));
  }
};

TEST(CursorShapeFromIcon, MonoColourAndUnreadable) {
  struct Case {
    const char* name;
    BitmapFacts mask;
    bool hasColor;
    std::optional<BitmapFacts> color;
    std::uint32_t hotX, hotY;
    std::uint8_t kind;  // 0: no shape
    std::size_t maskBytes, colorBytes;
  };
  const Case cases[] = {
      {"monochrome 32 x 32", {32, 64, 1, 1}, false, std::nullopt, 5, 31, 2, 256, 0},
      {"colour 48 x 48", {48, 48, 1, 1}, true, BitmapFacts{48, 48, 1, 32}, 0, 0, 1, 48 * 8, 9216},
      {"257 wide", {257, 2, 1, 1}, false, std::nullopt, 0, 0, 0, 0, 0},
      {"odd monochrome mask", {32, 63, 1, 1}, false, std::nullopt, 0, 0, 0, 0, 0},
      {"colour of another size", {32, 32, 1, 1}, true, BitmapFacts{32, 16, 1, 32}, 0, 0, 0, 0, 0},
      {"unreadable colour", {32, 32, 1, 1}, true, std::nullopt, 0, 0, 0, 0, 0},
      {"mask of 2 planes", {32, 64, 2, 1}, false, std::nullopt, 0, 0, 0, 0, 0},
      {"hot spot in the XOR half", {32, 64, 1, 1}, false, std::nullopt, 0, 32, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIcon icon;
    icon.mask = c.mask;
    icon.hasColor = c.hasColor;
    icon.color = c.color;
    icon.hotspotX = c.hotX;
    icon.hotspotY = c.hotY;
    icon.maskRows.assign(128 * 1024, 0xFF);  // every bit set: padding must come out cleared
    icon.colorRows.assign(128 * 1024, 0x40);
    const auto shape = shapeFromIcon(icon);
    ASSERT_EQ(shape.has_value(), c.kind != 0);
    if (!shape) continue;
    EXPECT_EQ(shape->kind, c.kind);
    EXPECT_EQ(shape->mask.size(), c.maskBytes);
    EXPECT_EQ(shape->color.size(), c.colorBytes);
    EXPECT_TRUE(shape->isValid());
    if (c.kind == 1) {
      // 48 pixels use 6 bytes of each 8-byte row.
      EXPECT_EQ(Bytes(shape->mask.begin(), shape->mask.begin() + 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0}));
    }
  }
  FakeIcon shortRead;
  shortRead.mask = BitmapFacts{32, 64, 1, 1};
  shortRead.maskRows.assign(100, 0);
  EXPECT_FALSE(shapeFromIcon(shortRead).has_value());
}

TEST(CursorMaskPadding, Width33ClearsTheFifthByteTailAndThePadding) {
  Bytes rows(2 * 8, 0xFF);
  cursor::clearMaskPadding(rows, 33);
  EXPECT_EQ(rows, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0, 0, 0}));
}

}  // namespace
}  // namespace host
