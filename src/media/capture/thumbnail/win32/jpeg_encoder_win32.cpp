// JPEG through the Windows Imaging Component. The class, interface and format ids are the
// documented values, written out so that the binding does not depend on which of them a given
// mingw-w64 release exports.
#include <windows.h>

#include <objbase.h>
#include <ocidl.h>
#include <wincodec.h>

#include <cstring>

#include "media/capture/thumbnail/jpeg_encoder.h"

namespace host {
namespace {

constexpr GUID kClsidImagingFactory2 = {0x317D06E8, 0x5F24, 0x433D, {0xBD, 0xF7, 0x79, 0xCE, 0x68, 0xD8, 0xAB, 0xC2}};
constexpr GUID kIidImagingFactory = {0xEC5EC8A9, 0xC395, 0x4314, {0x9C, 0x77, 0x54, 0xD7, 0xA9, 0x35, 0xFF, 0x70}};
constexpr GUID kContainerJpeg = {0x19E4A5AA, 0x5662, 0x4FC5, {0xA0, 0xC0, 0x17, 0x58, 0x02, 0x8E, 0x10, 0x57}};
constexpr GUID kPixelFormat24bppBgr = {0x6FDDC324, 0x4E03, 0x4BFE, {0xB1, 0x85, 0x3D, 0x77, 0x76, 0x8D, 0xC9, 0x0C}};

template <typename T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
};

}  // namespace

std::vector<std::uint8_t> encodeJpegWic(const std::vector<std::uint8_t>& bgra, std::uint32_t width,
                                        std::uint32_t height, float quality) {
  if (width == 0 || height == 0 || bgra.size() != static_cast<std::size_t>(width) * height * 4) return {};
  Com<IWICImagingFactory> factory;
  if (FAILED(CoCreateInstance(kClsidImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, kIidImagingFactory,
                              reinterpret_cast<void**>(&factory.p))))
    return {};
  Com<IStream> stream;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream.p))) return {};
  Com<IWICBitmapEncoder> encoder;
  if (FAILED(factory->CreateEncoder(kContainerJpeg, nullptr, &encoder.p))) return {};
  if (FAILED(encoder->Initialize(stream.p, WICBitmapEncoderNoCache))) return {};
  Com<IWICBitmapFrameEncode> frame;
  Com<IPropertyBag2> bag;
  if (FAILED(encoder->CreateNewFrame(&frame.p, &bag.p))) return {};
  PROPBAG2 option{};
  wchar_t name[] = L"ImageQuality";
  option.pstrName = name;
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_R4;
  value.fltVal = quality;
  if (FAILED(bag->Write(1, &option, &value))) return {};
  if (FAILED(frame->Initialize(bag.p))) return {};
  if (FAILED(frame->SetSize(width, height))) return {};
  GUID format = kPixelFormat24bppBgr;
  if (FAILED(frame->SetPixelFormat(&format)) || !IsEqualGUID(format, kPixelFormat24bppBgr)) return {};
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
  std::vector<BYTE> rows(stride * height, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* in = bgra.data() + static_cast<std::size_t>(y) * width * 4;
    BYTE* out = rows.data() + y * stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      out[x * 3] = in[x * 4];
      out[x * 3 + 1] = in[x * 4 + 1];
      out[x * 3 + 2] = in[x * 4 + 2];
    }
  }
  if (FAILED(frame->WritePixels(height, static_cast<UINT>(stride), static_cast<UINT>(rows.size()), rows.data())))
    return {};
  if (FAILED(frame->Commit()) || FAILED(encoder->Commit())) return {};
  STATSTG stat{};
  if (FAILED(stream->Stat(&stat, STATFLAG_NONAME))) return {};
  const ULONGLONG size = stat.cbSize.QuadPart;
  HGLOBAL global = nullptr;
  if (size < 1 || size > 4194304 || FAILED(GetHGlobalFromStream(stream.p, &global)) || global == nullptr ||
      GlobalSize(global) < size)
    return {};
  const void* bytes = GlobalLock(global);
  if (bytes == nullptr) return {};
  std::vector<std::uint8_t> result(static_cast<const std::uint8_t*>(bytes), static_cast<const std::uint8_t*>(bytes) + size);
  GlobalUnlock(global);
  return result;
}

std::vector<std::uint8_t> encodeJpeg(const std::vector<std::uint8_t>& bgra, std::uint32_t width, std::uint32_t height,
                                     float quality) {
  try {
    return encodeJpegWic(bgra, width, height, quality);
  } catch (...) {
    return {};
  }
}

}  // namespace host
