// The one interface every H.264 encoder backend implements, the records that cross it, and the
// failure types whose codes tell the encoder owner why it left a backend.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "media/frame/pixel_rect.h"

namespace host {

// One encoded access unit: Annex B bytes, the input picture's timestamp, and whether it holds an
// IDR slice.
struct Frame {
  std::vector<std::uint8_t> bytes;
  std::uint64_t timestamp = 0;
  bool keyFrame = false;
};

// Input of encodePicture: CPU NV12 bytes, a borrowed Direct3D 11 NV12 texture, or both. readBack
// (may be empty) reads the texture back on demand and yields CPU NV12 bytes, or null.
//
// What the producer knows about change, for encoders that look for unchanged areas: sequence
// names this picture (0: unnamed; numbers come from nextEncoderPictureSequence, so no two
// producers share one); when changedSince is not 0, the picture differs from the picture named
// changedSince at most inside changedAreas (picture pixels; an empty list: nowhere). An encoder
// uses the areas only when the last picture it compared was the one named changedSince.
//
// lend (may be null) is the vector that holds bytes. An encoder that keeps the last picture may
// take its buffer instead of copying the picture: after an encode call that returns normally the
// vector may hold another buffer of the same size with any content, and bytes must not be read
// again. After an encode call that throws, the vector and bytes are as they were.
struct EncoderPicture {
  const std::uint8_t* bytes = nullptr;
  void* texture = nullptr;
  std::function<const std::uint8_t*()> readBack;
  std::uint64_t sequence = 0;
  std::uint64_t changedSince = 0;
  std::vector<capture::PixelRect> changedAreas = {};
  std::vector<std::uint8_t>* lend = nullptr;
};

// A process-wide picture number, never 0.
std::uint64_t nextEncoderPictureSequence();

// Takes the picture's CPU bytes, else its read-back; throws "Encoder picture has no bytes".
const std::uint8_t* encoderPictureBytes(const EncoderPicture& picture);

// profile: H.264 profile_idc (66, 77, 100). qualityVsSpeed: -1 leaves the encoder's default; as
// an encoder's answer it is -1 where the encoder reports no such value. Default {66, -1, false}.
struct EncoderTuning {
  std::int32_t profile = 66;
  std::int32_t qualityVsSpeed = -1;
  bool cabac = false;
  friend bool operator==(const EncoderTuning&, const EncoderTuning&) = default;
};

// Where a GPU failure happened (site ranges: 0 none, 1..15 selection/trial/owner, 100..119
// NVENC, 200..219 AMF, 300..319 Intel) and on which adapter.
struct GpuFailureDetail {
  std::int32_t site = 0;
  std::uint32_t nativeStatus = 0;
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  friend bool operator==(const GpuFailureDetail&, const GpuFailureDetail&) = default;
};

// What a backend reports about itself. Software backends report it all zero; the owner fills
// gpuFallbackCode and failureDetail with its own.
struct EncoderBackendStatus {
  bool initialized = false;
  bool hardwareVerified = false;
  std::uint64_t adapterLuid = 0;
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  std::uint32_t gpuFallbackCode = 0;
  std::string adapterName;
  GpuFailureDetail failureDetail;
};

enum class EncoderBackendKind : std::uint8_t {
  automatic = 0,
  x264 = 1,
  mft = 2,
  nvenc = 3,
  amf = 4,
  qsvMft = 5,
};

bool isGpuBackendKind(EncoderBackendKind kind);

// "x264", "mft", "nvenc", "amf", "qsv-mft" for indexes 1..5; empty for any other number.
std::string encoderBackendName(std::uint32_t index);
// The index of a backend name, 0 for any other text.
std::uint32_t encoderBackendIndex(std::string_view name);
// PCI vendor of a GPU backend name ("nvenc" 0x10DE, "amf" 0x1002, "qsv-mft" 0x8086), else 0.
std::uint32_t gpuVendorForBackend(std::string_view name);

namespace gpu {
// Thrown by GPU selection, the trial wrapper and every GPU backend. code is a GPU fallback code.
class Failure : public std::runtime_error {
 public:
  Failure(std::int32_t code, const std::string& message, GpuFailureDetail detail = {})
      : std::runtime_error(message), code_(code), detail_(detail) {}
  std::int32_t code() const { return code_; }
  const GpuFailureDetail& detail() const { return detail_; }

