// PNG encoding and decoding through the Windows Imaging Component, with COM set up for the call
// as the clipboard expects: apartment-threaded, kept when the thread already chose another mode.
#include <windows.h>
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "clipboard/model/formats/images.h"

namespace host::clipboard {
namespace {

[[noreturn]] void invalid() { throw std::runtime_error("clipboard_image_invalid"); }

void check(HRESULT hr) {
    if (FAILED(hr)) invalid();
}

// CoInitializeEx for the conversion; uninitialised only when it succeeded.
class ComScope {
public:
    ComScope() {
        const HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        if (SUCCEEDED(hr)) {
            owned_ = true;
        } else if (hr != RPC_E_CHANGED_MODE) {
            invalid();
        }
    }
    ~ComScope() {
        if (owned_) CoUninitialize();
    }
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;

private:
    bool owned_ = false;
};

template <typename T>
class ComPtr {
public:
    ComPtr() = default;
    ~ComPtr() { reset(); }
    ComPtr(const ComPtr&) = delete;
    ComPtr& operator=(const ComPtr&) = delete;
    T** put() {
        reset();
        return &p_;
    }
    T* operator->() const { return p_; }
    T* get() const { return p_; }
    void reset() {
        if (p_ != nullptr) p_->Release();
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// CLSID_WICImagingFactory2 {317D06E8-5F24-433D-BDF7-79CE68D8ABC2}, declared here so the
// binding does not depend on the header's Windows 8 guard.
constexpr GUID kWicFactory2 = {0x317d06e8, 0x5f24, 0x433d, {0xbd, 0xf7, 0x79, 0xce, 0x68, 0xd8, 0xab, 0xc2}};

void createImagingFactory(ComPtr<IWICImagingFactory>& factory) {
    check(CoCreateInstance(kWicFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                           reinterpret_cast<void**>(factory.put())));
}

class WicPngWriter final : public PngWriter {
public:
    WicPngWriter(std::uint32_t width, std::uint32_t height, bool alpha) {
        createImagingFactory(factory_);
        check(CreateStreamOnHGlobal(nullptr, TRUE, stream_.put()));
        check(factory_->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder_.put()));
        check(encoder_->Initialize(stream_.get(), WICBitmapEncoderNoCache));
        ComPtr<IPropertyBag2> bag;
        check(encoder_->CreateNewFrame(frame_.put(), bag.put()));
        check(frame_->Initialize(bag.get()));
        check(frame_->SetSize(width, height));
        const GUID wanted = alpha ? GUID_WICPixelFormat32bppBGRA : GUID_WICPixelFormat24bppBGR;
        GUID format = wanted;
        check(frame_->SetPixelFormat(&format));
        if (!IsEqualGUID(format, wanted)) invalid();
    }

    void writeRows(const std::uint8_t* rows, std::uint32_t lines, std::uint32_t stride) override {
        check(frame_->WritePixels(lines, stride, stride * lines, const_cast<BYTE*>(rows)));
    }

    std::vector<std::uint8_t> finish() override {
        check(frame_->Commit());
        check(encoder_->Commit());
        HGLOBAL block = nullptr;
        check(GetHGlobalFromStream(stream_.get(), &block));
        STATSTG stat{};
        check(stream_->Stat(&stat, STATFLAG_NONAME));
        const ULONGLONG size = stat.cbSize.QuadPart;
        if (size == 0 || size > GlobalSize(block)) invalid();
        if (size > kMaxPngBytes) throw std::runtime_error("clipboard_image_too_large");
        const void* bytes = GlobalLock(block);
        if (bytes == nullptr) throw std::runtime_error("clipboard_lock_failed");
        std::vector<std::uint8_t> png(static_cast<const std::uint8_t*>(bytes),
                                      static_cast<const std::uint8_t*>(bytes) + size);
        GlobalUnlock(block);
        return png;
    }

private:
    ComScope com_;  // first in, last out
    ComPtr<IWICImagingFactory> factory_;
    ComPtr<IStream> stream_;
    ComPtr<IWICBitmapEncoder> encoder_;
    ComPtr<IWICBitmapFrameEncode> frame_;
};

}  // namespace

std::unique_ptr<PngWriter> createPngWriter(std::uint32_t width, std::uint32_t height, bool alpha) {
    return std::make_unique<WicPngWriter>(width, height, alpha);
}

namespace {

// The PNG's frame as straight BGRA, checked to be width x height.
struct BgraDecode {
    BgraDecode(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height) {
        createImagingFactory(factory);
        check(factory->CreateStream(stream.put()));
        check(stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size())));
        check(factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put()));
        check(decoder->GetFrame(0, frame.put()));
        UINT w = 0, h = 0;
        check(frame->GetSize(&w, &h));
        if (w != width || h != height) invalid();
        check(factory->CreateFormatConverter(converter.put()));
        check(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr, 0.0,
                                    WICBitmapPaletteTypeCustom));
    }
    ComScope com;
    ComPtr<IWICImagingFactory> factory;
    ComPtr<IWICStream> stream;
    ComPtr<IWICBitmapDecoder> decoder;
    ComPtr<IWICBitmapFrameDecode> frame;
    ComPtr<IWICFormatConverter> converter;
};

// The decoded rows in bands from the top, each handed to `band` (its first row, its count, its
// rows), through one band buffer of at most 4 MiB.
template <typename Band>
void decodeBands(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height, Band&& band) {
    BgraDecode decode(png, width, height);
    const UINT stride = width * 4;
    const UINT lines = std::max<UINT>(1, std::min<UINT>(height, 4194304 / stride));
    std::vector<std::uint8_t> rows(std::size_t{stride} * lines);
    for (UINT top = 0; top < height; top += lines) {
        const UINT n = std::min(lines, height - top);
        const WICRect rect{0, static_cast<INT>(top), static_cast<INT>(width), static_cast<INT>(n)};
        check(decode.converter->CopyPixels(&rect, stride, stride * n, rows.data()));
        band(top, n, rows.data());
    }
}

}  // namespace

void decodePngBgraInto(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height, std::uint8_t* out,
                       bool bottomUp) {
    const UINT stride = width * 4;
    if (!bottomUp) {
        BgraDecode decode(png, width, height);
        check(decode.converter->CopyPixels(nullptr, stride, static_cast<UINT>(std::size_t{stride} * height), out));
        return;
    }
    decodeBands(png, width, height, [&](UINT top, UINT lines, const std::uint8_t* rows) {
        for (UINT i = 0; i < lines; ++i)
            std::memcpy(out + std::size_t{height - 1 - top - i} * stride, rows + std::size_t{i} * stride, stride);
    });
}

void checkPngDecodes(std::span<const std::uint8_t> png, std::uint32_t width, std::uint32_t height) {
    decodeBands(png, width, height, [](UINT, UINT, const std::uint8_t*) {});
}

}  // namespace host::clipboard
