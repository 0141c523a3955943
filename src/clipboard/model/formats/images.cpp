/*
 * Converts between bitmap memory blocks and PNG. Towards PNG, readDib turns a checked header into
 * a Dib, its row method yields BGRA lines from the top down, and encodeDib hands them in bands to
 * a PNG writer. In the other direction checkPng compares the PNG header with the expected size
 * before the pixels are decoded into a plain buffer or a V5 bitmap, which dibV5ToDib flattens to
 * 24 bits. Malformed and oversized data raise two different error texts, and the size limits come
 * before the allocations that depend on them.
 */
#include "clipboard/model/formats/images.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstring>
#include <functional>
#include <stdexcept>

namespace host::clipboard {
namespace {

[[noreturn]] void invalid() { throw std::runtime_error("clipboard_image_invalid"); }
[[noreturn]] void tooLarge() { throw std::runtime_error("clipboard_image_too_large"); }

// Built byte by byte, so the pointer needs no alignment and the result does not depend on the
// machine's byte order.
std::uint32_t u32le(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}
std::uint16_t u16le(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t u32be(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// The header check; 0 when it fails.
bool pngHeader(std::span<const std::uint8_t> png, std::uint32_t& width, std::uint32_t& height) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    // The signature takes 8 bytes and the IHDR chunk 25 (length 4, type 4, data 13, checksum 4),
    // so a PNG needs at least 33. The reads below rely on this.
    if (png.size() <= 32) return false;
    if (std::memcmp(png.data(), kSignature, 8) != 0) return false;
    if (u32be(png.data() + 8) != 13 || std::memcmp(png.data() + 12, "IHDR", 4) != 0) return false;
    width = u32be(png.data() + 16);
    height = u32be(png.data() + 20);
    return true;
}

struct Channel {
    std::uint32_t mask = 0;
    int shift = 0;
    std::uint64_t max = 0;
};

// For the mask 0x07E0 the shift is 5 and the maximum 63. A zero mask leaves the maximum at 0,
// which scaled must never divide by.
Channel channelOf(std::uint32_t mask) {
    Channel c;
    c.mask = mask;
    if (mask != 0) {
        c.shift = std::countr_zero(mask);
        c.max = mask >> c.shift;
    }
    return c;
}

std::uint8_t scaled(std::uint32_t v, const Channel& c) {
    // A channel without a mask reads as full, so a bitmap with no alpha mask comes out opaque.
    if (c.mask == 0) return 255;
    const std::uint64_t x = (v & c.mask) >> c.shift;
    // Scales to 0..255 with rounding: 16 of 31 gives (4080 + 15) / 31 = 132. The 64-bit arithmetic
    // is needed because a mask may cover all 32 bits.
    return static_cast<std::uint8_t>((x * 255 + c.max / 2) / c.max);
}

// A view of a bitmap that does not own its memory: `block` must stay alive while row is used. row
// makes no bounds checks on the pixel data and depends on readDib having proved that every stored
// row fits.
struct Dib {
    const std::uint8_t* block = nullptr;
    std::size_t length = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool topDown = false;
    std::uint32_t bits = 0;
    bool masked = false;  // compression other than BI_RGB
    Channel red, green, blue, alpha;
    const std::uint8_t* table = nullptr;
    std::uint32_t tableEntries = 0;
    std::size_t pixelOffset = 0;
    std::size_t stride = 0;

    // Output row r (0 is the top) as BGRA.
    void row(std::uint32_t r, std::uint8_t* out) const {
        // Bitmaps normally store the bottom line first: with a height of 10, output row 0 is
        // stored row 9.
        const std::uint32_t stored = topDown ? r : height - 1 - r;
        const std::uint8_t* src = block + pixelOffset + std::size_t{stored} * stride;
        for (std::uint32_t x = 0; x < width; ++x, out += 4) {
            if (bits <= 8) {
                const std::size_t bitPos = std::size_t{x} * bits;
                const std::uint8_t byte = src[bitPos / 8];
                // The leftmost pixel sits in the highest bits. At 4 bits, pixel 0 gets shift 4 and
                // pixel 1 shift 0.
                const int shift = 8 - static_cast<int>(bitPos % 8) - static_cast<int>(bits);
                const std::uint32_t index = (byte >> shift) & ((1u << bits) - 1);
                // A short colour table is legal, so an index past its end is possible; it becomes
                // opaque black instead of a read outside the table.
                if (index < tableEntries) {
                    out[0] = table[index * 4];
                    out[1] = table[index * 4 + 1];
                    out[2] = table[index * 4 + 2];
                } else {
                    out[0] = out[1] = out[2] = 0;
                }
                out[3] = 255;
            } else if (bits == 16) {
                const std::uint32_t v = u16le(src + std::size_t{x} * 2);
                if (masked) {
                    out[0] = scaled(v, blue);
                    out[1] = scaled(v, green);
                    out[2] = scaled(v, red);
                    out[3] = scaled(v, alpha);
                } else {
                    // Without masks 16 bits mean 5-5-5 with blue lowest, scaled with the same
                    // rounding as in scaled; the top bit is ignored.
                    out[0] = static_cast<std::uint8_t>(((v & 0x1F) * 255 + 15) / 31);
                    out[1] = static_cast<std::uint8_t>((((v & 0x3E0) / 32) * 255 + 15) / 31);
                    out[2] = static_cast<std::uint8_t>((((v & 0x7C00) / 1024) * 255 + 15) / 31);
                    out[3] = 255;
                }
            } else if (bits == 24) {
                const std::uint8_t* p = src + std::size_t{x} * 3;
                out[0] = p[0];
                out[1] = p[1];
                out[2] = p[2];
                out[3] = 255;
            } else {
                const std::uint8_t* p = src + std::size_t{x} * 4;
                if (masked) {
                    const std::uint32_t v = u32le(p);
                    out[0] = scaled(v, blue);
                    out[1] = scaled(v, green);
                    out[2] = scaled(v, red);
                    out[3] = scaled(v, alpha);
                } else {
                    out[0] = p[0];
                    out[1] = p[1];
                    out[2] = p[2];
                    // The fourth byte has no meaning in an unmasked 32-bit bitmap and is often
                    // zero, so using it as alpha could make the picture invisible.
                    out[3] = 255;
                }
            }
        }
    }
};

// Checks run in the order in which later steps need them: header fields, size limits, masks,
// colour table, then the pixel area. `offset` never passes `length`, which keeps each `length -
// offset` from wrapping.
Dib readDib(const std::uint8_t* block, std::size_t length) {
    if (block == nullptr || length < 40) invalid();
    const std::uint32_t headerSize = u32le(block);
    if ((headerSize != 40 && headerSize != 108 && headerSize != 124) || headerSize > length) invalid();
    const auto width = static_cast<std::int32_t>(u32le(block + 4));
    const auto height = static_cast<std::int32_t>(u32le(block + 8));
    const std::uint16_t planes = u16le(block + 12);
    const std::uint16_t bits = u16le(block + 14);
    const std::uint32_t compression = u32le(block + 16);
    const std::uint32_t colorsUsed = u32le(block + 32);
    // A negative height means top-down rows. INT32_MIN is refused because it has no positive
    // 32-bit counterpart.
    if (planes != 1 || width <= 0 || height == 0 || height == INT32_MIN) invalid();
    Dib d;
    d.block = block;
    d.length = length;
    d.width = static_cast<std::uint32_t>(width);
    d.topDown = height < 0;
    d.height = static_cast<std::uint32_t>(height < 0 ? -static_cast<std::int64_t>(height) : height);
    // The product is taken in 64 bits and the limits come before any layout arithmetic, so a huge
    // header fails here as too large and not later as invalid.
    if (d.width > kMaxImageSide || d.height > kMaxImageSide || std::uint64_t{d.width} * d.height > kMaxImagePixels)
        tooLarge();
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32) invalid();
    if (compression != 0 && compression != 3 && compression != 6) invalid();
    if (compression != 0 && bits != 16 && bits != 32) invalid();
    d.bits = bits;
    d.masked = compression != 0;
    std::size_t offset = headerSize;
    if (d.masked) {
        std::uint32_t r, g, b, a = 0;
        // With the 40-byte header the masks follow it and push the pixels back by 12 or 16 bytes.
        // The longer headers hold them inside, at the same positions, so `offset` does not move.
        if (headerSize == 40) {
            const std::size_t maskBytes = compression == 6 ? 16 : 12;
            if (std::size_t{headerSize} + maskBytes > length) invalid();
            r = u32le(block + 40);
            g = u32le(block + 44);
            b = u32le(block + 48);
            if (compression == 6) a = u32le(block + 52);
            offset += maskBytes;
        } else {
            r = u32le(block + 40);
            g = u32le(block + 44);
            b = u32le(block + 48);
            a = u32le(block + 52);
        }
        if (r == 0 || g == 0 || b == 0) invalid();
        d.red = channelOf(r);
        d.green = channelOf(g);
        d.blue = channelOf(b);
        d.alpha = channelOf(a);
    }
    if (bits <= 8) {
        const std::uint32_t full = 1u << bits;
        if (colorsUsed > full) invalid();
        // Zero means a full table: 16 entries at 4 bits.
        d.tableEntries = colorsUsed == 0 ? full : colorsUsed;
        if (std::uint64_t{d.tableEntries} * 4 > length - offset) invalid();
        d.table = block + offset;
        offset += std::size_t{d.tableEntries} * 4;
    } else if (!d.masked && colorsUsed != 0) {
        // In deeper bitmaps a colour table is only a hint for palette displays; it is skipped so
        // that the pixels are found behind it.
        if (std::uint64_t{colorsUsed} * 4 > length - offset) invalid();
        offset += std::size_t{colorsUsed} * 4;
    }
    d.pixelOffset = offset;
    // Rows are padded to four bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4 words,
    // so 16 bytes.
    d.stride = (std::size_t{bits} * d.width + 31) / 32 * 4;
    if (std::uint64_t{d.height} * d.stride > length - offset) invalid();
    return d;
}

}  // namespace

// Returns false for something that is no usable PNG or has a bad side length, but throws when the
// pixel count or the byte size is over the limit. The outputs are written only on success.
bool pngSize(std::span<const std::uint8_t> png, std::uint32_t& width, std::uint32_t& height) {
    std::uint32_t w = 0, h = 0;
    if (!pngHeader(png, w, h)) return false;
    if (w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide) return false;
    if (std::uint64_t{w} * h > kMaxImagePixels || png.size() > kMaxPngBytes) tooLarge();
    width = w;
    height = h;
    return true;
}

namespace {

// The PNG of a checked bitmap; `done` runs once every row is encoded, before the PNG is put
// together, so that a caller can give the bitmap back first.
PngImage encodeDib(const Dib& d, const std::function<void()>& done) {
    std::vector<std::uint8_t> row(std::size_t{d.width} * 4);
    bool opaque = true;
    // The writer must be told about alpha when it is created, so the rows are scanned beforehand.
    // Only masked formats can hold alpha, and the scan stops at the first pixel that is not
    // opaque.
    if ((d.bits == 16 || d.bits == 32) && d.masked && d.alpha.mask != 0) {
        for (std::uint32_t r = 0; r < d.height && opaque; ++r) {
            d.row(r, row.data());
            for (std::uint32_t x = 0; x < d.width; ++x) {
                if (row[std::size_t{x} * 4 + 3] != 255) {
                    opaque = false;
                    break;
                }
            }
        }
    }
    auto writer = createPngWriter(d.width, d.height, !opaque);
    // As many rows as fit in 256 KiB at four bytes a pixel, but at least one and no more than the
    // height: a width of 1000 gives 262144 / 4000 = 65 rows.
    const std::uint32_t band =
        std::max<std::uint32_t>(1, std::min<std::uint32_t>(static_cast<std::uint32_t>(262144 / (std::uint64_t{d.width} * 4)), d.height));
    const std::size_t stride = std::size_t{d.width} * (opaque ? 3 : 4);
    {
        // Sized for four bytes a pixel, so it also holds packed three-byte rows. The enclosing
        // block frees it before the PNG is put together.
        std::vector<std::uint8_t> buffer(std::size_t{d.width} * band * 4);
        for (std::uint32_t top = 0; top < d.height; top += band) {
            const std::uint32_t lines = std::min(band, d.height - top);
            for (std::uint32_t i = 0; i < lines; ++i) {
                std::uint8_t* out = buffer.data() + std::size_t{i} * stride;
                // An opaque row goes through the spare row and is packed to three bytes below; a
                // row with alpha is written straight into the band.
                d.row(top + i, opaque ? row.data() : out);
                if (opaque) {
                    for (std::uint32_t x = 0; x < d.width; ++x)
                        std::memcpy(out + std::size_t{x} * 3, &row[std::size_t{x} * 4], 3);
                }
            }
            writer->writeRows(buffer.data(), lines, static_cast<std::uint32_t>(stride));
        }
    }
    // The pixels may be gone after this call; only the width and height, which the Dib holds
    // itself, are used from here on.
    if (done) done();
    PngImage image;
    image.png = writer->finish();
    image.width = d.width;
    image.height = d.height;
    return image;
}

// The positive height declares bottom-up rows, so callers must store them that way. Read as
// little-endian words, the masks describe bytes in the order blue, green, red, alpha, which is
// what the decoder and buildDibV5 supply.
void putDibV5Header(std::uint8_t* h, std::uint32_t width, std::uint32_t height) {
    const std::size_t pixelBytes = std::size_t{width} * 4 * height;
    std::memset(h, 0, 124);
    put32(h, 124);
    put32(h + 4, width);
    put32(h + 8, height);
    put16(h + 12, 1);
    put16(h + 14, 32);
    put32(h + 16, 3);  // BI_BITFIELDS
    put32(h + 20, static_cast<std::uint32_t>(pixelBytes));
    put32(h + 40, 0x00FF0000);
    put32(h + 44, 0x0000FF00);
    put32(h + 48, 0x000000FF);
    put32(h + 52, 0xFF000000);
    put32(h + 56, 0x73524742);  // LCS_sRGB
    put32(h + 108, 4);          // LCS_GM_IMAGES
}

// Rounds three bytes a pixel up to a multiple of four: a width of 5 gives (15 + 3) & ~3 = 16.
std::size_t dibStride(std::uint32_t width) { return (std::size_t{width} * 3 + 3) & ~std::size_t{3}; }

// Compression stays 0 from the memset, so the pixels are plain 24-bit and need neither masks nor a
// table.
void putDibHeader(std::uint8_t* h, std::uint32_t width, std::uint32_t height) {
    std::memset(h, 0, 40);
    put32(h, 40);
    put32(h + 4, width);
    put32(h + 8, height);
    put16(h + 12, 1);
    put16(h + 14, 24);
    put32(h + 20, static_cast<std::uint32_t>(dibStride(width) * height));
}

// One BGRA row composited on white as 24-bit, its padding zeroed.
void compositeRow(const std::uint8_t* src, std::uint32_t width, std::uint8_t* dst) {
    for (std::uint32_t x = 0; x < width; ++x) {
        const std::uint32_t a = src[x * 4 + 3];
        // The same as colour * a + 255 * (255 - a), rounded: 65152 is 255 * 255 + 127. Black at
        // alpha 128 gives (65152 - 32640) / 255 = 127; alpha 0 gives 255, white.
        for (int c = 0; c < 3; ++c)
            dst[x * 3 + c] = static_cast<std::uint8_t>((65152 - (255 - std::uint32_t{src[x * 4 + c]}) * a) / 255);
    }
    for (std::size_t pad = std::size_t{width} * 3; pad < dibStride(width); ++pad) dst[pad] = 0;
}

// Unlike pngSize this always throws on a bad header. The expected size is compared too, because
// the callers' buffers are sized from it and not from the PNG.
void checkPng(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height) {
    std::uint32_t w = 0, h = 0;
    if (!pngHeader(png, w, h) || w == 0 || h == 0 || w > kMaxImageSide || h > kMaxImageSide) invalid();
    if (std::uint64_t{w} * h > kMaxImagePixels || png.size() > kMaxPngBytes) tooLarge();
    if (w != width || h != height) invalid();
}

}  // namespace

// The block is only borrowed, so there is nothing to give back after encoding.
PngImage dibToPng(const std::uint8_t* block, std::size_t length) { return encodeDib(readDib(block, length), nullptr); }

PngImage dibToPng(std::vector<std::uint8_t>&& block) {
    std::vector<std::uint8_t> owned = std::move(block);
    // Swapping with an empty vector really releases the memory, where clear would keep the
    // capacity. It happens after the last row is read and before finish, so the bitmap and the
    // finished PNG need not be held together.
    return encodeDib(readDib(owned.data(), owned.size()), [&owned] { std::vector<std::uint8_t>().swap(owned); });
}

std::vector<std::uint8_t> pngToBgra(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height) {
    checkPng(png, width, height);
    return decodePngBgra(png, width, height);
}

// Does not check the PNG header itself and allocates from the arguments; pngToBgra runs checkPng
// first.
std::vector<std::uint8_t> decodePngBgra(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 0);
    decodePngBgraInto(png, width, height, pixels.data(), false);
    return pixels;
}

