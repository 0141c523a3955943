/*
 * Encodes NV12 pictures to H.264 Baseline on one chosen NVIDIA adapter through the NVENC driver,
 * returning each compressed frame before the call ends. Construction takes an admission, opens a
 * device, driver library and encoder session, checks capabilities and builds four input/output
 * slots; any failure on the way runs the same teardown as the destructor. Pictures arrive either
 * as bytes copied into a driver buffer or as a texture that is registered and mapped, and both
 * paths meet in one submit step that waits, validates and copies the output. Teardown drains the
 * encoder before releasing anything. A session that can't be drained or released is parked in the
 * shared admission record, which then refuses new encoders.
 */
#include "media/encode/gpu/nvenc_encoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <limits>
#include <stdexcept>

#include "media/frame/media_frame.h"
#include "media/encode/gpu/gpu_encoder.h"
#include "media/encode/gpu/nvenc_api.h"

namespace host::gpu {

using nvenc::Status;

// One set of driver resources for a picture. Both buffers belong to the encoder session and must
// be destroyed before it, while the event is an operating system handle that is closed afterwards.
struct NvencPipelineSlot {
  void* inputBuffer = nullptr;
  void* bitstreamBuffer = nullptr;
  void* completionEvent = nullptr;
  // Kept apart from completionEvent because open() can fail between creating the event and
  // registering it; teardown then closes the handle without trying to unregister it.
  bool eventRegistered = false;
};

// A cached link between a texture and its driver registration. While valid, it holds one texture
// reference, which must be released only after the registration is gone.
struct NvencRegistration {
  void* texture = nullptr;
  void* registered = nullptr;
  // Value of useCounter at the last lookup; the smallest one marks the entry to evict.
  std::uint64_t lastUse = 0;
  bool valid = false;
};

// Everything teardown has to release, kept apart from the encoder object so that it can outlive
// it. The raw pointers have no destructor behind them: closeSession() must release them or move
// them to quarantine.
struct NvencSession {
  void* library = nullptr;
  void* encoder = nullptr;
  nvenc::FunctionList functions{};
  std::unique_ptr<EncoderDevice> device;
  std::array<NvencPipelineSlot, 4> slots{};
  void* flushEvent = nullptr;
  bool initialized = false;
  bool flushRegistered = false;
  // Set just before a picture is handed to the driver and cleared once its output is unlocked. If
  // still set at teardown, the driver may be using the buffers, so they can't be freed without a
  // successful drain.
  bool pictureInFlight = false;
  std::array<NvencRegistration, 4> registrations{};
  std::uint64_t useCounter = 0;
  // The mapped texture input, if any. It is stored here rather than in a local so that teardown
  // can unmap it when submit() throws.
  void* currentMapping = nullptr;
  // Serves two purposes: in a live session it is an empty record allocated up front for
  // quarantine, and in a quarantined one it links to the next quarantined session.
  std::unique_ptr<NvencSession> spare;
};

// Constructor and destructor are defined here because quarantine_ owns NvencSession objects, and
// deleting them needs the complete type above.
NvencAdmission::NvencAdmission() = default;
NvencAdmission::~NvencAdmission() = default;

std::uint64_t NvencAdmission::activeSessions() const {
  std::lock_guard lock(mutex_);
  return activeSessions_;
}

bool NvencAdmission::fenced() const {
  std::lock_guard lock(mutex_);
  return fenced_;
}

// Written only when a teardown is incomplete, so a later clean teardown leaves the earlier value
// in place. It may hold an NVENC status, a wait result or an event error code.
std::int32_t NvencAdmission::lastTeardownStatus() const {
  std::lock_guard lock(mutex_);
  return lastTeardownStatus_;
}

// Walks the quarantine list through its spare links. Two failed teardowns give a head whose spare
// is the earlier one, so the result is 2.
std::size_t NvencAdmission::quarantined() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const NvencSession* s = quarantine_.get(); s != nullptr; s = s->spare.get()) ++count;
  return count;
}

// Allocated once and not deleted, so its destructor doesn't run at process exit and quarantined
// sessions keep their device and textures until the process ends.
NvencAdmission& nvencAdmission() {
  static NvencAdmission* admission = new NvencAdmission;
  return *admission;
}

// Each environment built here points at the same admission record, so one incomplete teardown
// blocks later encoders across the process. A caller that builds its own environment can supply a
// separate record.
NvencEnvironment platformNvencEnvironment() {
  NvencEnvironment environment;
  environment.devices = platformGpuDeviceAccess();
  environment.runtime = platformNvencRuntimeAccess();
  environment.memory = platformFrameMemoryAccess();
  environment.admission = &nvencAdmission();
  return environment;
}

// Derives the reference frame count from the picture size in 16x16 macroblocks, rounded up, and
// keeps it within 1 to 16. For 1920x1080, 120 * 68 = 8160 macroblocks give 22, capped to 16; for
// 3840x2160, 240 * 135 = 32400 give 5. A zero size counts as one macroblock, which avoids a
// division by zero and yields 16.
std::uint32_t nvencReferenceFrames(std::uint32_t width, std::uint32_t height) {
  const std::uint64_t macroblocks =
      ((static_cast<std::uint64_t>(width) + 15) / 16) * ((static_cast<std::uint64_t>(height) + 15) / 16);
  const std::uint64_t frames = std::max<std::uint64_t>(1, 184320 / std::max<std::uint64_t>(macroblocks, 1));
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(16, frames));
}

