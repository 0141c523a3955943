// The owner of one stream's (or one track's) H.264 encoder: validates the format, chooses the
// backend (verified GPU encoder, x264, the Microsoft transform), replaces a failing backend in
// the middle of a stream without losing the frame at hand, and reports each backend's first
// complete key frame once. Used by one thread at a time; that thread holds a
// MediaFoundationScope.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "media/encode/encoder.h"
#include "media/encode/encoder_settings.h"
#include "media/encode/x264_encoder.h"

namespace host {

// What the owner reports about a backend's first complete key frame.
struct EncoderOutputObservation {
  std::string backend;
  EncoderBackendStatus status;
  std::uint32_t softwareFallbackCode = 0;
};

// The backend factories and settings readers the owner uses; platformEncoderBackends() gives
// the real ones, tests script their own.
struct EncoderBackends {
  std::function<std::unique_ptr<EncoderImplementation>(
      std::int32_t, std::int32_t, std::uint32_t, std::uint32_t, const gpu::Selection&,
      std::optional<std::uint64_t>, void*)>
      createGpu;
  std::function<X264Settings()> loadX264Settings;
  std::function<std::unique_ptr<EncoderImplementation>(std::int32_t, std::int32_t, std::uint32_t,
                                                       std::uint32_t, const X264Settings&)>
      makeX264;
  std::function<std::unique_ptr<EncoderImplementation>(std::int32_t, std::int32_t, std::int32_t,
                                                       std::int32_t, const EncoderTuning&)>
      makeMft;
  std::function<gpu::Selection()> readGpuSelection;
  std::function<std::uint8_t()> softwareBackendChoice;
  // The CPU test configuration: when set, no GPU backend is ever tried and an automatic request
  // with the default tuning takes its answer (which must be 1 or 2). The system sets none.
  std::function<std::uint8_t()> cpuTestConfiguration;
};
EncoderBackends platformEncoderBackends();

// Throws "Unsupported capture format" unless width and height are at least 16 and even, width
// <= 536870911, height <= 2147483647, width x height <= 2863311530, fps 1..60 and bitrate
// 500000..100000000.
void validateEncoderFormat(std::int64_t width, std::int64_t height, std::int64_t fps,
                           std::int64_t bitrate);

// The process-wide observer told the x264 failure code whenever the Microsoft transform takes
// x264's place. Replaced and read under a process-wide mutex; called outside it on a copy.
void setEncoderFailureObserver(std::function<void(std::uint32_t)> observer);
void notifyEncoderFailure(std::uint32_t code);

class VideoEncoder {
 public:
  using Sink = std::function<void(Frame&&)>;
  using Observer = std::function<void(const EncoderOutputObservation&)>;

  // requested: 0 automatic, 1 x264, 2 Microsoft transform, 3 NVENC, 4 AMF, 5 Intel. adapterLuid
  // and device describe the capture's GPU (a preference for GPU selection). Throws on failure.
  VideoEncoder(std::int32_t width, std::int32_t height, std::int32_t fps, std::int32_t bitrate,
               const EncoderTuning& tuning, std::uint8_t requested,
               std::optional<std::uint64_t> adapterLuid = std::nullopt, void* device = nullptr,
               EncoderBackends backends = platformEncoderBackends());
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // Encodes one NV12 picture of width x height x 3 / 2 bytes; every produced Frame goes to the
  // sink in order. Software encoding errors reach the caller; a GPU failure falls back.
  void encode(const std::uint8_t* nv12, std::uint64_t timestamp, const Sink& sink);
  void encodePicture(const EncoderPicture& picture, std::uint64_t timestamp, const Sink& sink);
  // The backend's comparison of the picture with the last one encoded, where the backend has one
  // (EncoderImplementation::comparePicture); nothing otherwise.
  std::optional<bool> comparePicture(const EncoderPicture& picture);
  // Refuses values outside 500000..100000000 ("Unsupported encoder bitrate"); true when the
  // encoder now runs at that bitrate.
  bool setBitrate(std::uint32_t bitrate);
  EncoderBackendStatus backendStatus();
  void* gpuInputDevice();
  void setOutputObserver(Observer observer);
  std::string backendName() const;
  // Reports (once per backend generation) and hands one frame to the sink; also used for frames
  // the caller drained from the backend directly.
  void deliver(Frame frame, const Sink& sink);

  EncoderBackendKind kind() const { return kind_; }
  EncoderImplementation& implementation() { return *implementation_; }
  std::uint32_t generation() const { return generation_; }
  std::uint32_t gpuFallbackCode() const { return gpuFallbackCode_; }
  std::uint32_t softwareFallbackCode() const { return softwareFallbackCode_; }
  const GpuFailureDetail& gpuFailure() const { return gpuFailure_; }

 private:
  void makeX264OrRecord();
  void switchToSoftware(std::int32_t code, GpuFailureDetail record);
  // Runs one GPU encode call and delivers its frames; on a failure switches to software and
  // answers false so the caller encodes the picture again there.
  bool encodeOnGpu(const std::function<void()>& call, const Sink& sink);
  void deliverPending(const Sink& sink);
  // Encodes CPU bytes (picture.bytes set) on the current backend, switching away from a failing
  // x264 as encode does.
  void encodeBytes(const EncoderPicture& picture, std::uint64_t timestamp, const Sink& sink);

  EncoderBackends backends_;
  std::unique_ptr<EncoderImplementation> implementation_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t fps_ = 0;
  std::int32_t bitrate_ = 0;
  EncoderBackendKind kind_ = EncoderBackendKind::mft;
  bool x264Required_ = false;
  std::uint32_t softwareFallbackCode_ = 0;
  std::uint32_t gpuFallbackCode_ = 0;
  GpuFailureDetail gpuFailure_;
  std::vector<Frame> pending_;
  Observer outputObserver_;
  std::uint32_t generation_ = 1;
  std::uint32_t observedGeneration_ = 0;
};

// Starts COM (multithreaded) and Media Foundation for the thread's lifetime of the scope; throws
// "COM initialization" or "Media Foundation startup" with the HRESULT. Nothing on Linux.
class MediaFoundationScope {
 public:
  MediaFoundationScope();
  ~MediaFoundationScope();
  MediaFoundationScope(const MediaFoundationScope&) = delete;
  MediaFoundationScope& operator=(const MediaFoundationScope&) = delete;
};

}  // namespace host