void checkPngImage(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height) {
    checkPng(png, width, height);
    checkPngDecodes(png, width, height);
}

std::size_t dibV5Bytes(std::uint32_t width, std::uint32_t height) { return 124 + std::size_t{width} * 4 * height; }
std::size_t dibBytes(std::uint32_t width, std::uint32_t height) { return 40 + dibStride(width) * height; }

// `block` must have room for dibV5Bytes(width, height); the check comes first, so a bad header
// leaves it untouched.
void pngToDibV5(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height, std::uint8_t* block) {
    checkPng(png, width, height);
    putDibV5Header(block, width, height);
    decodePngBgraInto(png, width, height, block + 124, true);
}

void dibV5ToDib(std::span<const std::uint8_t> dibV5, std::uint32_t width, std::uint32_t height, std::uint8_t* block) {
    const std::size_t rowBytes = std::size_t{width} * 4;
    // The length is tested first, since that makes the header reads after it valid. `block` needs
    // dibBytes(width, height).
    if (dibV5.size() < dibV5Bytes(width, height) || u32le(dibV5.data()) != 124 || u32le(dibV5.data() + 4) != width ||
        u32le(dibV5.data() + 8) != height)
        invalid();
    putDibHeader(block, width, height);
    // Both are bottom-up: row for row.
    for (std::uint32_t r = 0; r < height; ++r)
        compositeRow(dibV5.data() + 124 + std::size_t{r} * rowBytes, width, block + 40 + std::size_t{r} * dibStride(width));
}