namespace {

// Budget for one picture's output, covering the event wait and the lock retries together, and
// separately for the drain at teardown.
constexpr std::uint32_t kDeadlineMs = 250;
constexpr std::uint32_t kWaitObject0 = 0;
// Also used as a stand-alone result when the drain budget is already spent and no wait is made.
constexpr std::uint32_t kWaitTimeout = 258;

// Picks the failure code from the driver status, falling back to the caller's code. Out of memory
// while submitting, for example, reports 39 instead of the 40 passed in. The raw status and the
// site number travel with the exception, so call sites that share a code can still be told apart.
[[noreturn]] void failStatus(Status status, std::int32_t defaultCode, std::int32_t site,
                             const char* text) {
  std::int32_t code = defaultCode;
  if (status == nvenc::kErrOutOfMemory) {
    code = 39;
  } else if (status == nvenc::kErrInvalidVersion) {
    code = 36;
  } else if (status == nvenc::kErrInvalidEncoderDevice || status == nvenc::kErrInvalidDevice ||
             status == nvenc::kErrDeviceNotExist) {
    code = 43;
  }
  throw Failure(code, text, {site, static_cast<std::uint32_t>(status), 0, 0});
}

void check(Status status, std::int32_t defaultCode, std::int32_t site, const char* text) {
  if (status != nvenc::kSuccess) failStatus(status, defaultCode, site, text);
}

// For results that break this encoder's own expectations rather than driver calls that failed; the
// code is used unchanged, with no status mapping.
[[noreturn]] void failContract(std::int32_t code, std::int32_t site, const char* text,
                               std::uint32_t nativeStatus = 0) {
  throw Failure(code, text, {site, nativeStatus, 0, 0});
}

// Parameter records are large; they live on the heap, zeroed.
template <typename T>
std::unique_ptr<T> zeroed() {
  // The memset also overwrites padding and any default member values, so callers must set the
  // version field afterwards, as NVENC checks it on its structures.
  auto value = std::make_unique<T>();
  std::memset(static_cast<void*>(value.get()), 0, sizeof(T));
  return value;
}

// Overwrites the low-latency settings in a config that already holds preset or current values;
// fields not named here keep what they had. open() calls it with withReferences false, and
// enableReferenceInvalidation() calls it again with true.
void configureNvencH264(nvenc::Config& config, std::uint32_t width, std::uint32_t height,
                        std::uint32_t frameRate, std::uint32_t bitrate, bool canInvalidate,
                        bool multipleReferences, bool withReferences) {
  config.version = nvenc::kConfigVersion;
  config.profileGUID = nvenc::kProfileBaseline;
  // No periodic key frames: together with the matching idrPeriod below, an IDR is expected only
  // for the first picture, on request or after a reset.
  config.gopLength = nvenc::kInfiniteGop;
  config.frameIntervalP = 1;
  config.frameFieldMode = nvenc::kFrameFieldModeFrame;

  nvenc::RateControlParams& rc = config.rcParams;
  rc.rateControlMode = nvenc::kRateControlCbr;
  rc.averageBitRate = std::max<std::uint32_t>(bitrate, 1);
  rc.maxBitRate = rc.averageBitRate;
  // The buffer holds one frame's share of the bitrate, which limits how far a single picture can
  // overshoot. At 6000000 bit/s and 60 fps that is 100000 bits. The inner and outer max avoid a
  // division by zero and a zero size.
  rc.vbvBufferSize = std::max<std::uint32_t>(rc.averageBitRate / std::max<std::uint32_t>(frameRate, 1), 1);
  rc.vbvInitialDelay = rc.vbvBufferSize;
  // Only these bits are touched, so other preset flags survive. Lookahead has to be off because it
  // would hold pictures back, which submit() treats as a failure.
  rc.flags &= ~(nvenc::kRcEnableAq | nvenc::kRcEnableLookahead | nvenc::kRcEnableTemporalAq);
  rc.flags |= nvenc::kRcZeroReorderDelay;
  rc.lookaheadDepth = 0;

  nvenc::H264Config& h264 = config.encodeCodecConfig.h264Config;
  // SPS and PPS must be present in the stream and repeated with IDR pictures; lockedFrame()
  // rejects an IDR that lacks either.
  h264.flags &= ~nvenc::kH264DisableSpsPps;
  h264.flags |= nvenc::kH264RepeatSpsPps;
  h264.level = 0;
  h264.idrPeriod = nvenc::kInfiniteGop;
  // Baseline profile doesn't allow CABAC, so the entropy coder has to be CAVLC.
  h264.entropyCodingMode = nvenc::kEntropyCavlc;
  h264.chromaFormatIDC = 1;

  nvenc::H264VuiParameters& vui = h264.h264VUIParameters;
  // These fields only label the stream for the decoder. Nothing here converts pixels, so the NV12
  // input must already match the range and matrix they announce.
  vui.videoSignalTypePresentFlag = 1;
  vui.videoFormat = 5;
  vui.videoFullRangeFlag = 0;
  vui.colourDescriptionPresentFlag = 1;
  vui.colourPrimaries = 2;
  vui.transferCharacteristics = 2;
  vui.colourMatrix = 6;

  // Keeps older frames available as references while each P picture still predicts from one. That
  // leaves the encoder something to fall back on after newer references are invalidated.
  if (withReferences && canInvalidate && multipleReferences) {
    h264.numRefL0 = nvenc::kNumRefFrames1;
    h264.maxNumRefFrames = nvencReferenceFrames(width, height);
  }
}

}  // namespace

// Handles one picture at a time and holds no lock for its own state, so the caller must not
// overlap calls on the same object. Only the admission record is guarded by a mutex.
class NvencEncoder final : public EncoderImplementation {
 public:
  NvencEncoder(const NvencEnvironment& environment, std::int32_t width, std::int32_t height,
               std::uint32_t frameRate, std::uint32_t bitrate, const Adapter& adapter,
               void* captureDevice)
      : env_(environment), session_(std::make_unique<NvencSession>()) {
    // Allocated before anything can fail, so that parking a broken session later doesn't depend on
    // getting memory for the record.
    session_->spare = std::make_unique<NvencSession>();
    // Stays outside the try block: if admission is refused, nothing was counted, and
    // closeSession() would wrongly take one off the count.
    admit();
    try {
      open(width, height, frameRate, bitrate, adapter, captureDevice);
    } catch (...) {
      // A constructor that throws doesn't run the destructor, so the partly opened session must be
      // torn down here.
      closeSession();
      throw;
    }
  }

  ~NvencEncoder() override {
    referenceHistory_.clear();
    closeSession();
  }

  // Takes tightly packed NV12: width * height luma bytes followed directly by half as many
  // interleaved chroma bytes. Copies them into the slot's input buffer and passes that to
  // submit().
  void encode(const std::uint8_t* nv12, std::uint64_t timestamp, std::vector<Frame>& out) override {
    if (nv12 == nullptr || !timestampAccepted(timestamp)) {
      failContract(42, 100, "GPU input timestamp is invalid");
    }
    const nvenc::FunctionList& f = session_->functions;
    // submit() computes the same index, because pictureCount_ advances only at its end. Input,
    // output and event therefore come from one slot, and a failed picture leaves the index
    // unchanged.
    NvencPipelineSlot& slot = session_->slots[pictureCount_ % 4];
    nvenc::LockInputBuffer lock{};
    lock.version = nvenc::kLockInputBufferVersion;
    lock.flags = nvenc::kLockDoNotWait;
    lock.inputBuffer = slot.inputBuffer;
    check(f.nvEncLockInputBuffer(session_->encoder, &lock), 40, 110, "Lock GPU NV12 input");
    // A pitch below the width would make rows overlap and the last one run past the buffer. The
    // buffer is unlocked before throwing so that it isn't left locked in the session.
    if (lock.bufferDataPtr == nullptr || lock.pitch < width_) {
      f.nvEncUnlockInputBuffer(session_->encoder, slot.inputBuffer);
      failContract(42, 101, "GPU NV12 pitch is invalid");
    }
    auto* destination = static_cast<std::uint8_t*>(lock.bufferDataPtr);
    // Luma rows plus half as many chroma rows: 1080 gives 1620. Rows are copied one by one because
    // the driver's pitch may exceed the width; with width 1920 and pitch 2048, row 1 moves from
    // offset 1920 to 2048.
    const std::uint32_t rows = height_ + height_ / 2;
    for (std::uint32_t r = 0; r < rows; ++r) {
      std::memcpy(destination + static_cast<std::size_t>(lock.pitch) * r,
                  nv12 + static_cast<std::size_t>(width_) * r, width_);
    }
    check(f.nvEncUnlockInputBuffer(session_->encoder, slot.inputBuffer), 40, 110,
          "Unlock GPU NV12 input");
    submit(slot.inputBuffer, nvenc::kBufferFormatNv12, lock.pitch, timestamp, out);
  }

