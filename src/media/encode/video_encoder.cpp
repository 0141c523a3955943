#include "media/encode/video_encoder.h"

#include <mutex>
#include <stdexcept>

#include "media/frame/media_frame.h"
#include "media/encode/mft_encoder.h"
#include "media/encode/gpu/gpu_encoder.h"

namespace host {

EncoderBackends platformEncoderBackends() {
  EncoderBackends b;
  b.createGpu = [](std::int32_t width, std::int32_t height, std::uint32_t fps,
                   std::uint32_t bitrate, const gpu::Selection& selection,
                   std::optional<std::uint64_t> adapterLuid, void* device) {
    return gpu::createEncoder(width, height, fps, bitrate, selection, adapterLuid, device);
  };
  b.loadX264Settings = [] { return loadX264Settings(); };
  b.makeX264 = &makeX264Encoder;
  b.makeMft = &makeMftEncoder;
  b.readGpuSelection = [] { return readGpuSelection(); };
  b.softwareBackendChoice = [] { return softwareBackendChoice(); };
  return b;
}

void validateEncoderFormat(std::int64_t width, std::int64_t height, std::int64_t fps,
                           std::int64_t bitrate) {
  const bool ok = width >= 16 && height >= 16 && width % 2 == 0 && height % 2 == 0 &&
                  width <= 536870911 && height <= 2147483647 &&
                  width * height <= 2863311530LL && fps >= 1 && fps <= 60 &&
                  bitrate >= 500000 && bitrate <= 100000000;
  if (!ok) throw std::runtime_error("Unsupported capture format");
}

namespace {

std::mutex& observerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::uint32_t)>& observerSlot() {
  static std::function<void(std::uint32_t)> slot;
  return slot;
}

bool isDefaultTuning(const EncoderTuning& tuning) { return tuning == EncoderTuning{}; }

// The x264 failure code of the exception in flight (7 for one of no standard type).
std::uint32_t currentX264Code() {
  return static_cast<std::uint32_t>(x264FailureCode(std::current_exception()));
}

}  // namespace

void setEncoderFailureObserver(std::function<void(std::uint32_t)> observer) {
  std::lock_guard lock(observerMutex());
  observerSlot() = std::move(observer);
}

void notifyEncoderFailure(std::uint32_t code) {
  std::function<void(std::uint32_t)> copy;
  {
    std::lock_guard lock(observerMutex());
    copy = observerSlot();
  }
  if (copy) copy(code);
}

VideoEncoder::VideoEncoder(std::int32_t width, std::int32_t height, std::int32_t fps,
                           std::int32_t bitrate, const EncoderTuning& tuning,
                           std::uint8_t requested, std::optional<std::uint64_t> adapterLuid,
                           void* device, EncoderBackends backends)
    : backends_(std::move(backends)), width_(width), height_(height), fps_(fps),
      bitrate_(bitrate) {
  validateEncoderFormat(width, height, fps, bitrate);
  const bool defaultTuning = isDefaultTuning(tuning);
  const bool namesGpu = requested >= 3 && requested <= 5;
  if (!defaultTuning && (requested == 1 || namesGpu)) {
    throw std::runtime_error("Encoder tuning applies to the Microsoft MFT only");
  }

  std::uint8_t choice = 0;
  const bool hook = static_cast<bool>(backends_.cpuTestConfiguration);
  if (hook) {
    if (namesGpu) throw std::runtime_error("GPU opening is prohibited by the CPU test configuration");
    if (requested == 1 || requested == 2) {
      choice = requested;
    } else if (requested == 0 && !defaultTuning) {
      choice = 2;
    } else {
      choice = backends_.cpuTestConfiguration();
      if (choice != 1 && choice != 2) {
        throw std::runtime_error("CPU test configuration returned a non-CPU backend");
      }
    }
  } else if (requested != 0) {
    choice = requested;
  } else if (!defaultTuning) {
    choice = 2;
  } else {
    choice = backends_.softwareBackendChoice ? backends_.softwareBackendChoice() : 1;
  }
  x264Required_ = requested == 1;

  if (!hook && defaultTuning && (requested == 0 || namesGpu)) {
    gpu::Selection selection =
        backends_.readGpuSelection ? backends_.readGpuSelection() : gpu::Selection{};
    if (namesGpu) selection.mode = static_cast<std::uint8_t>(requested - 1);
    if (requested != 0 || selection.mode != 0) {
      std::int32_t code = 0;
      GpuFailureDetail record;
      bool failed = false;
      try {
        if (!backends_.createGpu) throw gpu::Failure(33, "GPU selection is unavailable");
        auto backend = backends_.createGpu(width, height, static_cast<std::uint32_t>(fps),
                                           static_cast<std::uint32_t>(bitrate), selection,
                                           adapterLuid, device);
        if (!backend) throw gpu::Failure(38, "GPU backend did not complete initialization");
        const EncoderBackendStatus status = backend->status();
        if (!status.initialized) {
          throw gpu::Failure(38, "GPU backend did not complete initialization");
        }
        kind_ = backendKindForVendor(status.vendorId);
        implementation_ = std::move(backend);
      } catch (const std::exception&) {
        failed = true;
        code = gpuFailureCode(std::current_exception());
        record = gpuFailureAdapter(std::current_exception());
      } catch (...) {
        failed = true;
        code = 38;
      }
      if (failed) {
        kind_ = EncoderBackendKind::mft;
        gpuFallbackCode_ = static_cast<std::uint32_t>(code == 0 ? 38 : code);
        if (record.site == 0) record.site = 9;
        gpuFailure_ = record;
      }
    }
  }

  if (!implementation_ && (choice == 1 || (choice >= 3 && choice <= 5))) {
    try {
      const X264Settings settings =
          backends_.loadX264Settings ? backends_.loadX264Settings() : defaultX264Settings();
      implementation_ = backends_.makeX264(width, height, static_cast<std::uint32_t>(fps),
                                           static_cast<std::uint32_t>(bitrate), settings);
      if (!implementation_) throw X264Failure(2, "x264_encoder_open failed");
      kind_ = EncoderBackendKind::x264;
    } catch (...) {
      if (x264Required_) throw;
      softwareFallbackCode_ = currentX264Code();
    }
    if (softwareFallbackCode_ != 0) notifyEncoderFailure(softwareFallbackCode_);
  }

  if (!implementation_) {
    implementation_ = backends_.makeMft(width, height, fps, bitrate, tuning);
    if (!implementation_) throw std::runtime_error("Create software H264 encoder");
    kind_ = EncoderBackendKind::mft;
  }
}

