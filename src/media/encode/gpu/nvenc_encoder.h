// The NVIDIA NVENC backend: Baseline H.264 with zero delay through nvEncodeAPI64.dll (loaded at
// run time, API 12.0), on a Direct3D 11 device of the selected adapter or on the capture's own
// device, whose NV12 textures it then takes without a copy. A process-wide admission record
// counts open sessions and, after a session could not be torn down cleanly, keeps that session
// alive in quarantine and refuses NVENC for the rest of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "media/frame/frame_memory.h"
#include "media/encode/encoder.h"
#include "media/encode/gpu/gpu_device_access.h"

namespace host::gpu {

struct Adapter;
struct NvencSession;

// The runtime library and the Windows events the backend uses.
struct NvencRuntimeAccess {
  // LoadLibraryExW("nvEncodeAPI64.dll", no file, LOAD_LIBRARY_SEARCH_SYSTEM32); null when absent.
  std::function<void*()> loadLibrary;
  std::function<void*(void* library, const char* name)> symbol;
  std::function<void(void* library)> freeLibrary;
  // CreateEventW (auto-reset, not signalled, unnamed); null with the Windows error on failure.
  std::function<void*(std::uint32_t& error)> createEvent;
  std::function<bool(void* event, std::uint32_t& error)> resetEvent;
  // WaitForSingleObject: 0 signalled, 258 timed out, or another wait result.
  std::function<std::uint32_t(void* event, std::uint32_t milliseconds)> waitEvent;
  std::function<void(void* event)> closeEvent;
  // GetTickCount64 and Sleep.
  std::function<std::uint64_t()> tickMs;
  std::function<void(std::uint32_t milliseconds)> sleepMs;
};
NvencRuntimeAccess platformNvencRuntimeAccess();
NvencRuntimeAccess windowsNvencRuntimeAccess();
NvencRuntimeAccess linuxNvencRuntimeAccess();

// Open NVENC sessions of the process, and the sessions that could not be torn down.
class NvencAdmission {
 public:
  NvencAdmission();
  ~NvencAdmission();
  NvencAdmission(const NvencAdmission&) = delete;
  NvencAdmission& operator=(const NvencAdmission&) = delete;

  std::uint64_t activeSessions() const;
  bool fenced() const;
  std::int32_t lastTeardownStatus() const;
  std::size_t quarantined() const;

 private:
  friend class NvencEncoder;
  mutable std::mutex mutex_;
  std::uint64_t activeSessions_ = 0;
  bool fenced_ = false;
  std::unique_ptr<NvencSession> quarantine_;
  std::int32_t lastTeardownStatus_ = 0;
};
// The process's record: created on first use, never destroyed.
NvencAdmission& nvencAdmission();

struct NvencEnvironment {
  GpuDeviceAccess devices;
  NvencRuntimeAccess runtime;
  FrameMemoryAccess memory;
  NvencAdmission* admission = nullptr;
};
NvencEnvironment platformNvencEnvironment();

// captureDevice: the capture's ID3D11Device when the capture runs on this adapter, else null.
// Throws gpu::Failure or the frame memory errors.
std::unique_ptr<EncoderImplementation> makeNvencEncoder(std::int32_t width, std::int32_t height,
                                                        std::uint32_t frameRate,
                                                        std::uint32_t bitrate,
                                                        const Adapter& adapter,
                                                        void* captureDevice);
std::unique_ptr<EncoderImplementation> makeNvencEncoder(const NvencEnvironment& environment,
                                                        std::int32_t width, std::int32_t height,
                                                        std::uint32_t frameRate,
                                                        std::uint32_t bitrate,
                                                        const Adapter& adapter,
                                                        void* captureDevice);

// The H.264 reference window enableReferenceInvalidation asks for: min(16, max(1, 184320 /
// macroblocks)), 184320 being the MaxDpbMbs of level 5.1.
std::uint32_t nvencReferenceFrames(std::uint32_t width, std::uint32_t height);

}  // namespace host::gpu
