#include "input/game_mouse_strings.h"

#include <gtest/gtest.h>

namespace host {
namespace {

std::vector<std::uint8_t> utf16Descriptor(const std::u16string& text) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(2 + 2 * text.size()), 3};
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return out;
}

TEST(GameMouseStringDescriptor, IndexesZeroToThreeAndNothingElse) {
    EXPECT_EQ(gameMouseStringDescriptor(0), (std::vector<std::uint8_t>{0x04, 0x03, 0x09, 0x04}));
    EXPECT_EQ(gameMouseStringDescriptor(1), utf16Descriptor(u"Zorvane"));
    const auto product = gameMouseStringDescriptor(2);
    ASSERT_TRUE(product.has_value());
    ASSERT_EQ(product->size(), 38u);
    EXPECT_EQ((std::vector<std::uint8_t>(product->begin(), product->begin() + 4)),
              (std::vector<std::uint8_t>{0x26, 0x03, 0x5A, 0x00}));
    EXPECT_EQ(product->back(), 0x00);
    EXPECT_EQ((*product)[36], 0x65);
    EXPECT_EQ(gameMouseStringDescriptor(3), utf16Descriptor(u"ZORVANE-GAME-MOUSE"));
    for (int index : {4, 5, 0xEE, 255}) EXPECT_FALSE(gameMouseStringDescriptor(static_cast<std::uint8_t>(index)));
}

}  // namespace
}  // namespace host
