// GPU encoder selection: the hardware adapter inventory, the ranking of at most three candidates,
// and VerifiedCandidates, the trial wrapper that opens the candidates one after the other and
// accepts one only when it reports its adapter and its first picture meets the output contract.
// The encoder owner opens it through gpu::createEncoder; a process-wide memory of the last
// verified GPU puts that GPU early for the next encoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/encode/encoder.h"
#include "media/encode/encoder_settings.h"
#include "media/encode/gpu/gpu_device_access.h"

namespace host {

// 0x10DE nvenc, 0x1002 amf, 0x8086 qsv-mft; any other id throws gpu::Failure 34 "Selected GPU
// vendor has no H264 backend".
EncoderBackendKind backendKindForVendor(std::uint32_t vendorId);

namespace gpu {
// One hardware adapter: LUID (HighPart in the upper 32 bits), PCI vendor and device ids, and its
// description in UTF-8 (empty when longer than 512 bytes).
struct Adapter {
  std::uint64_t luid = 0;
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  std::string name;
};

inline constexpr std::uint32_t kVendorNvidia = 0x10DE;
inline constexpr std::uint32_t kVendorAmd = 0x1002;
inline constexpr std::uint32_t kVendorIntel = 0x8086;

// What a GPU backend reports once it is open on the adapter and has confirmed that its device
// runs there: initialized, hardware verified, the adapter's identity and its name (when at most
// 512 bytes).
EncoderBackendStatus openedOn(const Adapter& adapter);

// The adapter on which a GPU encoder last produced a verified output; any thread.
class ActiveGpuMemory {
 public:
  std::optional<std::uint64_t> read() const;
  // (luid, true) makes luid the active GPU; (luid, false) forgets it when it is the active one.
  void record(std::uint64_t luid, bool verified);

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint64_t> luid_;
};
// The process's memory; lives as long as the process.
ActiveGpuMemory& activeGpuMemory();

// The hardware adapters in the system's high-performance order (at most 256 indexes asked).
// Throws gpu::Failure 33, or the text conversion error for a description that is not UTF-16.
std::vector<Adapter> listAdapters();
std::vector<Adapter> listAdapters(const GpuDeviceAccess& access);

// At most three adapters the selection allows, the capture's adapter first, then the active GPU,
// then inventory order. Throws gpu::Failure 33 or 34 (zero detail).
std::vector<Adapter> matchGpuCandidates(const std::vector<Adapter>& adapters,
                                        const Selection& selection,
                                        std::optional<std::uint64_t> captureAdapter,
                                        std::optional<std::uint64_t> activeGpu);

using BackendFactory = std::function<std::unique_ptr<EncoderImplementation>(const Adapter&)>;
using ActiveGpuRecorder = std::function<void(std::uint64_t luid, bool verified)>;

// The trial wrapper. Construction opens the first usable candidate or throws. Until an output
// has been verified a failing candidate is replaced by the next one for the same picture; after
// that every failure ends the GPU path ("Running GPU encoder failed"). One thread at a time.
class VerifiedCandidates final : public EncoderImplementation {
 public:
  VerifiedCandidates(std::vector<Adapter> candidates, BackendFactory factory,
                     ActiveGpuRecorder recorder);
  ~VerifiedCandidates() override;

  void encode(const std::uint8_t* nv12, std::uint64_t timestamp, std::vector<Frame>& out) override;
  void encodePicture(const EncoderPicture& picture, std::uint64_t timestamp,
                     std::vector<Frame>& out) override;
  void* gpuInputDevice() override;
  void drain(std::vector<Frame>& out) override;
  bool setBitrate(std::uint32_t bitsPerSecond) override;
  std::uint32_t bitrate() override;
  EncoderTuning tuning() override;
  void requestKeyFrame() override;
  bool invalidateReference(std::uint64_t timestamp) override;
  bool enableReferenceInvalidation() override;
  EncoderBackendStatus status() override;

  // How many candidates have been taken from the list.
  std::uint64_t tried() const { return tried_; }
  bool verified() const { return verified_; }

 private:
  const Adapter& current() const { return candidates_[tried_ - 1]; }
  void advance();
  void trial(const std::function<void(std::vector<Frame>&)>& call, std::uint64_t timestamp,
             std::vector<Frame>& out);
  void verifyOutput(const std::vector<Frame>& frames, std::uint64_t timestamp);
  GpuFailureDetail candidateDetail(const std::exception_ptr& error, std::int32_t defaultSite) const;

  std::vector<Adapter> candidates_;
  std::uint64_t tried_ = 0;
  bool verified_ = false;
  std::int32_t failureCode_ = 33;
  GpuFailureDetail failureDetail_;
  BackendFactory factory_;
  ActiveGpuRecorder recorder_;
  std::unique_ptr<EncoderImplementation> backend_;
  std::uint32_t bitrate_ = 0;
  bool hasBitrate_ = false;
};

// The inventory, the vendor backends and the active GPU memory gpu::createEncoder works with.
struct GpuEncoderEnvironment {
  std::function<std::vector<Adapter>()> listAdapters;
  // Holds a reference to the capture's device while the encoder lives.
  std::function<std::shared_ptr<void>(void* device)> retainDevice;
  std::function<std::unique_ptr<EncoderImplementation>(std::int32_t width, std::int32_t height,
                                                       std::uint32_t fps, std::uint32_t bitrate,
                                                       const Adapter& adapter,
                                                       void* captureDevice)>
      openNvenc;
  std::function<std::unique_ptr<EncoderImplementation>(std::int32_t width, std::int32_t height,
                                                       std::uint32_t fps, std::uint32_t bitrate,
                                                       const Adapter& adapter)>
      openAmf;
  std::function<std::unique_ptr<EncoderImplementation>(std::int32_t width, std::int32_t height,
                                                       std::uint32_t fps, std::uint32_t bitrate,
                                                       const Adapter& adapter)>
      openQsvMft;
  ActiveGpuMemory* memory = nullptr;
};
GpuEncoderEnvironment platformGpuEncoderEnvironment();

// An owned, verified GPU backend on the selected (or preferred) adapter; device is the capture's
// borrowed ID3D11Device or null, adapterLuid the capture's adapter. Throws gpu::Failure when no
// candidate works.
std::unique_ptr<EncoderImplementation> createEncoder(std::int32_t width, std::int32_t height,
                                                     std::uint32_t fps, std::uint32_t bitrate,
                                                     const Selection& selection,
                                                     std::optional<std::uint64_t> adapterLuid,
                                                     void* device);
std::unique_ptr<EncoderImplementation> createEncoder(const GpuEncoderEnvironment& environment,
                                                     std::int32_t width, std::int32_t height,
                                                     std::uint32_t fps, std::uint32_t bitrate,
                                                     const Selection& selection,
                                                     std::optional<std::uint64_t> adapterLuid,
                                                     void* device);

// The hardware adapter the virtual display driver should render on: the first of at most three
// NVIDIA, AMD or Intel adapters (inventory order) whose probe returns its own LUID; nothing when
// the inventory is too large, holds a zero or duplicate LUID among them, or no probe succeeds.
// probe confirms a Direct3D 11 device on the adapter (a throwing probe counts as failed);
// inventory failures reach the caller.
std::optional<std::uint64_t> usableHardwareAdapter(
    const std::function<std::vector<Adapter>()>& inventory,
    const std::function<std::optional<std::uint64_t>(const Adapter&)>& probe);

}  // namespace gpu

}  // namespace host
