#include "media/encode/encoder_fakes_testing.h"

#include <stdexcept>

namespace host::testing {

std::vector<std::uint8_t> fakeKeyAccessUnit(std::uint8_t profile) {
  return {0, 0, 0, 1, 0x67, profile, 0x00, 0x1F, 0xAA, 0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80,
          0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
}

std::vector<std::uint8_t> fakeDeltaAccessUnit() { return {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x10}; }

FakeEncoder::FakeEncoder(FakeEncoderScript script, std::shared_ptr<FakeEncoderLog> log)
    : script_(std::move(script)), log_(std::move(log)) {}

void FakeEncoder::encode(const std::uint8_t* nv12, std::uint64_t timestamp,
                         std::vector<Frame>& out) {
  log_->calls.push_back(script_.name + ":encode:" + std::to_string(timestamp));
  if (nv12 == nullptr) throw std::runtime_error("fake encoder got no picture");
  const int picture = pictures_++;
  if (picture == script_.failAtPicture) {
    if (script_.failure) script_.failure();
    throw std::runtime_error("fake encoder failure");
  }
  Frame frame;
  frame.timestamp = timestamp;
  frame.keyFrame = forceKey_;
  frame.bytes = forceKey_ ? fakeKeyAccessUnit(script_.profile) : fakeDeltaAccessUnit();
  forceKey_ = false;
  if (script_.holdUntilDrain) {
    held_.push_back(std::move(frame));
  } else {
    out.push_back(std::move(frame));
  }
}

void FakeEncoder::drain(std::vector<Frame>& out) {
  log_->calls.push_back(script_.name + ":drain");
  for (Frame& frame : held_) out.push_back(std::move(frame));
  held_.clear();
}

bool FakeEncoder::setBitrate(std::uint32_t bitsPerSecond) {
  log_->calls.push_back(script_.name + ":setBitrate:" + std::to_string(bitsPerSecond));
  if (script_.throwOnBitrate) {
    throw gpu::Failure(44, "Reconfigure GPU H264 bitrate", {0, 5, 0x10DE, 0x2204});
  }
  if (script_.refuseBitrate) return false;
  bitrate_ = bitsPerSecond;
  return true;
}

EncoderBackendStatus fakeGpuStatus(std::uint32_t vendorId) {
  EncoderBackendStatus status;
  status.initialized = true;
  status.hardwareVerified = true;
  status.adapterLuid = 0x00000000'0000A1B2ull;
  status.vendorId = vendorId;
  status.deviceId = 0x2204;
  status.adapterName = "Fake GPU";
  return status;
}

EncoderBackends fakeBackends(const FakeBackendPlan& plan, std::shared_ptr<FakeEncoderLog> log) {
  EncoderBackends b;
  b.readGpuSelection = [selection = plan.selection] { return selection; };
  b.softwareBackendChoice = [choice = plan.videoEncoderChoice] { return choice; };
  b.loadX264Settings = [] { return defaultX264Settings(); };
  b.createGpu = [plan, log](std::int32_t, std::int32_t, std::uint32_t, std::uint32_t,
                            const gpu::Selection& selection, std::optional<std::uint64_t>,
                            void*) -> std::unique_ptr<EncoderImplementation> {
    log->calls.push_back("gpu:open:mode" + std::to_string(selection.mode));
    if (!plan.gpu) {
      if (plan.gpuOpenFailure) plan.gpuOpenFailure();
      throw gpu::Failure(35, "Installed NVENC driver API unavailable");
    }
    return std::make_unique<FakeEncoder>(*plan.gpu, log);
  };
  b.makeX264 = [plan, log](std::int32_t, std::int32_t, std::uint32_t, std::uint32_t,
                           const X264Settings&) -> std::unique_ptr<EncoderImplementation> {
    log->calls.push_back("x264:open");
    if (!plan.x264) {
      if (plan.x264OpenFailure) plan.x264OpenFailure();
      throw X264Failure(2, "x264_encoder_open failed");
    }
    return std::make_unique<FakeEncoder>(*plan.x264, log);
  };
  b.makeMft = [plan, log](std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                          const EncoderTuning&) -> std::unique_ptr<EncoderImplementation> {
    log->calls.push_back("mft:open");
    if (!plan.mft) {
      if (plan.mftOpenFailure) plan.mftOpenFailure();
      throw std::runtime_error("Create software H264 encoder (0x80004005)");
    }
    return std::make_unique<FakeEncoder>(*plan.mft, log);
  };
  return b;
}

}  // namespace host::testing
