// Images cross the clipboard channel only as PNG. This holds every conversion between PNG and
// the Windows bitmap formats: the size from a PNG header, a device-independent bitmap from the
// clipboard (CF_DIB / CF_DIBV5) to PNG, PNG to pixels, and the CF_DIBV5 and CF_DIB blocks written
// beside a PNG. Headers, colour tables, masks and rows are handled here byte by byte; PNG
// encoding and decoding are the platform's (Windows Imaging Component on Windows, libpng on
// Linux). Failures are "clipboard_image_invalid", "clipboard_image_too_large",
// "clipboard_lock_failed" or "clipboard_allocation_failed".
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace host::clipboard {

inline constexpr std::uint32_t kMaxImageSide = 65535;
inline constexpr std::uint64_t kMaxImagePixels = 64000000;
inline constexpr std::uint64_t kMaxPngBytes = 268435456;

struct PngImage {
    std::vector<std::uint8_t> png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// True with the size for a usable PNG header; false when the bytes are no PNG or a side is 0 or
// above 65535; throws "clipboard_image_too_large" beyond 64000000 pixels or 256 MiB.
bool pngSize(std::span<const std::uint8_t> png, std::uint32_t& width, std::uint32_t& height);

// A CF_DIB or CF_DIBV5 block as PNG: 24-bit when opaque, 32-bit BGRA when the bitmap declares
// and uses alpha.
PngImage dibToPng(const std::uint8_t* block, std::size_t length);
// The same of a block it takes and gives back once every row is encoded, before the PNG is put
// together: the bitmap and the whole PNG are not held at once.
PngImage dibToPng(std::vector<std::uint8_t>&& block);

// Width x height x 4 bytes of straight BGRA, rows top-down. The header's size must equal the
// expected one.
std::vector<std::uint8_t> pngToBgra(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height);

// The sizes of the CF_DIBV5 and CF_DIB blocks below.
std::size_t dibV5Bytes(std::uint32_t width, std::uint32_t height);
std::size_t dibBytes(std::uint32_t width, std::uint32_t height);
// pngToBgra's checks without the pixels: the header's size, then the whole PNG decoded and
// dropped a row or a band at a time.
void checkPngImage(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height);
// A PNG decoded straight into the CF_DIBV5 block at `block` (dibV5Bytes), its header checked as
// pngToBgra does; and the CF_DIB block at `block` (dibBytes) made from that CF_DIBV5 block
// (rows as buildDib makes them). The clipboard's blocks are so written in place, without the
// pixels held once more beside them.
void pngToDibV5(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height, std::uint8_t* block);
void dibV5ToDib(std::span<const std::uint8_t> dibV5, std::uint32_t width, std::uint32_t height, std::uint8_t* block);

// The bytes of a CF_DIBV5 block (124-byte BITMAPV5HEADER, 32-bit bitfields, bottom-up) and of a
// CF_DIB block (40-byte header, 24-bit, composited on white, bottom-up). The clipboard writer
// copies them into movable global memory.
std::vector<std::uint8_t> buildDibV5(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);
std::vector<std::uint8_t> buildDib(std::span<const std::uint8_t> bgra, std::uint32_t width, std::uint32_t height);

// The platform's PNG encoder: rows of 3 bytes (blue, green, red) or 4 bytes (with alpha) per
// pixel, top to bottom, in bands.
class PngWriter {
public:
    virtual ~PngWriter() = default;
    virtual void writeRows(const std::uint8_t* rows, std::uint32_t lines, std::uint32_t stride) = 0;
    // The whole PNG file.
    virtual std::vector<std::uint8_t> finish() = 0;
};
// Both throw "clipboard_image_invalid" for any failing step of the platform's codec. The decoder
// writes width x height x 4 bytes at `out`, rows top-down, or bottom-up when `bottomUp`.
std::unique_ptr<PngWriter> createPngWriter(std::uint32_t width, std::uint32_t height, bool alpha);
void decodePngBgraInto(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height, std::uint8_t* out,
                       bool bottomUp);
std::vector<std::uint8_t> decodePngBgra(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height);
// Whether the whole PNG decodes at that size, a row (libpng) or a band (WIC) at a time:
// "clipboard_image_invalid" when not.
void checkPngDecodes(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height);

}  // namespace host::clipboard
