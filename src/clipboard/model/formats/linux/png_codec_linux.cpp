// PNG encoding and decoding with libpng: the encoder writes 8-bit RGB or RGBA from the caller's
// blue-green-red rows (png_set_bgr), the decoder reads any PNG into straight BGRA through
// libpng's simplified API.
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "clipboard/model/formats/images.h"

namespace host::clipboard {
namespace {

[[noreturn]] void invalid() { throw std::runtime_error("clipboard_image_invalid"); }

// The encoded bytes in pieces of 256 KiB, put together once at the end: a growing single block
// would hold its old and its new room at once, up to three times the PNG.
using Pieces = std::vector<std::vector<std::uint8_t>>;
constexpr std::size_t kPieceBytes = 262144;

void writeToPieces(png_structp png, png_bytep data, png_size_t length) {
    auto* pieces = static_cast<Pieces*>(png_get_io_ptr(png));
    while (length > 0) {
        if (pieces->empty() || pieces->back().size() == pieces->back().capacity()) {
            pieces->emplace_back();
            pieces->back().reserve(kPieceBytes);
        }
        std::vector<std::uint8_t>& piece = pieces->back();
        const std::size_t n = std::min<std::size_t>(length, piece.capacity() - piece.size());
        piece.insert(piece.end(), data, data + n);
        data += n;
        length -= n;
    }
}
void flushNothing(png_structp) {}

// libpng reports errors by longjmp; every call into it goes through one of these guarded steps,
// which hold no C++ object with a destructor.
class LibpngWriter final : public PngWriter {
public:
    LibpngWriter(std::uint32_t width, std::uint32_t height, bool alpha) : width_(width), alpha_(alpha) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        if (png_ == nullptr) invalid();
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr || !start(height)) {
            png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
            invalid();
        }
    }
    ~LibpngWriter() override {
        if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
    }

    void writeRows(const std::uint8_t* rows, std::uint32_t lines, std::uint32_t stride) override {
        for (std::uint32_t i = 0; i < lines; ++i)
            if (!writeRow(rows + std::size_t{i} * stride)) invalid();
    }

    std::vector<std::uint8_t> finish() override {
        if (!end()) invalid();
        std::size_t total = 0;
        for (const auto& piece : out_) total += piece.size();
        if (total == 0) invalid();
        if (total > kMaxPngBytes) throw std::runtime_error("clipboard_image_too_large");
        std::vector<std::uint8_t> png;
        png.reserve(total);
        for (auto& piece : out_) {
            png.insert(png.end(), piece.begin(), piece.end());
            std::vector<std::uint8_t>().swap(piece);
        }
        out_.clear();
        return png;
    }

private:
    bool start(std::uint32_t height) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_write_fn(png_, &out_, writeToPieces, flushNothing);
        png_set_IHDR(png_, info_, width_, height, 8, alpha_ ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png_, info_);
        png_set_bgr(png_);
        return true;
    }
    bool writeRow(const std::uint8_t* row) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_write_row(png_, const_cast<png_bytep>(row));
        return true;
    }
    bool end() {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_write_end(png_, info_);
        return true;
    }

    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    std::uint32_t width_;
    bool alpha_;
    Pieces out_;
};

}  // namespace

std::unique_ptr<PngWriter> createPngWriter(std::uint32_t width, std::uint32_t height, bool alpha) {
    return std::make_unique<LibpngWriter>(width, height, alpha);
}

void decodePngBgraInto(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height, std::uint8_t* out,
                       bool bottomUp) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) invalid();
    if (image.width != width || image.height != height) {
        png_image_free(&image);
        invalid();
    }
    image.format = PNG_FORMAT_BGRA;
    // A negative stride is libpng's bottom-up: `out` is still the buffer's first byte.
    const auto stride = static_cast<png_int_32>(width * 4);
    if (!png_image_finish_read(&image, nullptr, out, bottomUp ? -stride : stride, nullptr)) {
        png_image_free(&image);
        invalid();
    }
}

namespace {

struct MemorySource {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at;
};

void readFromMemory(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<MemorySource*>(png_get_io_ptr(png));
    if (length > source->size - source->at) png_error(png, "truncated");
    std::memcpy(out, source->data + source->at, length);
    source->at += length;
}
void quietError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quietWarning(png_structp, png_const_charp) {}

// The guarded steps of a check (no C++ object with a destructor in them).
bool readHeader(png_structp png, png_infop info, MemorySource* source, std::uint32_t& width, std::uint32_t& height,
                std::size_t& rowBytes, int& passes) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, source, readFromMemory);
    png_read_info(png, info);
    passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    rowBytes = png_get_rowbytes(png, info);
    return true;
}
bool readRows(png_structp png, png_infop info, std::uint32_t height, int passes, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    for (int pass = 0; pass < passes; ++pass)
        for (std::uint32_t y = 0; y < height; ++y) png_read_row(png, row, nullptr);
    png_read_end(png, info);
    return true;
}

}  // namespace

void checkPngDecodes(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height) {
    png_structp read = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quietError, quietWarning);
    if (read == nullptr) invalid();
    png_infop info = png_create_info_struct(read);
    MemorySource source{png.data(), png.size(), 0};
    std::uint32_t w = 0, h = 0;
    std::size_t rowBytes = 0;
    int passes = 1;
    bool good = info != nullptr && readHeader(read, info, &source, w, h, rowBytes, passes) && w == width && h == height;
    if (good) {
        // One row at a time: the rows are decoded and dropped.
        std::vector<std::uint8_t> row(std::max<std::size_t>(rowBytes, 1));
        good = readRows(read, info, h, passes, row.data());
    }
    png_destroy_read_struct(&read, info != nullptr ? &info : nullptr, nullptr);
    if (!good) invalid();
}

}  // namespace host::clipboard
