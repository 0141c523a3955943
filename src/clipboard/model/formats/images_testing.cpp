/*
 * Builds bitmap blocks in memory from field specs and supplies a table of 2 x 2 examples with the
 * pixels expected from each. A block is laid out as header, masks, colour table and stored rows,
 * and nothing is checked for consistency, so a spec can describe a broken bitmap as easily as a
 * good one. The expected pixels are written out by hand, not computed, which keeps them
 * independent of the conversion under test.
 */
#include "clipboard/model/formats/images_testing.h"

namespace host::clipboard::testing {
namespace {

// Writes low byte first over bytes that must already exist; it does not grow the vector.
void put32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::vector<std::uint8_t> bgra(std::initializer_list<std::uint8_t> bytes) { return bytes; }

}  // namespace

// Fields not set here, such as the image size at offset 20, stay zero. The header must reach past
// the colour count at offset 32. A negative height keeps its bit pattern: -2 is stored as
// 0xFFFFFFFE.
std::vector<std::uint8_t> buildDibBlock(const DibSpec& s) {
    std::vector<std::uint8_t> block(s.headerSize, 0);
    put32(block, 0, s.headerSize);
    put32(block, 4, static_cast<std::uint32_t>(s.width));
    put32(block, 8, static_cast<std::uint32_t>(s.height));
    block[12] = 1;
    block[14] = static_cast<std::uint8_t>(s.bits);
    put32(block, 16, s.compression);
    put32(block, 32, s.colorsUsed);
    // With a 40-byte header the masks follow it and push the table and pixels back. Larger headers
    // hold them inside, from offset 40, and must have room for every mask given.
    if (s.headerSize == 40) {
        for (std::uint32_t m : s.masks) {
            block.resize(block.size() + 4);
            put32(block, block.size() - 4, m);
        }
    } else {
        for (std::size_t i = 0; i < s.masks.size(); ++i) put32(block, 40 + 4 * i, s.masks[i]);
    }
    block.insert(block.end(), s.table.begin(), s.table.end());
    block.insert(block.end(), s.pixels.begin(), s.pixels.end());
    return block;
}

// The order matters: a test takes the two 24-bit cases by index, so new cases belong at the end.
std::vector<DibCase> dibCases() {
    std::vector<DibCase> cases;
    // Entries are blue, green, red and an unused byte. In the 1-bit case the highest bit is the
    // left pixel: 0x40 gives indexes 0, 1 and 0x80 gives 1, 0.
    const std::vector<std::uint8_t> twoColours = {10, 20, 30, 0, 200, 100, 50, 0};

    // Stored rows are bottom-up unless the height is negative; each row padded to 4 bytes.
    cases.push_back({"1 bit", DibSpec{40, 2, 2, 1, 0, 2, {}, twoColours, {0x40, 0, 0, 0, 0x80, 0, 0, 0}},
                     bgra({200, 100, 50, 255, 10, 20, 30, 255, 10, 20, 30, 255, 200, 100, 50, 255})});
    // The high half of a byte is the left pixel. The top row, 0x15, has indexes 1 and 5; with two
    // colours in the table, 5 becomes opaque black.
    cases.push_back({"4 bits, index past the table is black",
                     DibSpec{40, 2, 2, 4, 0, 2, {}, twoColours, {0x01, 0, 0, 0, 0x15, 0, 0, 0}},
                     bgra({200, 100, 50, 255, 0, 0, 0, 255, 10, 20, 30, 255, 200, 100, 50, 255})});
    std::vector<std::uint8_t> table256;
    // Each entry differs in all three channels, so a wrong index or swapped channel shows: entry
    // 250 is 250, 5, 125.
    for (int i = 0; i < 256; ++i) {
        table256.push_back(static_cast<std::uint8_t>(i));
        table256.push_back(static_cast<std::uint8_t>(255 - i));
        table256.push_back(static_cast<std::uint8_t>(i / 2));
        table256.push_back(0);
    }
    // A colour count of 0 means all 256 entries.
    cases.push_back({"8 bits, full table", DibSpec{40, 2, 2, 8, 0, 0, {}, table256, {0, 255, 0, 0, 3, 250, 0, 0}},
                     bgra({3, 252, 1, 255, 250, 5, 125, 255, 0, 255, 0, 255, 255, 0, 127, 255})});
    cases.push_back({"16 bits 5-5-5", DibSpec{40, 2, 2, 16, 0, 0, {}, {}, {0xE0, 0x03, 0x00, 0x7C, 0xFF, 0x7F, 0x1F, 0x00}},
                     bgra({255, 255, 255, 255, 255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255})});
    // The last pixel, 0x8410, tests scaling between the extremes: red and blue are 16 of 31,
    // giving 132, while green is 32 of 63, giving 130.
    cases.push_back({"16 bits 5-6-5 bitfields",
                     DibSpec{40, 2, 2, 16, 3, 0, {0xF800, 0x07E0, 0x001F}, {}, {0x00, 0xF8, 0xE0, 0x07, 0x1F, 0x00, 0x10, 0x84}},
                     bgra({255, 0, 0, 255, 132, 130, 132, 255, 0, 0, 255, 255, 0, 255, 0, 255})});
    cases.push_back({"24 bits", DibSpec{40, 2, 2, 24, 0, 0, {}, {}, {7, 8, 9, 10, 11, 12, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0}},
                     bgra({1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255})});
    cases.push_back({"24 bits top-down", DibSpec{40, 2, -2, 24, 0, 0, {}, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}},
                     bgra({1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255})});
    cases.push_back({"32 bits without masks ignores the fourth byte",
                     DibSpec{40, 2, 2, 32, 0, 0, {}, {}, {7, 8, 9, 0, 10, 11, 12, 0, 1, 2, 3, 0, 4, 5, 6, 0}},
                     bgra({1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255})});
    // Masks apply to the pixel read as a little-endian number, so the bytes in memory run blue,
    // green, red, alpha.
    const std::vector<std::uint32_t> argb = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    cases.push_back({"32 bits V5 bitfields, all opaque",
                     DibSpec{124, 2, 2, 32, 3, 0, argb, {}, {7, 8, 9, 255, 10, 11, 12, 255, 1, 2, 3, 255, 4, 5, 6, 255}},
                     bgra({1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255})});
    // A single alpha below 255 is enough to require a PNG with alpha.
    DibCase alpha{"32 bits V5 bitfields, one pixel 254",
                  DibSpec{124, 2, 2, 32, 3, 0, argb, {}, {7, 8, 9, 255, 10, 11, 12, 254, 1, 2, 3, 255, 4, 5, 6, 255}},
                  bgra({1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 254})};
    alpha.alphaPng = true;
    cases.push_back(alpha);
    // All four masks follow the 40-byte header, so pixels start at 56. The pixel with alpha 0 must
    // keep its colour 7, 8, 9.
    DibCase alphaFields{"32 bits alpha bitfields in a 40-byte header",
                        DibSpec{40, 2, 2, 32, 6, 0, argb, {}, {7, 8, 9, 0, 10, 11, 12, 128, 1, 2, 3, 255, 4, 5, 6, 255}},
                        bgra({1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 0, 10, 11, 12, 128})};
    alphaFields.alphaPng = true;
    cases.push_back(alphaFields);
    return cases;
}

}  // namespace host::clipboard::testing
