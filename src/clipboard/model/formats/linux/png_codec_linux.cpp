// PNG encoding and decoding with libpng: the encoder writes 8-bit RGB or RGBA from the caller's
// blue-green-red rows (png_set_bgr), the decoder reads any PNG into straight BGRA through
// libpng's simplified API.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <stdexcept>

#include "clipboard/model/formats/images.h"

namespace host::clipboard {
namespace {

[[noreturn]] void invalid() { throw std::runtime_error("clipboard_image_invalid"); }

void writeToVector(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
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
        if (out_.empty()) invalid();
        if (out_.size() > kMaxPngBytes) throw std::runtime_error("clipboard_image_too_large");
        return std::move(out_);
    }

private:
    bool start(std::uint32_t height) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_write_fn(png_, &out_, writeToVector, flushNothing);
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
    std::vector<std::uint8_t> out_;
};

}  // namespace

std::unique_ptr<PngWriter> createPngWriter(std::uint32_t width, std::uint32_t height, bool alpha) {
    return std::make_unique<LibpngWriter>(width, height, alpha);
}

std::vector<std::uint8_t> decodePngBgra(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) invalid();
    if (image.width != width || image.height != height) {
        png_image_free(&image);
        invalid();
    }
    image.format = PNG_FORMAT_BGRA;
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4, 0);
    if (!png_image_finish_read(&image, nullptr, pixels.data(), static_cast<png_int_32>(width * 4), nullptr)) {
        png_image_free(&image);
        invalid();
    }
    return pixels;
}

}  // namespace host::clipboard