std::vector<std::uint8_t> buildDibV5(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
    const std::size_t rowBytes = std::size_t{width} * 4;
    // Demands the exact size, so every row copied below lies inside the input.
    if (bgra.size() != rowBytes * height) invalid();
    std::vector<std::uint8_t> block(dibV5Bytes(width, height));
    std::uint8_t* h = block.data();
    putDibV5Header(h, width, height);
    // The input is top-down and the bitmap bottom-up: with a height of 3, row 0 goes to place 2.
    for (std::uint32_t r = 0; r < height; ++r)
        std::memcpy(h + 124 + std::size_t{height - 1 - r} * rowBytes, bgra.data() + std::size_t{r} * rowBytes, rowBytes);
    return block;
}

std::vector<std::uint8_t> buildDib(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height) {
    const std::size_t rowBytes = std::size_t{width} * 4;
    if (bgra.size() != rowBytes * height) invalid();
    std::vector<std::uint8_t> block(dibBytes(width, height));
    std::uint8_t* h = block.data();
    putDibHeader(h, width, height);
    // Flattens onto white and flips in one step; dibV5ToDib needs no flip because its source is
    // already bottom-up.
    for (std::uint32_t r = 0; r < height; ++r)
        compositeRow(bgra.data() + std::size_t{r} * rowBytes, width, h + 40 + std::size_t{height - 1 - r} * dibStride(width));
    return block;
}

}  // namespace host::clipboard