  // Uses the texture directly only if it lives on the very device the session was opened on, as
  // NVENC can't register a texture from another device. In all other cases the picture's bytes go
  // through the copying path.
  void encodePicture(const EncoderPicture& picture, std::uint64_t timestamp,
                     std::vector<Frame>& out) override {
    TextureDescription description;
    if (picture.texture != nullptr && gpuInput_ && env_.devices.describeTexture &&
        env_.devices.describeTexture(picture.texture, description) &&
        description.device == session_->device->native()) {
      encodeTexture(picture.texture, description, timestamp, out);
      return;
    }
    encode(encoderPictureBytes(picture), timestamp, out);
  }

  // Null tells the caller that textures won't be taken directly, either because the capture device
  // wasn't adopted or because the driver lacks a resource function.
  void* gpuInputDevice() override { return gpuInput_ ? session_->device->native() : nullptr; }

  // Changes the rate without a reset or a forced key frame. Returns false if the driver can't do
  // it or the value lies outside 500000 to 100000000, and throws if the driver refuses the change.
  // An unchanged value succeeds without a driver call, even outside that range.
  bool setBitrate(std::uint32_t newBitrate) override {
    if (newBitrate == bitrate_) return true;
    if (!dynamicBitrate_ || newBitrate < 500000 || newBitrate > 100000000) return false;
    // Works on a copy so that a refused change leaves config_ and bitrate_ describing what the
    // encoder still runs with.
    auto changed = std::make_unique<nvenc::Config>(*config_);
    nvenc::RateControlParams& rc = changed->rcParams;
    rc.averageBitRate = std::max<std::uint32_t>(newBitrate, 1);
    rc.maxBitRate = rc.averageBitRate;
    rc.vbvBufferSize = std::max<std::uint32_t>(rc.averageBitRate / std::max<std::uint32_t>(frameRate_, 1), 1);
    rc.vbvInitialDelay = rc.vbvBufferSize;
    const Status status = reconfigure(*changed, 0);
    if (status != nvenc::kSuccess) failStatus(status, 44, 111, "Reconfigure GPU H264 bitrate");
    config_ = std::move(changed);
    // The move freed the old config, so the stored pointer must follow; otherwise the next
    // reconfigure() would copy parameters with a dangling pointer.
    initParams_->encodeConfig = config_.get();
    bitrate_ = newBitrate;
    return true;
  }

  std::uint32_t bitrate() override { return bitrate_; }
  EncoderTuning tuning() override { return {66, -1, false}; }
  // Only sets a flag. submit() clears it after a frame was delivered, so a failed picture doesn't
  // lose the request.
  void requestKeyFrame() override { keyFrameRequested_ = true; }

  // Switches the running encoder to several reference frames, which takes a reset and a fresh IDR.
  // Works once: it returns false if already enabled, unsupported or refused, and in those cases no
  // member has changed.
  bool enableReferenceInvalidation() override {
    if (historyEnabled_ || !canInvalidate_ || !multipleReferences_) return false;
    auto changed = std::make_unique<nvenc::Config>(*config_);
    configureNvencH264(*changed, width_, height_, frameRate_, bitrate_, canInvalidate_,
                       multipleReferences_, true);
    if (reconfigure(*changed, nvenc::kReconfigureResetEncoder | nvenc::kReconfigureForceIdr) !=
        nvenc::kSuccess) {
      return false;
    }
    // The history covers as many pictures as the encoder may keep as references, for example 5 at
    // 3840x2160.
    historyCapacity_ = std::max<std::uint64_t>(changed->encodeCodecConfig.h264Config.maxNumRefFrames, 1);
    config_ = std::move(changed);
    initParams_->encodeConfig = config_.get();
    // Makes submit() mark the next picture as forced IDR as well, so lockedFrame() verifies that
    // the restart really happened.
    keyFrameRequested_ = true;
    referenceHistory_.clear();
    historyEnabled_ = true;
    return true;
  }

  // Searches from the newest entry, since recent frames are the likely targets. Returns false if
  // the timestamp has left the history, for instance after a key frame cleared it, or if the
  // driver refuses; a caller can then ask for a key frame instead.
  bool invalidateReference(std::uint64_t timestamp) override {
    if (!historyEnabled_ || referenceHistory_.empty()) return false;
    const auto found = std::find(referenceHistory_.rbegin(), referenceHistory_.rend(), timestamp);
    if (found == referenceHistory_.rend()) return false;
    for (auto newer = found.base(); newer != referenceHistory_.end(); ++newer) {
      if (session_->functions.nvEncInvalidateRefFrames(session_->encoder, *newer) !=
          nvenc::kSuccess) {
        return false;
      }
    }
    return true;
  }

  EncoderBackendStatus status() override { return status_; }

 private:
  // Check and increment happen under one lock, so a fence set by another encoder's teardown can't
  // slip in between. Each successful call is matched by one decrement in closeSession().
  void admit() {
    NvencAdmission& admission = *env_.admission;
    std::lock_guard lock(admission.mutex_);
    if (admission.fenced_ || admission.activeSessions_ == std::numeric_limits<std::uint64_t>::max()) {
      throw Failure(43, "NVENC admission fenced after incomplete teardown",
                    {108, static_cast<std::uint32_t>(admission.lastTeardownStatus_), 0, 0});
    }
    admission.activeSessions_ += 1;
  }