VideoEncoder::~VideoEncoder() {
  outputObserver_ = nullptr;
  pending_.clear();
  implementation_.reset();
}

std::string VideoEncoder::backendName() const {
  switch (kind_) {
    case EncoderBackendKind::x264:
      return "x264";
    case EncoderBackendKind::nvenc:
      return "nvenc";
    case EncoderBackendKind::amf:
      return "amf";
    case EncoderBackendKind::qsvMft:
      return "qsv-mft";
    default:
      return "mft";
  }
}

void VideoEncoder::switchToSoftware(std::int32_t code, GpuFailureDetail record) {
  if (record.vendorId == 0 && implementation_) {
    try {
      const EncoderBackendStatus status = implementation_->status();
      record.vendorId = status.vendorId;
      record.deviceId = status.deviceId;
    } catch (...) {
      // A broken backend may not answer; the record keeps what the failure carried.
    }
  }
  gpuFailure_ = record;
  implementation_.reset();
  generation_ += 1;
  gpuFallbackCode_ = static_cast<std::uint32_t>(code == 0 ? 38 : code);
  try {
    const X264Settings settings =
        backends_.loadX264Settings ? backends_.loadX264Settings() : defaultX264Settings();
    implementation_ = backends_.makeX264(width_, height_, static_cast<std::uint32_t>(fps_),
                                         static_cast<std::uint32_t>(bitrate_), settings);
    if (!implementation_) throw X264Failure(2, "x264_encoder_open failed");
    kind_ = EncoderBackendKind::x264;
    return;
  } catch (...) {
    softwareFallbackCode_ = currentX264Code();
  }
  notifyEncoderFailure(softwareFallbackCode_);
  implementation_ = backends_.makeMft(width_, height_, fps_, bitrate_, EncoderTuning{});
  if (!implementation_) throw std::runtime_error("Create software H264 encoder");
  kind_ = EncoderBackendKind::mft;
}

void VideoEncoder::deliverPending(const Sink& sink) {
  std::vector<Frame> frames;
  frames.swap(pending_);
  for (Frame& frame : frames) deliver(std::move(frame), sink);
}

void VideoEncoder::encode(const std::uint8_t* nv12, std::uint64_t timestamp, const Sink& sink) {
  EncoderPicture picture;
  picture.bytes = nv12;
  encodeBytes(picture, timestamp, sink);
}

void VideoEncoder::encodeBytes(const EncoderPicture& picture, std::uint64_t timestamp,
                               const Sink& sink) {
  const std::uint8_t* nv12 = picture.bytes;
  for (;;) {
    pending_.clear();
    if (isGpuBackendKind(kind_)) {
      if (encodeOnGpu([&] { implementation_->encode(nv12, timestamp, pending_); }, sink)) return;
      continue;
    }
    if (kind_ == EncoderBackendKind::x264 && !x264Required_) {
      try {
        implementation_->encodePicture(picture, timestamp, pending_);
      } catch (...) {
        const std::uint32_t code = currentX264Code();
        pending_.clear();
        implementation_.reset();
        generation_ += 1;
        kind_ = EncoderBackendKind::mft;
        softwareFallbackCode_ = code == 0 ? 7 : code;
        notifyEncoderFailure(softwareFallbackCode_);
        implementation_ = backends_.makeMft(width_, height_, fps_, bitrate_, EncoderTuning{});
        if (!implementation_) throw std::runtime_error("Create software H264 encoder");
        implementation_->encode(nv12, timestamp, pending_);
      }
      deliverPending(sink);
      return;
    }
    if (kind_ == EncoderBackendKind::x264) {
      implementation_->encodePicture(picture, timestamp, pending_);
    } else {
      implementation_->encode(nv12, timestamp, pending_);
    }
    deliverPending(sink);
    return;
  }
}

