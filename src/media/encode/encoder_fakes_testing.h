// Scripted encoder backends for tests of the encoder owner and the self-test: each produces
// small well-formed Annex B access units, can fail on a chosen picture, and records its calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/encode/video_encoder.h"
#include "media/encode/encoder.h"

namespace host::testing {

// SPS (profile 66, level 31), PPS and an IDR slice; and a non-IDR slice.
std::vector<std::uint8_t> fakeKeyAccessUnit(std::uint8_t profile = 66);
std::vector<std::uint8_t> fakeDeltaAccessUnit();

struct FakeEncoderScript {
  std::string name;                  // for the call log
  int failAtPicture = -1;            // 0-based picture whose encode throws
  std::function<void()> failure;     // what it throws (default: std::runtime_error)
  bool holdUntilDrain = false;       // keep every frame back until drain
  bool refuseBitrate = false;
  bool throwOnBitrate = false;
  std::uint8_t profile = 66;
  EncoderBackendStatus status;       // what status() answers
};

struct FakeEncoderLog {
  std::vector<std::string> calls;    // "name:encode:TS", "name:drain", ...
};

class FakeEncoder final : public EncoderImplementation {
 public:
  FakeEncoder(FakeEncoderScript script, std::shared_ptr<FakeEncoderLog> log);
  void encode(const std::uint8_t* nv12, std::uint64_t timestamp, std::vector<Frame>& out) override;
  void drain(std::vector<Frame>& out) override;
  bool setBitrate(std::uint32_t bitsPerSecond) override;
  std::uint32_t bitrate() override { return bitrate_; }
  EncoderTuning tuning() override { return {}; }
  void requestKeyFrame() override { forceKey_ = true; }
  EncoderBackendStatus status() override { return script_.status; }

 private:
  FakeEncoderScript script_;
  std::shared_ptr<FakeEncoderLog> log_;
  int pictures_ = 0;
  bool forceKey_ = true;
  std::uint32_t bitrate_ = 0;
  std::vector<Frame> held_;
};

// A GPU-like status: initialized, verified, on an adapter of the given vendor.
EncoderBackendStatus fakeGpuStatus(std::uint32_t vendorId = 0x10DE);

// Backends whose GPU, x264 and Microsoft factories build FakeEncoders from the scripts; an
// empty optional script makes that factory throw its open failure instead.
struct FakeBackendPlan {
  std::optional<FakeEncoderScript> gpu;
  std::function<void()> gpuOpenFailure;    // default gpu::Failure(35, ...)
  std::optional<FakeEncoderScript> x264;
  std::function<void()> x264OpenFailure;   // default X264Failure(2, ...)
  std::optional<FakeEncoderScript> mft;
  std::function<void()> mftOpenFailure;    // default runtime_error("Create software H264 encoder (0x80004005)")
  gpu::Selection selection{1, std::nullopt};
  std::uint8_t videoEncoderChoice = 1;
};
EncoderBackends fakeBackends(const FakeBackendPlan& plan, std::shared_ptr<FakeEncoderLog> log);

}  // namespace host::testing
