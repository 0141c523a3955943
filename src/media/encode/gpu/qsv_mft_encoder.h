// The Intel hardware encoder backend: the asynchronous Media Foundation H.264 encoder transform
// that MFTEnum2 finds for exactly the selected adapter, on a Direct3D 11 video device of its own.
// Each CPU NV12 picture is uploaded into a texture and submitted; the transform's event queue is
// polled until its single output arrives, which is turned into Annex B, completed with the
// sequence headers when an IDR lacks them, and checked against the output contract.
//
// The Media Foundation calls go through IntelTransformAccess, a table mirroring them with
// portable identifiers; Windows binds the real calls, tests script a transform.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "media/frame/frame_memory.h"
#include "media/encode/encoder.h"
#include "media/encode/gpu/gpu_device_access.h"

namespace host::gpu {

struct Adapter;

inline constexpr std::int32_t kMfENoEventsAvailable = static_cast<std::int32_t>(0xC00D3E80);
inline constexpr std::int32_t kMfETransformStreamChange = static_cast<std::int32_t>(0xC00D6D61);
inline constexpr std::int32_t kENotImpl = static_cast<std::int32_t>(0x80004001);
inline constexpr std::uint32_t kMeError = 1;
inline constexpr std::uint32_t kMeTransformNeedInput = 601;
inline constexpr std::uint32_t kMeTransformHaveOutput = 602;
inline constexpr std::uint32_t kOutputProvidesSamples = 0x100;
inline constexpr std::uint32_t kOutputDataBufferIncomplete = 0x01000000;
inline constexpr std::uint16_t kVtBool = 11;
inline constexpr std::uint16_t kVtUi4 = 19;

// The attribute keys the backend names (MF_MT_*, MF_TRANSFORM_*, MFT_ENUM_HARDWARE_URL_Attribute,
// MF_SA_D3D11_AWARE).
enum class MfKey {
  majorType,
  subtype,
  frameSize,
  frameRate,
  pixelAspectRatio,
  interlaceMode,
  yuvMatrix,
  nominalRange,
  averageBitrate,
  mpeg2Profile,
  sequenceHeader,
  transformAsync,
  transformAsyncUnlock,
  hardwareUrl,
  d3d11Aware,
};

// GUID values of majorType and subtype.
enum class MfGuid { video, nv12, h264, other };

// The ICodecAPI properties (CODECAPI_AV*).
enum class CodecProperty {
  lowLatencyMode,
  bPictureCount,
  rateControlMode,
  meanBitRate,
  gopSize,
  forceKeyFrame,
};

// A VARIANT of type VT_BOOL or VT_UI4.
struct CodecValue {
  std::uint16_t type = 0;
  std::uint32_t value = 0;
};

enum class MfMessage { setD3DManager, beginStreaming, startOfStream, commandFlush, endStreaming };

class MfMediaType {
 public:
  virtual ~MfMediaType() = default;
  virtual std::int32_t setGuid(MfKey key, MfGuid value) = 0;
  virtual std::int32_t setUint32(MfKey key, std::uint32_t value) = 0;
  virtual std::int32_t setUint64(MfKey key, std::uint64_t value) = 0;
  virtual std::int32_t getGuid(MfKey key, MfGuid& value) = 0;
  virtual std::int32_t getUint32(MfKey key, std::uint32_t& value) = 0;
  virtual std::int32_t getUint64(MfKey key, std::uint64_t& value) = 0;
  virtual std::int32_t getBlobSize(MfKey key, std::uint32_t& size) = 0;
  // GetBlob into bytes, which holds the size getBlobSize reported.
  virtual std::int32_t getBlob(MfKey key, std::vector<std::uint8_t>& bytes) = 0;
};

// A contiguous IMFMediaBuffer.
class MfBuffer {
 public:
  virtual ~MfBuffer() = default;
  virtual std::int32_t lock(const std::uint8_t*& data, std::uint32_t& length) = 0;
  virtual std::int32_t unlock() = 0;
};

class MfSample {
 public:
  virtual ~MfSample() = default;
  // Times in 100-nanosecond units.
  virtual std::int32_t setTime(std::int64_t time) = 0;
  virtual std::int32_t setDuration(std::int64_t duration) = 0;
  virtual std::int32_t getTime(std::int64_t& time) = 0;
  virtual std::int32_t contiguousBuffer(std::unique_ptr<MfBuffer>& buffer) = 0;
};

// What one IMFMediaEventGenerator::GetEvent(MF_EVENT_FLAG_NO_WAIT) gave: its result, then the
// event's GetStatus (the call's result and the status) and GetType.
struct MfEvent {
  std::int32_t getResult = 0;
  std::int32_t statusResult = 0;
  std::int32_t status = 0;
  std::int32_t typeResult = 0;
  std::uint32_t type = 0;
};

// The result of a helper that runs several Media Foundation calls: step 0 when all succeeded,
// else the 1-based number of the call that failed and its HRESULT.
struct MfSteps {
  int step = 0;
  std::int32_t hr = 0;
};

// One enumerated IMFActivate, and the transform, event generator and ICodecAPI it gives.
// Destruction releases them (ICodecAPI, event generator, transform, activate).
class MfTransform {
 public:
  virtual ~MfTransform() = default;
  virtual std::int32_t activate() = 0;
  virtual std::int32_t getAttributes() = 0;
  virtual std::int32_t attributeUint32(MfKey key, std::uint32_t& value) = 0;
  virtual std::int32_t attributeStringLength(MfKey key, std::uint32_t& length) = 0;
  virtual std::int32_t setAttributeUint32(MfKey key, std::uint32_t value) = 0;
  virtual std::int32_t queryEventGenerator() = 0;
  virtual std::int32_t queryCodecApi() = 0;
  virtual std::int32_t streamCount(std::uint32_t& inputs, std::uint32_t& outputs) = 0;
  virtual std::int32_t streamIds(std::uint32_t& input, std::uint32_t& output) = 0;
  // param: the IMFDXGIDeviceManager for setD3DManager, else null.
  virtual std::int32_t processMessage(MfMessage message, void* param) = 0;
  virtual std::int32_t setCodecValue(CodecProperty property, CodecValue value) = 0;
  virtual std::int32_t getCodecValue(CodecProperty property, CodecValue& value) = 0;
  virtual std::int32_t setOutputType(std::uint32_t stream, MfMediaType& type, bool testOnly) = 0;
  virtual std::int32_t setInputType(std::uint32_t stream, MfMediaType& type, bool testOnly) = 0;
  virtual std::int32_t outputCurrentType(std::uint32_t stream, std::unique_ptr<MfMediaType>& type) = 0;
  virtual MfEvent nextEvent() = 0;
  virtual std::int32_t processInput(std::uint32_t stream, MfSample& sample) = 0;
  virtual std::int32_t outputStreamInfo(std::uint32_t stream, std::uint32_t& flags,
                                        std::uint32_t& size) = 0;
  // ProcessOutput with one buffer {stream, sample}; a sample the transform provides comes back
  // in sample. Events it returns are released.
  virtual std::int32_t processOutput(std::uint32_t stream, std::unique_ptr<MfSample>& sample,
                                     std::uint32_t& status) = 0;
  // ShutdownObject on the activate.
  virtual void shutdown() = 0;
};

// An IMFDXGIDeviceManager.
class MfDeviceManager {
 public:
  virtual ~MfDeviceManager() = default;
  virtual void* native() = 0;
};

struct MfEnumeration {
  MfSteps steps;  // 1 MFCreateAttributes, 2 SetBlob(MFT_ENUM_ADAPTER_LUID), 3 MFTEnum2
  std::vector<std::unique_ptr<MfTransform>> transforms;
};

struct IntelTransformAccess {
  // MFTEnum2 is exported by the loaded mfplat.dll.
  std::function<bool()> hasEnum2;
  // The hardware H.264 encoders (NV12 in) of the adapter with this LUID, sorted and filtered.
  std::function<MfEnumeration(std::uint64_t luid)> enumerate;
  std::function<std::int32_t(std::unique_ptr<MfMediaType>& type)> createMediaType;
  // 1 MFCreateDXGIDeviceManager, 2 ResetDevice.
  std::function<MfSteps(EncoderDevice& device, std::unique_ptr<MfDeviceManager>& manager)>
      createDeviceManager;
  // 1 CreateTexture2D (NV12, default usage, shader resource), 2 GetDeviceRemovedReason after
  // UpdateSubresource, 3 MFCreateDXGISurfaceBuffer, 4 SetCurrentLength(width x height x 3 / 2),
  // 5 MFCreateSample, 6 AddBuffer.
  std::function<MfSteps(EncoderDevice& device, const std::uint8_t* nv12, std::uint32_t width,
                        std::uint32_t height, std::unique_ptr<MfSample>& sample)>
      createInputSample;
  // 1 MFCreateMemoryBuffer, 2 MFCreateSample, 3 AddBuffer.
  std::function<MfSteps(std::uint32_t size, std::unique_ptr<MfSample>& sample)> createMemorySample;
  // A monotonic millisecond clock and Sleep.
  std::function<std::uint64_t()> tickMs;
  std::function<void(std::uint32_t milliseconds)> sleepMs;
};
IntelTransformAccess platformIntelTransformAccess();
IntelTransformAccess windowsIntelTransformAccess();
IntelTransformAccess linuxIntelTransformAccess();

struct QsvMftEnvironment {
  GpuDeviceAccess devices;
  IntelTransformAccess transforms;
  FrameMemoryAccess memory;
};
QsvMftEnvironment platformQsvMftEnvironment();

// Output of the transform as Annex B: Annex B input copied, an AVC decoder configuration record
// (sequence headers only) or 32-bit length-prefixed NAL units rewritten with 4-byte start codes.
// Throws gpu::Failure 42.
std::vector<std::uint8_t> intelToAnnexB(const std::uint8_t* data, std::size_t length,
                                        std::size_t bound, bool isSequenceHeader);

// Tries the transforms of the adapter in order; throws gpu::Failure (the last failure's code,
// "Selected Intel hardware H264 encoders could not initialize" when all fail) or the frame memory
// errors.
std::unique_ptr<EncoderImplementation> makeQsvMftEncoder(std::int32_t width, std::int32_t height,
                                                         std::uint32_t frameRate,
                                                         std::uint32_t bitrate,
                                                         const Adapter& adapter);
std::unique_ptr<EncoderImplementation> makeQsvMftEncoder(const QsvMftEnvironment& environment,
                                                         std::int32_t width, std::int32_t height,
                                                         std::uint32_t frameRate,
                                                         std::uint32_t bitrate,
                                                         const Adapter& adapter);

}  // namespace host::gpu