std::optional<bool> VideoEncoder::comparePicture(const EncoderPicture& picture) {
  if (kind_ != EncoderBackendKind::x264 || !implementation_ || picture.bytes == nullptr) return std::nullopt;
  return implementation_->comparePicture(picture);
}

void VideoEncoder::encodePicture(const EncoderPicture& picture, std::uint64_t timestamp,
                                 const Sink& sink) {
  if (picture.texture != nullptr && isGpuBackendKind(kind_)) {
    pending_.clear();
    if (encodeOnGpu([&] { implementation_->encodePicture(picture, timestamp, pending_); }, sink)) return;
  }
  if (picture.bytes != nullptr) {
    encodeBytes(picture, timestamp, sink);
    return;
  }
  // Read back into the producer's buffer: nothing it may lend.
  EncoderPicture readBack = picture;
  readBack.bytes = encoderPictureBytes(picture);
  readBack.lend = nullptr;
  encodeBytes(readBack, timestamp, sink);
}

bool VideoEncoder::encodeOnGpu(const std::function<void()>& call, const Sink& sink) {
  std::int32_t code = 0;
  GpuFailureDetail record;
  bool encoded = false;
  try {
    call();
    kind_ = backendKindForVendor(implementation_->status().vendorId);
    encoded = true;
  } catch (const std::exception&) {
    code = gpuFailureCode(std::current_exception());
    record = gpuFailureAdapter(std::current_exception());
  } catch (...) {
    code = 40;
  }
  if (encoded) {
    // Outside the GPU guard: a failing sink (a broken pipe) is the caller's, not the GPU's.
    deliverPending(sink);
    return true;
  }
  if (record.site == 0) record.site = 10;
  pending_.clear();
  switchToSoftware(code, record);
  return false;
}

void VideoEncoder::deliver(Frame frame, const Sink& sink) {
  std::optional<EncoderOutputObservation> observation;
  if (outputObserver_ && generation_ != observedGeneration_) {
    try {
      const AccessUnitInfo info =
          inspectAnnexBAccessUnit(frame.bytes.data(), frame.bytes.size(), kMaxEncodedFrameBytes);
      const EncoderBackendStatus status = backendStatus();
      const bool gpuKind = isGpuBackendKind(kind_);
      if (status.initialized && (!gpuKind || status.hardwareVerified) && frame.keyFrame &&
          info.hasSlice && info.hasIdr && info.hasSps && info.hasPps && info.profileIdc == 66) {
        observation = EncoderOutputObservation{backendName(), status, softwareFallbackCode_};
      }
    } catch (...) {
      observation.reset();
    }
  }
  sink(std::move(frame));
  if (observation && outputObserver_) {
    try {
      outputObserver_(*observation);
      observedGeneration_ = generation_;
    } catch (...) {
      // Reported again with the next qualifying key frame.
    }
  }
}

bool VideoEncoder::setBitrate(std::uint32_t bitrate) {
  if (bitrate < 500000 || bitrate > 100000000) {
    throw std::runtime_error("Unsupported encoder bitrate");
  }
  if (static_cast<std::int32_t>(bitrate) == bitrate_) return true;
  if (isGpuBackendKind(kind_)) {
    GpuFailureDetail record;
    bool agreed = false;
    try {
      agreed = implementation_->setBitrate(bitrate);
    } catch (...) {
      record = gpuFailureAdapter(std::current_exception());
    }
    if (agreed) {
      bitrate_ = static_cast<std::int32_t>(bitrate);
      return true;
    }
    if (record.site == 0) record.site = 11;
    switchToSoftware(44, record);
  }
  if (!implementation_->setBitrate(bitrate)) return false;
  bitrate_ = static_cast<std::int32_t>(bitrate);
  return true;
}

EncoderBackendStatus VideoEncoder::backendStatus() {
  EncoderBackendStatus status;
  if (isGpuBackendKind(kind_) && implementation_) {
    status = implementation_->status();
  } else {
    status.initialized = static_cast<bool>(implementation_);
  }
  status.gpuFallbackCode = gpuFallbackCode_;
  status.failureDetail = gpuFailure_;
  return status;
}

void* VideoEncoder::gpuInputDevice() {
  return isGpuBackendKind(kind_) && implementation_ ? implementation_->gpuInputDevice() : nullptr;
}

void VideoEncoder::setOutputObserver(Observer observer) {
  outputObserver_ = std::move(observer);
  observedGeneration_ = 0;
}

}  // namespace host
