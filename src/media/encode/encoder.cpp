#include "media/encode/encoder.h"

#include <array>
#include <atomic>
#include <new>

namespace host {

const std::uint8_t* encoderPictureBytes(const EncoderPicture& picture) {
  const std::uint8_t* bytes = picture.bytes;
  if (bytes == nullptr && picture.readBack) bytes = picture.readBack();
  if (bytes == nullptr) throw std::runtime_error("Encoder picture has no bytes");
  return bytes;
}

std::uint64_t nextEncoderPictureSequence() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

void EncoderImplementation::encodePicture(const EncoderPicture& picture, std::uint64_t timestamp,
                                          std::vector<Frame>& out) {
  encode(encoderPictureBytes(picture), timestamp, out);
}

bool isGpuBackendKind(EncoderBackendKind kind) {
  return kind == EncoderBackendKind::nvenc || kind == EncoderBackendKind::amf ||
         kind == EncoderBackendKind::qsvMft;
}

namespace {
constexpr std::array<std::string_view, 5> kBackendNames = {"x264", "mft", "nvenc", "amf",
                                                           "qsv-mft"};
}  // namespace

std::string encoderBackendName(std::uint32_t index) {
  if (index < 1 || index > kBackendNames.size()) return {};
  return std::string(kBackendNames[index - 1]);
}

std::uint32_t encoderBackendIndex(std::string_view name) {
  for (std::size_t i = 0; i < kBackendNames.size(); ++i) {
    if (kBackendNames[i] == name) return static_cast<std::uint32_t>(i + 1);
  }
  return 0;
}

std::uint32_t gpuVendorForBackend(std::string_view name) {
  if (name == "nvenc") return 0x10DE;
  if (name == "amf") return 0x1002;
  if (name == "qsv-mft") return 0x8086;
  return 0;
}

std::int32_t gpuFailureCode(const std::exception_ptr& error) {
  if (!error) return 38;
  try {
    std::rethrow_exception(error);
  } catch (const gpu::Failure& failure) {
    return failure.code();
  } catch (const std::bad_alloc&) {
    return 39;
  } catch (...) {
    return 38;
  }
}

GpuFailureDetail gpuFailureAdapter(const std::exception_ptr& error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const gpu::Failure& failure) {
    return failure.detail();
  } catch (...) {
    return {};
  }
}

std::int32_t x264FailureCode(const std::exception_ptr& error) {
  if (!error) return 7;
  try {
    std::rethrow_exception(error);
  } catch (const X264Failure& failure) {
    return failure.code() == 0 ? 7 : failure.code();
  } catch (const std::bad_alloc&) {
    return 6;
  } catch (...) {
    return 7;
  }
}

bool isValidGpuFallbackCode(std::int64_t code) { return code == 0 || (code >= 32 && code <= 44); }

bool isValidGpuFailureDetail(const GpuFailureDetail& detail) {
  const std::uint32_t vendor = detail.vendorId;
  const bool known = vendor == 0x10DE || vendor == 0x1002 || vendor == 0x8086;
  if (!known) return false;
  const std::int32_t site = detail.site;
  if (site == 0 || (site >= 1 && site <= 15)) return true;
  if (site >= 100 && site <= 119) return vendor == 0x10DE;
  if (site >= 200 && site <= 219) return vendor == 0x1002;
  if (site >= 300 && site <= 319) return vendor == 0x8086;
  return false;
}

}  // namespace host
