// Scripted machines for the GPU encoder tests: a DXGI factory with scripted adapters, devices
// that can be lost, NV12 textures, a settable millisecond clock, and the "hardware" behind every
// fake runtime, which encodes with x264 so that the outputs are real H.264.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/frame/frame_memory.h"
#include "media/encode/encoder.h"
#include "media/encode/gpu/gpu_device_access.h"
#include "media/encode/gpu/gpu_encoder.h"

namespace host::testing {

// The gpu::Failure a call throws, or nothing.
template <typename F>
std::optional<gpu::Failure> failureOf(F&& call) {
  try {
    call();
  } catch (const gpu::Failure& failure) {
    return failure;
  }
  return std::nullopt;
}

// The reason every test of a fake runtime skips where x264 is missing.
inline constexpr const char* kNoX264Reason =
    "this build has no libx264, which the fake GPU runtimes encode with";

// One adapter of the scripted factory, as GetDesc1 reports it.
struct FakeAdapterEntry {
  gpu::AdapterDescription description;
  std::int32_t enumResult = 0;  // the EnumAdapters1 result at this index
  std::int32_t descResult = 0;  // GetDesc1's result
};

gpu::AdapterDescription describeAdapter(const gpu::Adapter& adapter, std::uint32_t flags = 0);

class FakeDevice;

// A scripted machine behind GpuDeviceAccess. Devices and textures are objects of this machine;
// their pointers stand for the ID3D11Device and ID3D11Texture2D pointers.
class FakeGpuMachine {
 public:
  std::vector<FakeAdapterEntry> adapters;
  bool gpuPreference = true;
  std::int32_t factoryResult = 0;    // CreateDXGIFactory1's result
  std::int32_t createDeviceResult = 0;
  // The adapter a device made on an index reports (by default the one at that index).
  std::optional<gpu::AdapterDescription> deviceReports;

  gpu::GpuDeviceAccess access();

  // A device as the capture would own it, on the adapter at inventory index.
  FakeDevice* captureDevice(std::size_t index);
  // An NV12 texture of a device with this picture's bytes.
  void* texture(FakeDevice* device, std::uint32_t width, std::uint32_t height,
                const std::vector<std::uint8_t>& nv12, std::uint32_t format = gpu::kFormatNv12,
                std::uint32_t arraySize = 1);
  void setTexturePicture(void* texture, const std::vector<std::uint8_t>& nv12);
  static const std::vector<std::uint8_t>& texturePicture(void* texture);
  std::int64_t textureReferences(void* texture) const;

  // Devices made or adopted, in order; the last one made.
  std::vector<FakeDevice*> devices() const;
  std::atomic<int> devicesCreated{0};
  std::atomic<int> multithreadProtected{0};

  FakeGpuMachine();
  ~FakeGpuMachine();

 private:
  struct Texture;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FakeDevice>> devices_;
  std::vector<std::unique_ptr<Texture>> textures_;
  FakeDevice* makeDevice(const gpu::AdapterDescription& description, std::uint32_t flags);
  friend class FakeAdapterFactory;
};

class FakeDevice {
 public:
  gpu::AdapterDescription adapter;
  std::uint32_t flags = 0;
  std::atomic<std::int32_t> removedReason{0};
  std::atomic<int> references{0};
};

// A settable clock: sleeping advances it.
class FakeClock {
 public:
  std::uint64_t now() const { return ms_.load(); }
  void advance(std::uint64_t ms) { ms_ += ms; }
  std::atomic<std::uint64_t> sleeps{0};
  void sleep(std::uint32_t ms) {
    sleeps += 1;
    advance(ms);
  }

 private:
  std::atomic<std::uint64_t> ms_{1000};
};

// Memory reports large enough for any picture the tests use.
FrameMemoryAccess plentifulMemory();

// The x264 encoder standing in for a GPU: Baseline, zero delay, with an optional fixed level.
class FakeHardware {
 public:
  FakeHardware(std::int32_t width, std::int32_t height, std::uint32_t frameRate,
               std::uint32_t bitrate, std::int32_t level = 0);
  ~FakeHardware();
  // One access unit for the picture; an IDR with SPS and PPS when key is set.
  std::vector<std::uint8_t> encode(const std::uint8_t* nv12, std::uint64_t timestamp, bool key);

 private:
  std::unique_ptr<EncoderImplementation> x264_;
};

// A moving NV12 picture of width x height.
std::vector<std::uint8_t> movingNv12(std::int32_t width, std::int32_t height, int index);

// Annex B helpers for mangling outputs.
std::vector<std::uint8_t> withoutNalType(const std::vector<std::uint8_t>& annexB, int type);
std::vector<std::uint8_t> withSpsProfile(const std::vector<std::uint8_t>& annexB, std::uint8_t profile);
// Every NAL unit with its 4-byte big-endian length instead of a start code.
std::vector<std::uint8_t> lengthPrefixed(const std::vector<std::uint8_t>& annexB);
// The NAL units of one type, without start codes.
std::vector<std::vector<std::uint8_t>> nalUnits(const std::vector<std::uint8_t>& annexB, int type);

}  // namespace host::testing