  // Timestamps must fit a signed 64-bit value and strictly increase: after 1000, another 1000 is
  // refused and 1001 is accepted. This keeps the reference history free of duplicates. The last
  // test stops pictureCount_ from wrapping to 0, which would look like a first picture.
  bool timestampAccepted(std::uint64_t timestamp) const {
    if (timestamp > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    if (hasLastTimestamp_ && timestamp <= lastTimestamp_) return false;
    return pictureCount_ != std::numeric_limits<std::uint64_t>::max();
  }

  // Acquires resources in dependency order and stores each in session_ at once, so that
  // closeSession() can undo an open that stopped at any step.
  void open(std::int32_t width, std::int32_t height, std::uint32_t frameRate,
            std::uint32_t bitrate, const Adapter& adapter, void* captureDevice) {
    width_ = static_cast<std::uint32_t>(width);
    height_ = static_cast<std::uint32_t>(height);
    frameRate_ = frameRate;
    bitrate_ = bitrate;
    requireFrameMemory(env_.memory, width, height, 0, 12, true);
    if (adapter.vendorId != kVendorNvidia) throw Failure(34, "Selected adapter is not an NVIDIA GPU");

    FoundAdapter found = findExactAdapter(
        env_.devices, adapter,
        {"NVENC adapter inventory unavailable", "NVENC adapter inventory failed",
         "Selected NVENC adapter disappeared", false});
    AdapterDescription shared;
    // The capture device is adopted only if it sits on the selected adapter. Sharing it is what
    // later allows its textures to be encoded without a copy.
    if (captureDevice != nullptr && env_.devices.deviceAdapter &&
        env_.devices.deviceAdapter(captureDevice, shared) && describesAdapter(shared, adapter)) {
      session_->device = env_.devices.adoptDevice(captureDevice);
      if (session_->device) {
        // The device is now used by both capture and encoding, possibly from different threads, so
        // its multithread protection is turned on where available.
        if (env_.devices.protectMultithreaded) env_.devices.protectMultithreaded(captureDevice);
        sharedDevice_ = true;
      }
    }
    // Reached without a usable capture device. The encoder then has a device of its own,
    // sharedDevice_ stays false and pictures go through the copying path.
    if (!session_->device) {
      std::int32_t hr = 0;
      session_->device = found.factory->createDevice(found.index, kCreateDeviceBgraSupport, hr);
      if (!session_->device) throw Failure(38, "Selected NVENC D3D11 device could not be created");
    }

    session_->library = env_.runtime.loadLibrary ? env_.runtime.loadLibrary() : nullptr;
    if (session_->library == nullptr) throw Failure(35, "Installed NVENC driver API unavailable");
    const auto maxVersion = reinterpret_cast<nvenc::PfnGetMaxSupportedVersion>(
        env_.runtime.symbol(session_->library, "NvEncodeAPIGetMaxSupportedVersion"));
    if (maxVersion == nullptr) throw Failure(36, "NVENC API entry unavailable");
    std::uint32_t version = 0;
    check(maxVersion(&version), 36, 109, "Query NVENC driver API version");
    if (version < nvenc::kRequiredMaxVersion) {
      throw Failure(36, "Installed NVENC API is older than this pinned structure ABI");
    }
    nvenc::FunctionList& f = session_->functions;
    // The version must be set before the call, because the driver uses it to decide which table
    // layout to fill.
    f.version = nvenc::kFunctionListVersion;
    const auto createInstance = reinterpret_cast<nvenc::PfnCreateInstance>(
        env_.runtime.symbol(session_->library, "NvEncodeAPICreateInstance"));
    if (createInstance == nullptr) throw Failure(36, "NVENC API entry unavailable");
    check(createInstance(&f), 36, 109, "Create NVENC API function table");
    // Lists the functions this encoder can't work without. The resource functions and
    // nvEncInvalidateRefFrames are left out because they only switch off texture input and
    // reference invalidation when absent.
    const bool complete =
        f.nvEncOpenEncodeSessionEx && f.nvEncGetEncodeCaps && f.nvEncGetEncodeProfileGUIDCount &&
        f.nvEncGetEncodeProfileGUIDs && f.nvEncGetInputFormatCount && f.nvEncGetInputFormats &&
        f.nvEncGetEncodePresetConfigEx && f.nvEncInitializeEncoder && f.nvEncCreateInputBuffer &&
        f.nvEncDestroyInputBuffer && f.nvEncCreateBitstreamBuffer &&
        f.nvEncDestroyBitstreamBuffer && f.nvEncEncodePicture && f.nvEncLockBitstream &&
        f.nvEncUnlockBitstream && f.nvEncLockInputBuffer && f.nvEncUnlockInputBuffer &&
        f.nvEncRegisterAsyncEvent && f.nvEncUnregisterAsyncEvent && f.nvEncReconfigureEncoder &&
        f.nvEncDestroyEncoder;
    if (!complete) throw Failure(36, "NVENC function table is incomplete");
    gpuInput_ = sharedDevice_ && f.nvEncRegisterResource && f.nvEncUnregisterResource &&
                f.nvEncMapInputResource && f.nvEncUnmapInputResource;

    auto openParams = zeroed<nvenc::OpenEncodeSessionExParams>();
    openParams->version = nvenc::kOpenSessionVersion;
    openParams->deviceType = nvenc::kDeviceTypeDirectX;
    openParams->device = session_->device->native();
    openParams->apiVersion = nvenc::kApiVersion;
    check(f.nvEncOpenEncodeSessionEx(openParams.get(), &session_->encoder), 38, 109,
          "Open selected GPU NVENC session");

    // Must come before the config is built, which depends on canInvalidate_ and
    // multipleReferences_, and after the session is open, since capabilities are asked of it.
    readCapabilities();
    requireBaselineAndNv12();

    auto preset = zeroed<nvenc::PresetConfig>();
    preset->version = nvenc::kPresetConfigVersion;
    preset->presetCfg.version = nvenc::kConfigVersion;
    check(f.nvEncGetEncodePresetConfigEx(session_->encoder, nvenc::kCodecH264, nvenc::kPresetP1,
                                         nvenc::kTuningUltraLowLatency, preset.get()),
          37, 109, "Query GPU low-latency H264 preset");
    config_ = std::make_unique<nvenc::Config>(preset->presetCfg);
    configureNvencH264(*config_, width_, height_, frameRate_, bitrate_, canInvalidate_,
                       multipleReferences_, false);

    // Kept as a member because reconfigure() has to send the full set of parameters again.
    initParams_ = zeroed<nvenc::InitializeParams>();
    nvenc::InitializeParams& init = *initParams_;
    init.version = nvenc::kInitializeParamsVersion;
    init.encodeGUID = nvenc::kCodecH264;
    init.presetGUID = nvenc::kPresetP1;
    // The maximum equals the current size, so this session can't be reconfigured to a larger
    // picture.
    init.encodeWidth = init.darWidth = init.maxEncodeWidth = width_;
    init.encodeHeight = init.darHeight = init.maxEncodeHeight = height_;
    init.frameRateNum = frameRate_;
    init.frameRateDen = 1;
    // Output completion is reported through events, which submit() waits on; readCapabilities()
    // has already confirmed support.
    init.enableEncodeAsync = 1;
    // The driver chooses picture types, and submit() only steps in to force an IDR.
    init.enablePTD = 1;
    init.encodeConfig = config_.get();
    init.tuningInfo = nvenc::kTuningUltraLowLatency;
    check(f.nvEncInitializeEncoder(session_->encoder, &init), 38, 109,
          "Initialize selected GPU H264 encoder");
    session_->initialized = true;

    std::uint32_t error = 0;
    // Set up ahead of the slots so that a failure while building them can still drain the encoder
    // with an end-of-stream picture.
    session_->flushEvent = env_.runtime.createEvent(error);
    if (session_->flushEvent == nullptr) {
      throw Failure(39, "Allocate GPU flush event", {108, error, 0, 0});
    }
    nvenc::EventParams flush{};
    flush.version = nvenc::kEventParamsVersion;
    flush.completionEvent = session_->flushEvent;
    check(f.nvEncRegisterAsyncEvent(session_->encoder, &flush), 38, 108, "Register GPU flush event");
    session_->flushRegistered = true;

    // Each handle is stored as soon as it exists. If the third slot fails, teardown finds two
    // complete slots, one partial one and one still null.
    for (NvencPipelineSlot& slot : session_->slots) {
      auto input = zeroed<nvenc::CreateInputBuffer>();
      input->version = nvenc::kCreateInputBufferVersion;
      input->width = width_;
      input->height = height_;
      input->bufferFmt = nvenc::kBufferFormatNv12;
      check(f.nvEncCreateInputBuffer(session_->encoder, input.get()), 39, 109,
            "Allocate GPU H264 input");
      slot.inputBuffer = input->inputBuffer;
      auto output = zeroed<nvenc::CreateBitstreamBuffer>();
      output->version = nvenc::kCreateBitstreamBufferVersion;
      check(f.nvEncCreateBitstreamBuffer(session_->encoder, output.get()), 39, 109,
            "Allocate GPU H264 output");
      slot.bitstreamBuffer = output->bitstreamBuffer;
      slot.completionEvent = env_.runtime.createEvent(error);
      if (slot.completionEvent == nullptr) throw Failure(39, "Allocate GPU completion event");
      nvenc::EventParams event{};
      event.version = nvenc::kEventParamsVersion;
      event.completionEvent = slot.completionEvent;
      check(f.nvEncRegisterAsyncEvent(session_->encoder, &event), 38, 109,
            "Register GPU completion event");
      slot.eventRegistered = true;
    }

    // The device was made on (or adopted from) exactly this adapter, whose identity was read
    // back.
    status_ = openedOn(adapter);
  }

  // A failed optional query returns 0, which callers read as "no stated limit" or "not supported".
  // A failed required query throws, and so does a negative value in either case.
  std::int64_t queryCap(std::uint32_t capability, bool optional) {
    nvenc::CapsParam param{};
    param.version = nvenc::kCapsParamVersion;
    param.capsToQuery = capability;
    int value = 0;
    const Status status =
        session_->functions.nvEncGetEncodeCaps(session_->encoder, nvenc::kCodecH264, &param, &value);
    if (status != nvenc::kSuccess) {
      if (optional) return 0;
      failStatus(status, 37, 109, "Query selected GPU H264 capability");
    }
    if (value < 0) throw Failure(37, "GPU H264 capability is invalid");
    return value;
  }

  void readCapabilities() {
    const std::int64_t widthMin = queryCap(nvenc::kCapsWidthMin, true);
    const std::int64_t heightMin = queryCap(nvenc::kCapsHeightMin, true);
    const std::int64_t widthMax = queryCap(nvenc::kCapsWidthMax, false);
    const std::int64_t heightMax = queryCap(nvenc::kCapsHeightMax, false);
    const std::int64_t mbNumMax = queryCap(nvenc::kCapsMbNumMax, true);
    const std::int64_t mbPerSecMax = queryCap(nvenc::kCapsMbPerSecMax, true);
    // Counts macroblocks with sizes rounded up, so 1920x1080 gives 120 * 68 = 8160.
    const std::int64_t macroblocks =
        static_cast<std::int64_t>((width_ + 15) / 16) * static_cast<std::int64_t>((height_ + 15) / 16);
    // The order matters: frameRate_ is tested for zero before it is used as a divisor. Odd sizes
    // are refused because NV12 stores chroma at half resolution. Dividing the per-second limit
    // avoids a large product; at 60 fps, 489600 / 60 = 8160 just admits 1920x1080, while 489599
    // gives 8159 and fails.
    bool accepted = width_ != 0 && height_ != 0 && frameRate_ != 0 && width_ % 2 == 0 &&
                    height_ % 2 == 0 && widthMax != 0 && heightMax != 0 && width_ >= widthMin &&
                    height_ >= heightMin && width_ <= widthMax && height_ <= heightMax &&
                    (mbNumMax == 0 || mbNumMax >= macroblocks) &&
                    (mbPerSecMax == 0 || mbPerSecMax / frameRate_ >= macroblocks);
    if (accepted) {
      accepted = queryCap(nvenc::kCapsAsyncEncodeSupport, false) != 0 &&
                 queryCap(nvenc::kCapsSupportCustomVbvBufSize, false) != 0;
    }
    if (!accepted) {
      throw Failure(37, "Selected GPU cannot satisfy the requested low-latency H264 picture");
    }
    dynamicBitrate_ = queryCap(nvenc::kCapsSupportDynBitrateChange, true) != 0;
    // Both are needed: the capability can be reported by a driver whose table has no such
    // function.
    canInvalidate_ = queryCap(nvenc::kCapsSupportRefPicInvalidation, true) != 0 &&
                     session_->functions.nvEncInvalidateRefFrames != nullptr;
    multipleReferences_ = queryCap(nvenc::kCapsSupportMultipleRefFrames, true) != 0;
  }

  // A runtime inventory (profiles, input formats): a count of 1 to 256, then that many
  // entries, one of which must be wanted.
  template <typename Entry, typename CountCall, typename ReadCall>
  void requireListed(CountCall countCall, ReadCall readCall, const Entry& wanted,
                     const char* countText, const char* invalidText, const char* readText,
                     const char* missingText) {
    std::uint32_t count = 0;
    check(countCall(&count), 37, 109, countText);
    if (count < 1 || count > 256) throw Failure(37, invalidText);
    std::vector<Entry> entries(count);
    std::uint32_t returned = 0;
    check(readCall(entries.data(), count, &returned), 37, 109, readText);
    // The driver may return fewer entries than it counted, so only that part is searched; the rest
    // are default values. A larger number is refused first because the search would run past the
    // vector.
    if (returned > count ||
        std::find(entries.begin(), entries.begin() + returned, wanted) == entries.begin() + returned) {
      throw Failure(37, missingText);
    }
  }

  // Both properties are fixed by configureNvencH264() and the slot buffers, so their absence is
  // reported here with a specific message instead of a general initialization error later.
  void requireBaselineAndNv12() {
    const nvenc::FunctionList& f = session_->functions;
    void* encoder = session_->encoder;
    requireListed(
        [&](std::uint32_t* count) { return f.nvEncGetEncodeProfileGUIDCount(encoder, nvenc::kCodecH264, count); },
        [&](nvenc::Guid* guids, std::uint32_t size, std::uint32_t* returned) {
          return f.nvEncGetEncodeProfileGUIDs(encoder, nvenc::kCodecH264, guids, size, returned);
        },
        nvenc::kProfileBaseline, "Query GPU H264 profiles", "GPU H264 profile inventory is invalid",
        "Read GPU H264 profiles", "GPU H264 Baseline profile unavailable");
    requireListed(
        [&](std::uint32_t* count) { return f.nvEncGetInputFormatCount(encoder, nvenc::kCodecH264, count); },
        [&](std::uint32_t* formats, std::uint32_t size, std::uint32_t* returned) {
          return f.nvEncGetInputFormats(encoder, nvenc::kCodecH264, formats, size, returned);
        },
        nvenc::kBufferFormatNv12, "Query GPU H264 input formats", "GPU H264 input inventory is invalid",
        "Read GPU H264 input formats", "GPU NV12 input unavailable");
  }

  // Sends the original parameters with only the config swapped. The swap is made in a temporary
  // copy, so initParams_ still points at the active config until the caller has seen success and
  // commits the new one.
  Status reconfigure(nvenc::Config& changed, std::uint32_t flags) {
    auto params = zeroed<nvenc::ReconfigureParams>();
    params->version = nvenc::kReconfigureParamsVersion;
    params->reInitEncodeParams = *initParams_;
    params->reInitEncodeParams.encodeConfig = &changed;
    params->flags = flags;
    return session_->functions.nvEncReconfigureEncoder(session_->encoder, params.get());
  }

  // Returns the driver handle for a texture, registering it on first use. Up to four stay cached,
  // so a capture source that rotates through a few textures avoids registering one per picture.
  void* registerTexture(void* texture) {
    NvencSession& s = *session_;
    for (NvencRegistration& entry : s.registrations) {
      if (entry.valid && entry.texture == texture) {
        entry.lastUse = ++s.useCounter;
        return entry.registered;
      }
    }
    NvencRegistration* slot = nullptr;
    for (NvencRegistration& entry : s.registrations) {
      if (!entry.valid) {
        slot = &entry;
        break;
      }
    }
    // All entries are taken, so the least recently used one goes: with lastUse values 5, 8, 6 and
    // 7 the first is replaced.
    if (slot == nullptr) {
      slot = &s.registrations[0];
      for (NvencRegistration& entry : s.registrations) {
        if (entry.lastUse < slot->lastUse) slot = &entry;
      }
      // If this throws, the entry is still intact and keeps its texture reference, so teardown can
      // try again.
      check(s.functions.nvEncUnregisterResource(s.encoder, slot->registered), 40, 12,
            "Unregister GPU NV12 picture");
      env_.devices.releaseTexture(slot->texture);
      *slot = NvencRegistration{};
    }
    auto request = zeroed<nvenc::RegisterResource>();
    request->version = nvenc::kRegisterResourceVersion;
    request->resourceType = nvenc::kInputResourceTypeDirectX;
    request->width = width_;
    request->height = height_;
    request->pitch = 0;
    request->subResourceIndex = 0;
    request->resourceToRegister = texture;
    request->bufferFormat = nvenc::kBufferFormatNv12;
    request->bufferUsage = nvenc::kBufferUsageInputImage;
    check(s.functions.nvEncRegisterResource(s.encoder, request.get()), 39, 12,
          "Register GPU NV12 picture");
    if (request->registeredResource == nullptr) {
      failContract(42, 12, "GPU NV12 picture registration is empty");
    }
    // The reference keeps the texture alive while cached. Without it, its address could be reused
    // by a new texture and the pointer comparison above would return a stale registration.
    env_.devices.retainTexture(texture);
    slot->texture = texture;
    slot->registered = request->registeredResource;
    slot->lastUse = ++s.useCounter;
    slot->valid = true;
    return slot->registered;
  }

  // Encodes a texture in place. The timestamp and description are checked before any driver call,
  // so a refused picture neither takes a cache entry nor evicts one.
  void encodeTexture(void* texture, const TextureDescription& description,
                     std::uint64_t timestamp, std::vector<Frame>& out) {
    if (!timestampAccepted(timestamp)) failContract(42, 100, "GPU input timestamp is invalid");
    if (description.format != kFormatNv12 || description.width != width_ ||
        description.height != height_ || description.arraySize != 1 ||
        description.sampleCount != 1) {
      failContract(42, 12, "GPU NV12 picture does not match the encoder");
    }
    void* registered = registerTexture(texture);
    const nvenc::FunctionList& f = session_->functions;
    auto map = zeroed<nvenc::MapInputResource>();
    map->version = nvenc::kMapInputResourceVersion;
    map->registeredResource = registered;
    check(f.nvEncMapInputResource(session_->encoder, map.get()), 40, 13, "Map GPU NV12 picture");
    if (map->mappedResource == nullptr) failContract(42, 13, "GPU NV12 picture mapping is empty");
    // Recorded before submit() so that a failure there leaves teardown something to unmap; a
    // registration must not be dropped while still mapped.
    session_->currentMapping = map->mappedResource;
    submit(map->mappedResource, map->mappedBufferFmt, width_, timestamp, out);
    check(f.nvEncUnmapInputResource(session_->encoder, session_->currentMapping), 40, 14,
          "Unmap GPU NV12 picture");
    session_->currentMapping = nullptr;
  }

  // Sends one picture and blocks until its frame is copied out, so despite the four slots no more
  // than one picture is in flight. On failure it throws without adding a frame to out.
  void submit(void* input, std::uint32_t bufferFormat, std::uint32_t pitch,
              std::uint64_t timestamp, std::vector<Frame>& out) {
    NvencSession& s = *session_;
    const nvenc::FunctionList& f = s.functions;
    NvencPipelineSlot& slot = s.slots[pictureCount_ % 4];
    // The first picture must be an IDR, since there is nothing to predict from; this also brings
    // out the stream headers.
    const bool forcedIdr = pictureCount_ == 0 || keyFrameRequested_;

    auto params = zeroed<nvenc::PicParams>();
    params->version = nvenc::kPicParamsVersion;
    params->inputWidth = width_;
    params->inputHeight = height_;
    params->inputPitch = pitch;
    params->encodePicFlags = forcedIdr ? (nvenc::kPicFlagForceIdr | nvenc::kPicFlagOutputSpsPps) : 0;
    params->frameIdx = static_cast<std::uint32_t>(pictureCount_);
    params->inputTimeStamp = timestamp;
    // One frame's length in millionths of a second, rounded down: 60 fps gives 16666.
    params->inputDuration = 1000000 / std::max<std::uint32_t>(frameRate_, 1);
    params->inputBuffer = input;
    params->outputBitstream = slot.bitstreamBuffer;
    params->completionEvent = slot.completionEvent;
    params->bufferFmt = bufferFormat;
    params->pictureStruct = nvenc::kPicStructFrame;

    // Set before the call, because even after an error it isn't certain that the driver has let go
    // of the buffers. An exception from here on leaves it set for closeSession().
    s.pictureInFlight = true;
    const Status submitted = f.nvEncEncodePicture(s.encoder, params.get());
    // With no B-frames and no lookahead, each picture must produce output at once. Waiting on the
    // event would only run into the deadline.
    if (submitted == nvenc::kErrNeedMoreInput) {
      failContract(42, 102, "GPU delayed a zero-reorder picture", nvenc::kErrNeedMoreInput);
    }
    check(submitted, 40, 110, "Submit GPU H264 picture");

    // Starts the budget shared by the wait and the lock retries: if the event takes 200 ms, about
    // 50 ms remain for the lock.
    const std::uint64_t t0 = env_.runtime.tickMs();
    const auto remaining = [&]() -> std::uint32_t {
      const std::uint64_t elapsed = env_.runtime.tickMs() - t0;
      return elapsed >= kDeadlineMs ? 0 : static_cast<std::uint32_t>(kDeadlineMs - elapsed);
    };
    const std::uint32_t waited = env_.runtime.waitEvent(slot.completionEvent, remaining());
    if (waited != kWaitObject0) {
      failContract(41, 107, "GPU H264 output did not complete before its deadline", waited);
    }

    auto lock = zeroed<nvenc::LockBitstream>();
    Status lockStatus = nvenc::kSuccess;
    bool locked = false;
    // Retries only while the driver reports the output as busy. The attempt count bounds the loop
    // even if the clock doesn't advance, and the record is cleared each round because the driver
    // may have written to it.
    for (std::uint32_t attempts = 0; env_.runtime.tickMs() - t0 < kDeadlineMs;) {
      std::memset(static_cast<void*>(lock.get()), 0, sizeof(nvenc::LockBitstream));
      lock->version = nvenc::kLockBitstreamVersion;
      lock->flags = nvenc::kLockDoNotWait;
      lock->outputBitstream = slot.bitstreamBuffer;
      lockStatus = f.nvEncLockBitstream(s.encoder, lock.get());
      if (lockStatus == nvenc::kSuccess) {
        locked = true;
        break;
      }
      if (lockStatus != nvenc::kErrLockBusy || ++attempts >= kDeadlineMs) break;
      env_.runtime.sleepMs(1);
    }
    // A lockStatus that is still kSuccess means the loop body didn't run because the wait had used
    // up the budget, so it counts as a missed deadline.
    if (!locked) {
      // The deadline or the attempt bound ended the loop, or the runtime refused the lock.
      if (lockStatus == nvenc::kSuccess || lockStatus == nvenc::kErrLockBusy) {
        failContract(41, 103, "GPU H264 output lock did not complete before its deadline",
                     static_cast<std::uint32_t>(lockStatus));
      }
      failStatus(lockStatus, 42, 103, "Read GPU H264 output");
    }

    Frame frame;
    // The output pointer is valid only while the bitstream is locked, so lockedFrame() must check
    // and copy the data first. On failure the buffer is unlocked with its status ignored, which
    // lets the original exception through.
    try {
      frame = lockedFrame(*lock, timestamp, forcedIdr);
    } catch (...) {
      f.nvEncUnlockBitstream(s.encoder, slot.bitstreamBuffer);
      throw;
    }
    check(f.nvEncUnlockBitstream(s.encoder, slot.bitstreamBuffer), 42, 106,
          "Release GPU H264 output");
    s.pictureInFlight = false;

    if (historyEnabled_) {
      // Frames before an IDR can no longer be referenced, so their timestamps are dropped. Past
      // the capacity the oldest goes: with capacity 5, the sixth entry pushes out the first.
      if (frame.keyFrame) referenceHistory_.clear();
      referenceHistory_.push_back(timestamp);
      while (referenceHistory_.size() > historyCapacity_) referenceHistory_.pop_front();
    }
    // State moves forward only now that the output is checked and unlocked. After an earlier
    // failure, the key frame request, last timestamp and slot index are as before.
    out.push_back(std::move(frame));
    status_.hardwareVerified = true;
    keyFrameRequested_ = false;
    hasLastTimestamp_ = true;
    lastTimestamp_ = timestamp;
    pictureCount_ += 1;
  }

  // Validates the locked output and copies it into a frame of its own. Several checks share one
  // message, so the site number is what tells them apart.
  Frame lockedFrame(const nvenc::LockBitstream& lock, std::uint64_t timestamp, bool forcedIdr) {
    constexpr const char* kShape = "GPU H264 output timestamp, type or size is invalid";
    if (lock.bitstreamBufferPtr == nullptr || lock.bitstreamSizeInBytes < 1 ||
        lock.bitstreamSizeInBytes > kMaxEncodedFrameBytes) {
      failContract(42, 113, kShape);
    }
    // The driver hands back the timestamp given at submission; a mismatch means this output
    // belongs to another picture.
    if (lock.outputTimeStamp != timestamp) failContract(42, 114, kShape);
    if (lock.pictureType != nvenc::kPicTypeP && lock.pictureType != nvenc::kPicTypeI &&
        lock.pictureType != nvenc::kPicTypeIdr && lock.pictureType != nvenc::kPicTypeNonRefP) {
      failContract(42, 115, kShape);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(lock.bitstreamBufferPtr);
    const AccessUnitInfo info =
        inspectAnnexBAccessUnit(bytes, lock.bitstreamSizeInBytes, kMaxEncodedFrameBytes);
    if (info.hasSlice == 0) {
      failContract(42, 105, "GPU H264 output did not satisfy the Baseline, IDR and AnnexB contract");
    }
    if (forcedIdr && info.hasIdr == 0) failContract(42, 118, "GPU H264 forced IDR is missing");
    // A decoder starting at this key frame needs both headers in the same access unit.
    if (info.hasIdr != 0 && (info.hasSps == 0 || info.hasPps == 0)) {
      failContract(42, 117, "GPU H264 IDR headers are missing");
    }
    // The profile is stated in the SPS, so it can be checked only on pictures that carry one;
    // ordinary P pictures pass through.
    if (info.hasSps != 0 && info.profileIdc != 66) {
      failContract(42, 116, "GPU H264 Baseline profile is missing");
    }
    Frame frame;
    frame.bytes.assign(bytes, bytes + lock.bitstreamSizeInBytes);
    frame.timestamp = timestamp;
    // Taken from the parsed stream rather than from the request, so an IDR the encoder inserted by
    // itself is also marked.
    frame.keyFrame = info.hasIdr != 0;
    return frame;
  }

  // Tears the session down; one that cannot be torn down completely goes into quarantine and
  // fences the admission.
  void closeSession() {
    if (!session_) return;
    NvencSession& s = *session_;
    const nvenc::FunctionList& f = s.functions;
    bool complete = true;
    Status teardownStatus = nvenc::kSuccess;
    if (s.encoder != nullptr) {
      bool drained = false;
      bool eosAttempted = false;
      // An end-of-stream picture can be sent only to an initialized encoder with a registered
      // event to signal. If open() failed before that point, no picture was submitted and the
      // drain is skipped.
      if (s.initialized && s.flushRegistered) {
        eosAttempted = true;
        std::uint32_t error = 0;
        // The event must be unsignalled first, or the wait below could return at once without a
        // drain.
        if (!env_.runtime.resetEvent(s.flushEvent, error)) {
          teardownStatus = static_cast<Status>(error);
        } else {
          const std::uint64_t t0 = env_.runtime.tickMs();
          auto eos = zeroed<nvenc::PicParams>();
          eos->version = nvenc::kPicParamsVersion;
          eos->encodePicFlags = nvenc::kPicFlagEos;
          eos->completionEvent = s.flushEvent;
          const Status sent = f.nvEncEncodePicture(s.encoder, eos.get());
          if (sent != nvenc::kSuccess) {
            teardownStatus = sent;
          } else {
            const std::uint64_t elapsed = env_.runtime.tickMs() - t0;
            const std::uint32_t waited =
                elapsed >= kDeadlineMs
                    ? kWaitTimeout
                    : env_.runtime.waitEvent(s.flushEvent, static_cast<std::uint32_t>(kDeadlineMs - elapsed));
            if (waited == kWaitObject0) {
              drained = true;
            } else {
              teardownStatus = static_cast<Status>(waited);
            }
          }
        }
      }
      // After a failed drain, or with a picture pending and no drain, the driver may still write
      // to the buffers. Nothing is released then and the whole session goes to quarantine.
      if (!drained && (eosAttempted || s.pictureInFlight)) complete = false;
      if (complete) {
        // Records the first failing status and turns complete off, after which the guards below
        // skip the remaining driver calls. What was released up to then is already cleared, so the
        // quarantined copy lists only what is left.
        const auto release = [&](Status status) {
          if (status != nvenc::kSuccess && complete) {
            complete = false;
            teardownStatus = status;
          }
          return complete;
        };
        // Starts a fixed order: unmap, unregister textures, then events and buffers, and the
        // encoder last, since the others belong to it.
        if (s.currentMapping != nullptr && release(f.nvEncUnmapInputResource(s.encoder, s.currentMapping))) {
          s.currentMapping = nullptr;
        }
        for (NvencRegistration& entry : s.registrations) {
          if (!complete || !entry.valid) continue;
          if (release(f.nvEncUnregisterResource(s.encoder, entry.registered))) {
            env_.devices.releaseTexture(entry.texture);
            entry = NvencRegistration{};
          }
        }
        for (NvencPipelineSlot& slot : s.slots) {
          if (complete && slot.eventRegistered) {
            nvenc::EventParams event{};
            event.version = nvenc::kEventParamsVersion;
            event.completionEvent = slot.completionEvent;
            if (release(f.nvEncUnregisterAsyncEvent(s.encoder, &event))) slot.eventRegistered = false;
          }
          if (complete && slot.bitstreamBuffer != nullptr &&
              release(f.nvEncDestroyBitstreamBuffer(s.encoder, slot.bitstreamBuffer))) {
            slot.bitstreamBuffer = nullptr;
          }
          if (complete && slot.inputBuffer != nullptr &&
              release(f.nvEncDestroyInputBuffer(s.encoder, slot.inputBuffer))) {
            slot.inputBuffer = nullptr;
          }
        }
        if (complete && s.flushRegistered) {
          nvenc::EventParams event{};
          event.version = nvenc::kEventParamsVersion;
          event.completionEvent = s.flushEvent;
          if (release(f.nvEncUnregisterAsyncEvent(s.encoder, &event))) s.flushRegistered = false;
        }
        if (complete) release(f.nvEncDestroyEncoder(s.encoder));
      }
    }

    // Also reached when open() failed before an encoder existed, hence the null checks. Events are
    // closed only after the encoder that signals them is gone, and the library is freed last
    // because the function table points into it.
    if (complete) {
      s.encoder = nullptr;
      for (NvencPipelineSlot& slot : s.slots) {
        if (slot.completionEvent != nullptr) env_.runtime.closeEvent(slot.completionEvent);
        slot.completionEvent = nullptr;
      }
      if (s.flushEvent != nullptr) env_.runtime.closeEvent(s.flushEvent);
      s.flushEvent = nullptr;
      if (s.library != nullptr) env_.runtime.freeLibrary(s.library);
      s.library = nullptr;
    }

    {
      NvencAdmission& admission = *env_.admission;
      std::lock_guard lock(admission.mutex_);
      if (complete) {
        if (admission.activeSessions_ > 0) admission.activeSessions_ -= 1;
      } else {
        if (admission.activeSessions_ > 0) {
          // From now on admit() refuses new encoders that use this record. The session no longer
          // counts as active, but stays visible through quarantined().
          admission.fenced_ = true;
          admission.activeSessions_ -= 1;
        }
        admission.lastTeardownStatus_ = teardownStatus;
        // Moves everything into the preallocated record and puts it at the head of the list. The
        // device goes along because the driver session still depends on it.
        std::unique_ptr<NvencSession> kept = std::move(s.spare);
        kept->library = s.library;
        kept->encoder = s.encoder;
        kept->functions = s.functions;
        kept->device = std::move(s.device);
        kept->slots = s.slots;
        kept->flushEvent = s.flushEvent;
        kept->initialized = s.initialized;
        kept->flushRegistered = s.flushRegistered;
        kept->pictureInFlight = s.pictureInFlight;
        kept->registrations = s.registrations;
        kept->useCounter = s.useCounter;
        kept->currentMapping = s.currentMapping;
        kept->spare = std::move(admission.quarantine_);
        admission.quarantine_ = std::move(kept);
        // The kept record now holds the texture references. Without this, the loop below would
        // release textures that are still registered with the driver.
        s.registrations = {};
      }
    }

    s.spare.reset();
    for (NvencRegistration& entry : s.registrations) {
      if (entry.texture != nullptr) env_.devices.releaseTexture(entry.texture);
      entry = NvencRegistration{};
    }
    // Follows the texture releases, since those textures belong to the device. After an incomplete
    // teardown it is already empty.
    s.device.reset();
    session_.reset();
  }

  NvencEnvironment env_;
  std::unique_ptr<NvencSession> session_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t frameRate_ = 0;
  std::uint32_t bitrate_ = 0;
  bool dynamicBitrate_ = false;
  bool keyFrameRequested_ = false;
  bool hasLastTimestamp_ = false;
  bool sharedDevice_ = false;
  bool gpuInput_ = false;
  bool canInvalidate_ = false;
  bool multipleReferences_ = false;
  // Timestamps of delivered pictures since the last key frame, oldest first; filled only once
  // invalidation is enabled.
  std::deque<std::uint64_t> referenceHistory_;
  std::uint64_t historyCapacity_ = 1;
  bool historyEnabled_ = false;
  // Counts delivered pictures, not attempts. It selects the slot and marks the first picture.
  std::uint64_t pictureCount_ = 0;
  std::uint64_t lastTimestamp_ = 0;
  // On the heap so that its address stays fixed: initParams_->encodeConfig points to it and must
  // be updated whenever it is replaced.
  std::unique_ptr<nvenc::Config> config_;
  std::unique_ptr<nvenc::InitializeParams> initParams_;
  EncoderBackendStatus status_;
};

std::unique_ptr<EncoderImplementation> makeNvencEncoder(std::int32_t width, std::int32_t height,
                                                        std::uint32_t frameRate,
                                                        std::uint32_t bitrate,
                                                        const Adapter& adapter,
                                                        void* captureDevice) {
  return makeNvencEncoder(platformNvencEnvironment(), width, height, frameRate, bitrate, adapter,
                          captureDevice);
}

std::unique_ptr<EncoderImplementation> makeNvencEncoder(const NvencEnvironment& environment,
                                                        std::int32_t width, std::int32_t height,
                                                        std::uint32_t frameRate,
                                                        std::uint32_t bitrate,
                                                        const Adapter& adapter,
                                                        void* captureDevice) {
  // Checked here because admit() dereferences the pointer without a test. A missing record is a
  // mistake in the calling code, hence logic_error rather than Failure.
  if (environment.admission == nullptr) throw std::logic_error("NVENC admission record missing");
  return std::make_unique<NvencEncoder>(environment, width, height, frameRate, bitrate, adapter,
                                        captureDevice);
}

}  // namespace host::gpu
