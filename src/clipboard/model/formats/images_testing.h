// Bitmaps for the image tests: device-independent bitmap blocks built field by field, with the
// straight BGRA pixels each one must give.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace host::clipboard::testing {

struct DibSpec {
    std::uint32_t headerSize = 40;
    std::int32_t width = 2;
    std::int32_t height = 2;
    std::uint16_t bits = 24;
    std::uint32_t compression = 0;
    std::uint32_t colorsUsed = 0;
    std::vector<std::uint32_t> masks;       // red, green, blue(, alpha)
    std::vector<std::uint8_t> table;        // 4 bytes an entry
    std::vector<std::uint8_t> pixels;       // stored rows, padded
};

std::vector<std::uint8_t> buildDibBlock(const DibSpec& spec);

struct DibCase {
    std::string name;
    DibSpec dib;
    std::vector<std::uint8_t> bgra;  // top row first
    bool alphaPng = false;           // encoded with an alpha channel
};

// 2 x 2 bitmaps of every supported depth and mask layout.
std::vector<DibCase> dibCases();

}  // namespace host::clipboard::testing
