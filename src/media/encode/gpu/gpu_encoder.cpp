#include "media/encode/gpu/gpu_encoder.h"

#include <algorithm>
#include <new>
#include <set>
#include <string_view>

#include "foundation/text/text.h"
#include "media/frame/media_frame.h"
#include "media/encode/gpu/amf_encoder.h"
#include "media/encode/gpu/nvenc_encoder.h"
#include "media/encode/gpu/qsv_mft_encoder.h"

namespace host {

EncoderBackendKind backendKindForVendor(std::uint32_t vendorId) {
  switch (vendorId) {
    case gpu::kVendorNvidia:
      return EncoderBackendKind::nvenc;
    case gpu::kVendorAmd:
      return EncoderBackendKind::amf;
    case gpu::kVendorIntel:
      return EncoderBackendKind::qsvMft;
    default:
      throw gpu::Failure(34, "Selected GPU vendor has no H264 backend");
  }
}

namespace gpu {
namespace {

constexpr std::size_t kMaxInventory = 256;
constexpr std::size_t kMaxCandidates = 3;
constexpr std::size_t kMaxAdapterNameBytes = 512;

bool isEncoderVendor(std::uint32_t vendorId) {
  return vendorId == kVendorNvidia || vendorId == kVendorAmd || vendorId == kVendorIntel;
}

bool choiceAllows(std::uint8_t choice, std::uint32_t vendorId) {
  switch (choice) {
    case 1:
      return isEncoderVendor(vendorId);
    case 2:
      return vendorId == kVendorNvidia;
    case 3:
      return vendorId == kVendorAmd;
    case 4:
      return vendorId == kVendorIntel;
    default:
      return false;
  }
}

bool reportsCandidate(const EncoderBackendStatus& status, const Adapter& candidate) {
  return status.initialized && status.hardwareVerified && status.adapterLuid == candidate.luid &&
         status.vendorId == candidate.vendorId && status.deviceId == candidate.deviceId;
}

}  // namespace

EncoderBackendStatus openedOn(const Adapter& adapter) {
  EncoderBackendStatus status;
  status.initialized = true;
  status.hardwareVerified = true;
  status.adapterLuid = adapter.luid;
  status.vendorId = adapter.vendorId;
  status.deviceId = adapter.deviceId;
  if (adapter.name.size() <= kMaxAdapterNameBytes) status.adapterName = adapter.name;
  return status;
}

std::optional<std::uint64_t> ActiveGpuMemory::read() const {
  std::lock_guard lock(mutex_);
  return luid_;
}

void ActiveGpuMemory::record(std::uint64_t luid, bool verified) {
  std::lock_guard lock(mutex_);
  if (verified) {
    luid_ = luid;
  } else if (luid_ == luid) {
    luid_.reset();
  }
}

ActiveGpuMemory& activeGpuMemory() {
  static ActiveGpuMemory* memory = new ActiveGpuMemory;
  return *memory;
}

std::vector<Adapter> listAdapters() { return listAdapters(platformGpuDeviceAccess()); }

std::vector<Adapter> listAdapters(const GpuDeviceAccess& access) {
  std::int32_t hr = 0;
  std::unique_ptr<AdapterFactory> factory;
  if (access.createFactory) factory = access.createFactory(hr);
  if (!factory) throw Failure(33, "GPU adapter inventory unavailable");
  const bool byPreference = factory->offersGpuPreference();
  std::vector<Adapter> adapters;
  for (std::uint32_t index = 0; index < kMaxInventory; ++index) {
    std::int32_t descResult = 0;
    AdapterDescription description;
    const std::int32_t result = factory->adapter(index, byPreference, descResult, description);
    if (result == kDxgiErrorNotFound) return adapters;
    if (result < 0) throw Failure(33, "GPU adapter inventory failed");
    if (descResult < 0 || (description.flags & kAdapterFlagSoftware) != 0) continue;
    const auto end = std::find(description.description.begin(), description.description.end(), u'\0');
    if (end == description.description.end()) continue;
    std::string name = toUtf8(std::u16string_view(
        description.description.data(),
        static_cast<std::size_t>(end - description.description.begin())));
    if (name.size() > kMaxAdapterNameBytes) name.clear();
    adapters.push_back({description.luid, description.vendorId, description.deviceId, std::move(name)});
  }
  throw Failure(33, "GPU adapter inventory exceeded its bounded enumeration");
}

std::vector<Adapter> matchGpuCandidates(const std::vector<Adapter>& adapters,
                                        const Selection& selection,
                                        std::optional<std::uint64_t> captureAdapter,
                                        std::optional<std::uint64_t> activeGpu) {
  if (selection.mode == 0 || !selection.valid || adapters.size() > kMaxInventory) {
    throw Failure(33, "GPU selection is unavailable");
  }
  std::vector<Adapter> kept;
  std::set<std::uint64_t> seen;
  for (const Adapter& adapter : adapters) {
    if (adapter.luid == 0) continue;
    if (selection.adapterLuid && *selection.adapterLuid != adapter.luid) continue;
    if (!choiceAllows(selection.mode, adapter.vendorId)) continue;
    if (!seen.insert(adapter.luid).second) {
      throw Failure(33, "GPU inventory contains duplicate identities");
    }
    kept.push_back(adapter);
  }
  const auto rank = [&](const Adapter& adapter) {
    if (captureAdapter && *captureAdapter == adapter.luid) return 0;
    if (activeGpu && *activeGpu == adapter.luid) return 1;
    return 2;
  };
  std::stable_sort(kept.begin(), kept.end(),
                   [&](const Adapter& a, const Adapter& b) { return rank(a) < rank(b); });
  if (kept.size() > kMaxCandidates) kept.resize(kMaxCandidates);
  if (kept.empty()) {
    const bool namedPresent =
        selection.adapterLuid &&
        std::any_of(adapters.begin(), adapters.end(),
                    [&](const Adapter& a) { return a.luid == *selection.adapterLuid; });
    const bool usableButRefused =
        !adapters.empty() && (!selection.adapterLuid || namedPresent);
    throw Failure(usableButRefused ? 34 : 33, "No matching H264 GPU candidate");
  }
  return kept;
}

VerifiedCandidates::VerifiedCandidates(std::vector<Adapter> candidates, BackendFactory factory,
                                       ActiveGpuRecorder recorder)
    : candidates_(std::move(candidates)), factory_(std::move(factory)),
      recorder_(std::move(recorder)) {
  advance();
}

VerifiedCandidates::~VerifiedCandidates() = default;

GpuFailureDetail VerifiedCandidates::candidateDetail(const std::exception_ptr& error,
                                                     std::int32_t defaultSite) const {
  GpuFailureDetail detail = gpuFailureAdapter(error);
  if (detail.site == 0) detail.site = defaultSite;
  detail.vendorId = current().vendorId;
  detail.deviceId = current().deviceId;
  return detail;
}

void VerifiedCandidates::advance() {
  backend_.reset();
  while (tried_ < candidates_.size()) {
    ++tried_;
    const Adapter& candidate = current();
    try {
      std::unique_ptr<EncoderImplementation> backend = factory_(candidate);
      if (!backend || !reportsCandidate(backend->status(), candidate)) {
        throw Failure(38, "GPU candidate initialization identity is invalid", {2, 0, 0, 0});
      }
      if (hasBitrate_ && !backend->setBitrate(bitrate_)) {
        throw Failure(44, "GPU candidate cannot retain the current bitrate", {8, 0, 0, 0});
      }
      backend_ = std::move(backend);
      return;
    } catch (const std::exception&) {
      const std::exception_ptr error = std::current_exception();
      const GpuFailureDetail detail = candidateDetail(error, 1);
      // A fenced NVENC admission says less about the machine than an earlier real failure.
      if (!(detail.site == 108 && failureDetail_.site != 0)) {
        failureCode_ = gpuFailureCode(error);
        failureDetail_ = detail;
      }
    } catch (...) {
      failureCode_ = 38;
      failureDetail_ = {1, 0, candidate.vendorId, candidate.deviceId};
    }
    if (recorder_) recorder_(candidate.luid, false);
  }
  throw Failure(failureCode_, "Bounded GPU candidates did not produce a valid first output",
                failureDetail_);
}

void VerifiedCandidates::verifyOutput(const std::vector<Frame>& frames, std::uint64_t timestamp) {
  if (!reportsCandidate(backend_->status(), current())) {
    throw Failure(42, "GPU output identity was not verified", {3, 0, 0, 0});
  }
  if (frames.size() != 1 || frames[0].timestamp != timestamp) {
    throw Failure(42, "GPU output timing was not verified", {4, 0, 0, 0});
  }
  const Frame& frame = frames[0];
  const AccessUnitInfo info =
      inspectAnnexBAccessUnit(frame.bytes.data(), frame.bytes.size(), kMaxEncodedFrameBytes);
  if (info.hasSlice == 0 || frame.keyFrame != (info.hasIdr != 0)) {
    throw Failure(42, "GPU output did not satisfy the AnnexB contract", {5, 0, 0, 0});
  }
  const bool completeIdr = info.hasIdr != 0 && info.hasSps != 0 && info.hasPps != 0;
  if ((info.hasSps != 0 && info.profileIdc != 66) ||
      ((!verified_ || frame.keyFrame) && !completeIdr)) {
    throw Failure(42, "GPU output did not satisfy the streaming H264 headers contract",
                  {6, 0, 0, 0});
  }
}

void VerifiedCandidates::trial(const std::function<void(std::vector<Frame>&)>& call,
                               std::uint64_t timestamp, std::vector<Frame>& out) {
  for (;;) {
    if (!backend_) {
      throw Failure(failureCode_, "Bounded GPU candidates did not produce a valid first output",
                    failureDetail_);
    }
    const Adapter& candidate = current();
    try {
      std::vector<Frame> frames;
      call(frames);
      verifyOutput(frames, timestamp);
      if (!verified_) {
        verified_ = true;
        if (recorder_) recorder_(candidate.luid, true);
      }
      out.push_back(std::move(frames[0]));
      return;
    } catch (const std::exception&) {
      const std::exception_ptr error = std::current_exception();
      failureCode_ = gpuFailureCode(error);
      failureDetail_ = candidateDetail(error, 10);
    } catch (...) {
      failureCode_ = 40;
      failureDetail_ = {10, 0, candidate.vendorId, candidate.deviceId};
    }
    if (recorder_) recorder_(candidate.luid, false);
    if (verified_) throw Failure(failureCode_, "Running GPU encoder failed", failureDetail_);
    advance();
  }
}

void VerifiedCandidates::encode(const std::uint8_t* nv12, std::uint64_t timestamp,
                                std::vector<Frame>& out) {
  trial([&](std::vector<Frame>& frames) { backend_->encode(nv12, timestamp, frames); }, timestamp,
        out);
}

void VerifiedCandidates::encodePicture(const EncoderPicture& picture, std::uint64_t timestamp,
                                       std::vector<Frame>& out) {
  trial([&](std::vector<Frame>& frames) { backend_->encodePicture(picture, timestamp, frames); },
        timestamp, out);
}

void* VerifiedCandidates::gpuInputDevice() {
  return backend_ ? backend_->gpuInputDevice() : nullptr;
}

void VerifiedCandidates::drain(std::vector<Frame>& /*out*/) {
  if (!backend_) return;
  try {
    std::vector<Frame> frames;
    backend_->drain(frames);
    if (!frames.empty()) throw Failure(42, "GPU encoder delayed output", {7, 0, 0, 0});
  } catch (const std::exception&) {
    const std::exception_ptr error = std::current_exception();
    throw Failure(gpuFailureCode(error), "GPU encoder finish failed", candidateDetail(error, 7));
  }
}

bool VerifiedCandidates::setBitrate(std::uint32_t bitsPerSecond) {
  if (!backend_) return false;
  const Adapter& candidate = current();
  bool agreed = false;
  try {
    agreed = backend_->setBitrate(bitsPerSecond);
  } catch (const std::exception&) {
    const std::exception_ptr error = std::current_exception();
    if (recorder_) recorder_(candidate.luid, false);
    throw Failure(gpuFailureCode(error), "GPU candidate reconfiguration failed",
                  candidateDetail(error, 8));
  } catch (...) {
    if (recorder_) recorder_(candidate.luid, false);
    throw Failure(44, "GPU candidate reconfiguration failed",
                  {8, 0, candidate.vendorId, candidate.deviceId});
  }
  if (!agreed) {
    if (recorder_) recorder_(candidate.luid, false);
    return false;
  }
  bitrate_ = bitsPerSecond;
  hasBitrate_ = true;
  return true;
}

std::uint32_t VerifiedCandidates::bitrate() { return backend_ ? backend_->bitrate() : 0; }

EncoderTuning VerifiedCandidates::tuning() {
  return backend_ ? backend_->tuning() : EncoderTuning{};
}

void VerifiedCandidates::requestKeyFrame() {
  if (backend_) backend_->requestKeyFrame();
}

bool VerifiedCandidates::invalidateReference(std::uint64_t timestamp) {
  return verified_ && backend_ && backend_->invalidateReference(timestamp);
}

bool VerifiedCandidates::enableReferenceInvalidation() {
  return verified_ && backend_ && backend_->enableReferenceInvalidation();
}

EncoderBackendStatus VerifiedCandidates::status() {
  if (!backend_) return {};
  EncoderBackendStatus status = backend_->status();
  status.hardwareVerified = verified_ && status.hardwareVerified;
  return status;
}

GpuEncoderEnvironment platformGpuEncoderEnvironment() {
  GpuEncoderEnvironment environment;
  environment.listAdapters = [] { return listAdapters(); };
  const GpuDeviceAccess access = platformGpuDeviceAccess();
  environment.retainDevice = access.retainDevice;
  environment.openNvenc = [](std::int32_t width, std::int32_t height, std::uint32_t fps,
                             std::uint32_t bitrate, const Adapter& adapter, void* captureDevice) {
    return makeNvencEncoder(width, height, fps, bitrate, adapter, captureDevice);
  };
  environment.openAmf = [](std::int32_t width, std::int32_t height, std::uint32_t fps,
                           std::uint32_t bitrate, const Adapter& adapter) {
    return makeAmfEncoder(width, height, fps, bitrate, adapter);
  };
  environment.openQsvMft = [](std::int32_t width, std::int32_t height, std::uint32_t fps,
                              std::uint32_t bitrate, const Adapter& adapter) {
    return makeQsvMftEncoder(width, height, fps, bitrate, adapter);
  };
  environment.memory = &activeGpuMemory();
  return environment;
}

std::unique_ptr<EncoderImplementation> createEncoder(std::int32_t width, std::int32_t height,
                                                     std::uint32_t fps, std::uint32_t bitrate,
                                                     const Selection& selection,
                                                     std::optional<std::uint64_t> adapterLuid,
                                                     void* device) {
  return createEncoder(platformGpuEncoderEnvironment(), width, height, fps, bitrate, selection,
                       adapterLuid, device);
}

std::unique_ptr<EncoderImplementation> createEncoder(const GpuEncoderEnvironment& environment,
                                                     std::int32_t width, std::int32_t height,
                                                     std::uint32_t fps, std::uint32_t bitrate,
                                                     const Selection& selection,
                                                     std::optional<std::uint64_t> adapterLuid,
                                                     void* device) {
  if (!environment.listAdapters) throw Failure(33, "GPU adapter inventory unavailable");
  const std::vector<Adapter> inventory = environment.listAdapters();
  ActiveGpuMemory* memory = environment.memory;
  const std::optional<std::uint64_t> active =
      memory != nullptr ? memory->read() : std::optional<std::uint64_t>();
  std::shared_ptr<void> captureDevice;
  if (adapterLuid && device != nullptr) {
    captureDevice = environment.retainDevice ? environment.retainDevice(device)
                                             : std::shared_ptr<void>(device, [](void*) {});
  }

  BackendFactory factory = [environment, width, height, fps, bitrate, adapterLuid,
                            captureDevice](const Adapter& candidate)
      -> std::unique_ptr<EncoderImplementation> {
    if (candidate.vendorId == kVendorAmd) {
      if (!environment.openAmf) throw Failure(35, "Installed AMD AMF runtime is unavailable");
      return environment.openAmf(width, height, fps, bitrate, candidate);
    }
    if (candidate.vendorId == kVendorIntel) {
      if (!environment.openQsvMft) {
        throw Failure(36, "Per-adapter hardware encoder API unavailable");
      }
      return environment.openQsvMft(width, height, fps, bitrate, candidate);
    }
    if (!environment.openNvenc) throw Failure(35, "Installed NVENC driver API unavailable");
    void* shared = adapterLuid && *adapterLuid == candidate.luid ? captureDevice.get() : nullptr;
    return environment.openNvenc(width, height, fps, bitrate, candidate, shared);
  };
  ActiveGpuRecorder recorder = [memory](std::uint64_t luid, bool verified) {
    if (memory != nullptr) memory->record(luid, verified);
  };
  std::vector<Adapter> candidates = matchGpuCandidates(inventory, selection, adapterLuid, active);
  return std::make_unique<VerifiedCandidates>(std::move(candidates), std::move(factory),
                                              std::move(recorder));
}

std::optional<std::uint64_t> usableHardwareAdapter(
    const std::function<std::vector<Adapter>()>& inventory,
    const std::function<std::optional<std::uint64_t>(const Adapter&)>& probe) {
  const std::vector<Adapter> adapters = inventory();
  if (adapters.size() > kMaxInventory) return std::nullopt;
  std::vector<const Adapter*> hardware;
  std::set<std::uint64_t> seen;
  for (const Adapter& adapter : adapters) {
    if (!isEncoderVendor(adapter.vendorId)) continue;
    if (adapter.luid == 0 || !seen.insert(adapter.luid).second) return std::nullopt;
    hardware.push_back(&adapter);
  }
  std::size_t probed = 0;
  for (const Adapter* adapter : hardware) {
    if (probed == kMaxCandidates) break;
    ++probed;
    std::optional<std::uint64_t> found;
    try {
      if (probe) found = probe(*adapter);
    } catch (...) {
      found.reset();
    }
    if (found && *found == adapter->luid) return found;
  }
  return std::nullopt;
}

}  // namespace gpu
}  // namespace host