 private:
  std::int32_t code_;
  GpuFailureDetail detail_;
};
}  // namespace gpu

// Thrown by the x264 backend; code is an x264 failure code (1 settings, 2 open, 3 encode or flush
// call, 4 contract, 5 packet bound).
class X264Failure : public std::runtime_error {
 public:
  X264Failure(std::int32_t code, const std::string& message)
      : std::runtime_error(message), code_(code) {}
  std::int32_t code() const { return code_; }

 private:
  std::int32_t code_;
};

// Codes of a caught exception (null pointer: an exception of no standard type).
// gpuFailureCode: the gpu::Failure code, 39 for an allocation failure, 38 otherwise.
std::int32_t gpuFailureCode(const std::exception_ptr& error);
// The detail of a gpu::Failure, all zeros for anything else.
GpuFailureDetail gpuFailureAdapter(const std::exception_ptr& error);
// The X264Failure code (7 when it is 0), 6 for an allocation failure, 7 otherwise.
std::int32_t x264FailureCode(const std::exception_ptr& error);
bool isValidGpuFallbackCode(std::int64_t code);
bool isValidGpuFailureDetail(const GpuFailureDetail& detail);

// Largest access unit a backend may hand out: 64 bytes under 4 MiB.
inline constexpr std::size_t kMaxEncodedFrameBytes = 4194240;

// One H.264 encoder. Created open (the constructor opens or throws), used by one thread at a time.
// Pictures are NV12 of the opened size: width x height luma bytes, then the interleaved chroma
// plane, both with a stride of width bytes. Every picture accepted yields exactly one Frame with
// its timestamp before encode returns (zero delay).
class EncoderImplementation {
 public:
  virtual ~EncoderImplementation() = default;
  // Encodes one picture and appends its packet to out; throws on failure.
  virtual void encode(const std::uint8_t* nv12, std::uint64_t timestamp,
                      std::vector<Frame>& out) = 0;
  // Default: the picture's bytes (or its read-back) through encode.
  virtual void encodePicture(const EncoderPicture& picture, std::uint64_t timestamp,
                             std::vector<Frame>& out);
  // Whether the picture differs from the last picture encoded, for a backend that keeps that
  // picture anyway (x264 skipping unchanged macroblocks), so that nobody else need keep a second
  // copy to compare with. The comparison serves the encodePicture of the same picture that may
  // follow. Nothing by default: the caller compares itself.
  virtual std::optional<bool> comparePicture(const EncoderPicture& /*picture*/) { return std::nullopt; }
  // The borrowed ID3D11Device on which encodePicture accepts textures; null by default.
  virtual void* gpuInputDevice() { return nullptr; }
  // Hands out every picture the encoder still holds; default nothing.
  virtual void drain(std::vector<Frame>& /*out*/) {}
  // false when refused (the old bitrate stays).
  virtual bool setBitrate(std::uint32_t bitsPerSecond) = 0;
  virtual std::uint32_t bitrate() = 0;
  virtual EncoderTuning tuning() = 0;
  // The next picture is an IDR access unit with SPS and PPS.
  virtual void requestKeyFrame() = 0;
  // The client holds the picture with this timestamp but none after it: stop predicting from
  // newer pictures. false when it is outside the reference window or unsupported.
  virtual bool invalidateReference(std::uint64_t /*timestamp*/) { return false; }
  // Switches to the largest reference window the level allows; true when the encoder changed
  // (the next picture is then an IDR).
  virtual bool enableReferenceInvalidation() { return false; }
  virtual EncoderBackendStatus status() { return {}; }
};

}  // namespace host
