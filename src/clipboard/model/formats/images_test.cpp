/*
 * Checks the image conversions with small hand-made inputs: PNG header bytes from a helper here,
 * and bitmap blocks put together from field specs by the test support code. Faults are compared by
 * the text of the exception, so a test tells an invalid image from one that is too large. Good
 * bitmaps go to PNG and back, and the pixels are compared as top-down BGRA. The clipboard blocks
 * are checked by byte offset, and the V5 block is then read back as a bitmap.
 */
#include "clipboard/model/formats/images.h"

#include <gtest/gtest.h>

#include <string>

#include "clipboard/model/formats/images_testing.h"

namespace host::clipboard {
namespace {

using testing::buildDibBlock;
using testing::DibSpec;

// Signature, IHDR length and type, then both sides high byte first, make 24 bytes; zeros fill the
// rest up to `total`. There is no image data, so this serves header checks only. A `total` below
// 24 would cut into the size.
std::vector<std::uint8_t> pngHeader(std::uint32_t width, std::uint32_t height, std::size_t total = 64) {
    std::vector<std::uint8_t> png = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    for (std::uint32_t v : {width, height})
        for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<std::uint8_t>(v >> s));
    png.resize(total, 0);
    return png;
}

// Gives the message of a std::runtime_error, or an empty string when nothing is thrown, so a
// missing failure shows up as a mismatch. Other exception types pass through and fail the test.
std::string failure(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(ClipboardImages, PngSizeFromTheHeader) {
    std::uint32_t w = 0, h = 0;
    // 65535 x 976 is 63962160 pixels, just within 64000000; one more row makes 64027695 and must
    // throw.
    EXPECT_TRUE(pngSize(pngHeader(65535, 976), w, h));
    EXPECT_EQ(w, 65535u);
    EXPECT_EQ(h, 976u);
    EXPECT_EQ(failure([&] { pngSize(pngHeader(65535, 977), w, h); }), "clipboard_image_too_large");
    // A side over the limit gives false, not an exception, although 65536 x 1 is few pixels. The
    // last check of this test shows pngToBgra turning that false into "clipboard_image_invalid".
    EXPECT_FALSE(pngSize(pngHeader(65536, 1), w, h));
    EXPECT_FALSE(pngSize(pngHeader(0, 5), w, h));
    EXPECT_FALSE(pngSize(pngHeader(5, 5, 32), w, h)) << "32 bytes are too few";
    std::vector<std::uint8_t> notIhdr = pngHeader(5, 5);
    notIhdr[12] = 'X';
    EXPECT_FALSE(pngSize(notIhdr, w, h));
    EXPECT_EQ(failure([&] { pngToBgra(pngHeader(65536, 1), 65536, 1); }), "clipboard_image_invalid");
}

TEST(ClipboardImages, BitmapHeaderFaults) {
    struct Case {
        const char* name;
        DibSpec dib;
        std::size_t cut = 0;  // bytes removed from the end
        std::string reason;
    };
    // Two stored rows of two 24-bit pixels: 6 bytes each, padded to 8. The block is exactly full,
    // so cutting a single byte makes the pixel area too short.
    const std::vector<std::uint8_t> row24 = {1, 2, 3, 4, 5, 6, 0, 0, 1, 2, 3, 4, 5, 6, 0, 0};
    // Each block should have one fault, or the wrong check could give the expected reason. The 300
    // colours come with all 1200 table bytes, so only the count is at fault. The two oversized
    // bitmaps carry no pixels: the size must be judged before the pixel area, or they would be
    // reported as invalid. 8001 x 8000 is 64008000 pixels.
    const Case cases[] = {
        {"pixel area one byte short", DibSpec{40, 2, 2, 24, 0, 0, {}, {}, row24}, 1, "clipboard_image_invalid"},
        {"300 colours for 8 bits", DibSpec{40, 1, 1, 8, 0, 300, {}, std::vector<std::uint8_t>(1200), {0, 0, 0, 0}}, 0,
         "clipboard_image_invalid"},
        {"colour table does not fit", DibSpec{40, 1, 1, 8, 0, 0, {}, std::vector<std::uint8_t>(100), {}}, 0,
         "clipboard_image_invalid"},
        {"header size 52", DibSpec{52, 2, 2, 24, 0, 0, {}, {}, row24}, 0, "clipboard_image_invalid"},
        {"zero height", DibSpec{40, 2, 0, 24, 0, 0, {}, {}, row24}, 0, "clipboard_image_invalid"},
        {"negative width", DibSpec{40, -2, 2, 24, 0, 0, {}, {}, row24}, 0, "clipboard_image_invalid"},
        {"2 bits", DibSpec{40, 2, 2, 2, 0, 0, {}, std::vector<std::uint8_t>(16), row24}, 0, "clipboard_image_invalid"},
        {"bitfields on 24 bits", DibSpec{40, 2, 2, 24, 3, 0, {1, 2, 4}, {}, row24}, 0, "clipboard_image_invalid"},
        {"compression 1", DibSpec{40, 2, 2, 8, 1, 0, {}, std::vector<std::uint8_t>(1024), row24}, 0,
         "clipboard_image_invalid"},
        {"zero red mask", DibSpec{40, 2, 2, 32, 3, 0, {0, 0xFF00, 0xFF}, {}, std::vector<std::uint8_t>(16)}, 0,
         "clipboard_image_invalid"},
        {"masks cut off", DibSpec{40, 1, 1, 32, 3, 0, {}, {}, {}}, 0, "clipboard_image_invalid"},
        {"width over 65535", DibSpec{40, 65536, 1, 24, 0, 0, {}, {}, {}}, 0, "clipboard_image_too_large"},
        {"8001 x 8000", DibSpec{40, 8001, 8000, 24, 0, 0, {}, {}, {}}, 0, "clipboard_image_too_large"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> block = buildDibBlock(c.dib);
        block.resize(block.size() - c.cut);
        EXPECT_EQ(failure([&] { dibToPng(block.data(), block.size()); }), c.reason);
    }
    EXPECT_EQ(failure([] { dibToPng(nullptr, 0); }), "clipboard_image_invalid");
    // One byte less than the smallest header, 40 bytes.
    const std::vector<std::uint8_t> tiny(39, 0);
    EXPECT_EQ(failure([&] { dibToPng(tiny.data(), tiny.size()); }), "clipboard_image_invalid");
}

TEST(ClipboardImages, EveryDepthRoundTripsThroughPng) {
    for (const testing::DibCase& c : testing::dibCases()) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> block = buildDibBlock(c.dib);
        PngImage image;
        ASSERT_NO_THROW(image = dibToPng(block.data(), block.size()));
        EXPECT_EQ(image.width, 2u);
        EXPECT_EQ(image.height, 2u);
        // Stops here on a short result, because byte 25 is read next.
        ASSERT_GT(image.png.size(), 25u);
        // IHDR colour type: 2 for RGB, 6 for RGBA.
        EXPECT_EQ(image.png[25], c.alphaPng ? 6 : 2);
        std::uint32_t w = 0, h = 0;
        EXPECT_TRUE(pngSize(image.png, w, h));
        EXPECT_EQ(pngToBgra(image.png, 2, 2), c.bgra);
        // The PNG itself is good; only the expected width differs from its header.
        EXPECT_EQ(failure([&] { pngToBgra(image.png, 3, 2); }), "clipboard_image_invalid");
    }
}

TEST(ClipboardImages, TopDownAndBottomUpGiveTheSamePng) {
    const auto cases = testing::dibCases();
    // The cases are picked by position, so a case added before them in dibCases shifts both. The
    // name check catches that before the comparison can pass or fail on the wrong pair.
    const auto& up = cases[5];
    const auto& down = cases[6];
    ASSERT_EQ(down.name, "24 bits top-down");
    const auto a = buildDibBlock(up.dib);
    const auto b = buildDibBlock(down.dib);
    EXPECT_EQ(dibToPng(a.data(), a.size()).png, dibToPng(b.data(), b.size()).png);
}

// Alpha 0 over white gives white whatever the colour, and alpha 255 keeps black. One 24-bit pixel
// takes 3 bytes plus 1 of padding, hence 40 + 4 = 44 bytes.
TEST(ClipboardImages, ClipboardBlocks) {
    const std::vector<std::uint8_t> transparentBlack = {0, 0, 0, 0};
    std::vector<std::uint8_t> dib = buildDib(transparentBlack, 1, 1);
    ASSERT_EQ(dib.size(), 44u);
    EXPECT_EQ(std::vector<std::uint8_t>(dib.begin() + 40, dib.end()), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0}));
    dib = buildDib(std::vector<std::uint8_t>{0, 0, 0, 255}, 1, 1);
    EXPECT_EQ(std::vector<std::uint8_t>(dib.begin() + 40, dib.end()), (std::vector<std::uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(dib[14], 24);
    EXPECT_EQ(dib[20], 4) << "image size: one padded row";

    // Two rows: the top row is the last in the block.
    const std::vector<std::uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<std::uint8_t> v5 = buildDibV5(pixels, 1, 2);
    ASSERT_EQ(v5.size(), 124u + 8u);
    EXPECT_EQ(v5[0], 124);
    EXPECT_EQ(v5[8], 2) << "positive height";
    EXPECT_EQ(v5[16], 3) << "BI_BITFIELDS";
    // The mask is stored low byte first at offset 52, so its 0xFF is the last of the four bytes.
    EXPECT_EQ(v5[55], 0xFF) << "alpha mask 0xFF000000";
    EXPECT_EQ(v5[56], 'B');
    EXPECT_EQ(v5[108], 4) << "LCS_GM_IMAGES";
    EXPECT_EQ(std::vector<std::uint8_t>(v5.begin() + 124, v5.end()), (std::vector<std::uint8_t>{5, 6, 7, 8, 1, 2, 3, 4}));
    // A CF_DIBV5 block is itself a bitmap the reader accepts.
    const PngImage again = dibToPng(v5.data(), v5.size());
    // The alphas 4 and 8 must survive along with the exact colours, which shows that the pixels
    // stay straight rather than premultiplied on the way.
    EXPECT_EQ(pngToBgra(again.png, 1, 2), pixels);
}

}  // namespace
}  // namespace host::clipboard
