// The AMD AMF backend: Baseline H.264 with zero delay through amfrt64.dll (loaded at run time,
// AMF 1.4.30) on a Direct3D 11 device of its own on the selected adapter. It takes CPU NV12
// pictures, uploads each through an AMF host surface, and opens strictly: every capability it
// relies on is read first, every property it sets is read back, and the negotiated settings are
// read back again after initialisation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "media/frame/frame_memory.h"
#include "media/encode/encoder.h"
#include "media/encode/gpu/gpu_device_access.h"

namespace host::gpu {

struct Adapter;

struct AmfRuntimeAccess {
  // LoadLibraryExW("amfrt64.dll", no file, LOAD_LIBRARY_SEARCH_SYSTEM32); null when absent.
  std::function<void*()> loadLibrary;
  std::function<void*(void* library, const char* name)> symbol;
  std::function<void(void* library)> freeLibrary;
  // A monotonic millisecond clock and Sleep.
  std::function<std::uint64_t()> tickMs;
  std::function<void(std::uint32_t milliseconds)> sleepMs;
};
AmfRuntimeAccess platformAmfRuntimeAccess();
AmfRuntimeAccess windowsAmfRuntimeAccess();
AmfRuntimeAccess linuxAmfRuntimeAccess();

struct AmfEnvironment {
  GpuDeviceAccess devices;
  AmfRuntimeAccess runtime;
  FrameMemoryAccess memory;
};
AmfEnvironment platformAmfEnvironment();

// One row of the H.264 level limits (ITU-T H.264 Table A-1); bit rates and buffer sizes in bits.
struct AvcLevelLimits {
  std::int64_t levelIdc = 0;
  std::int64_t maxMbps = 0;
  std::int64_t maxFs = 0;
  std::int64_t maxBr = 0;
  std::int64_t maxCpb = 0;
};

// The lowest level up to maxLevel that holds the picture, its rate, the bitrate and the VBV
// buffer; nothing when maxLevel is no level of the table or the request is malformed.
std::optional<AvcLevelLimits> selectAvcLevel(std::uint32_t width, std::uint32_t height,
                                             std::uint32_t frameRate, std::uint32_t bitrate,
                                             std::uint32_t vbv, std::int64_t maxLevel);

// Throws gpu::Failure or the frame memory errors.
std::unique_ptr<EncoderImplementation> makeAmfEncoder(std::int32_t width, std::int32_t height,
                                                      std::uint32_t frameRate,
                                                      std::uint32_t bitrate,
                                                      const Adapter& adapter);
std::unique_ptr<EncoderImplementation> makeAmfEncoder(const AmfEnvironment& environment,
                                                      std::int32_t width, std::int32_t height,
                                                      std::uint32_t frameRate,
                                                      std::uint32_t bitrate,
                                                      const Adapter& adapter);

}  // namespace host::gpu
