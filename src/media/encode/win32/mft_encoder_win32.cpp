/*
 * Encodes NV12 pictures to H.264 with the Media Foundation software transform, called
 * synchronously on the caller's thread. The constructor sets the codec options, then the output
 * and input types, and starts the stream. After that, encode copies each picture into a pooled
 * buffer, feeds it in and collects output, and drain flushes what the transform still holds.
 * Sequence headers read from the output type are kept for mftOutputFrame, which also gets a
 * callback to read them again. COM and Media Foundation must already be started, since nothing
 * here does it.
 */
#include <windows.h>
#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>
#include <wrl/client.h>

#include <cstring>
#include <stdexcept>

#include "foundation/platform/hresult_check.h"
#include "media/frame/frame_memory.h"
#include "media/encode/mft_encoder.h"
#include "media/frame/media_frame.h"

namespace host {
namespace {

using Microsoft::WRL::ComPtr;

// Spelled out here so that the binding needs no extra import library.
const GUID kClsidH264Encoder = {0x6ca50344, 0x051a, 0x4ded,
                                {0x97, 0x79, 0xa4, 0x33, 0x05, 0x16, 0x5e, 0x35}};
const IID kIidCodecApi = {0x901db4c7, 0x31ce, 0x41a2,
                          {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};
const GUID kLowLatencyMode = {STATIC_CODECAPI_AVLowLatencyMode};
const GUID kRateControlMode = {STATIC_CODECAPI_AVEncCommonRateControlMode};
const GUID kBPictureCount = {STATIC_CODECAPI_AVEncMPVDefaultBPictureCount};
const GUID kGopSize = {STATIC_CODECAPI_AVEncMPVGOPSize};
const GUID kQualityVsSpeed = {STATIC_CODECAPI_AVEncCommonQualityVsSpeed};
const GUID kCabacEnable = {STATIC_CODECAPI_AVEncH264CABACEnable};
const GUID kForceKeyFrame = {STATIC_CODECAPI_AVEncVideoForceKeyFrame};
const GUID kMeanBitRate = {STATIC_CODECAPI_AVEncCommonMeanBitRate};

// The result goes back unchecked: the caller decides whether a refused setting is fatal.
HRESULT setUint(ICodecAPI* api, const GUID& key, ULONG value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UI4;
  v.ulVal = value;
  return api->SetValue(&key, &v);
}

// VARIANT_TRUE is -1, not 1, so the bool is mapped rather than cast.
HRESULT setBool(ICodecAPI* api, const GUID& key, bool value) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BOOL;
  v.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
  return api->SetValue(&key, &v);
}

// Media Foundation keeps sizes and ratios in one 64-bit attribute, first value in the high half:
// 320 x 240 becomes 0x00000140000000F0.
UINT64 packPair(UINT32 high, UINT32 low) { return (static_cast<UINT64>(high) << 32) | low; }

// Nothing but this pool holds the buffer any more.
bool onlyOwner(IMFMediaBuffer* buffer) {
  // Release returns the count that is left, so 1 means the holder's own reference. A sample still
  // kept by the transform holds its buffer too and makes the count higher.
  buffer->AddRef();
  return buffer->Release() == 1;
}

// Size, frame rate and profile are fixed at construction; while it runs only the bitrate and the
// type of the next picture can be changed.
class MftEncoder final : public EncoderImplementation {
 public:
  MftEncoder(std::int32_t width, std::int32_t height, std::int32_t fps, std::int32_t bitrate,
             const EncoderTuning& tuning)
      : width_(width), height_(height), fps_(fps), bitrate_(bitrate) {
    requireFrameMemory(width, height, 0, 4, true);
    validateMftTuning(tuning);
    // If this or a later step throws, the destructor does not run, but the ComPtr members still
    // release what was created.
    throwIfFailed(CoCreateInstance(kClsidH264Encoder, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(&transform_)),
                  "Create software H264 encoder");
    // The codec API is optional. Without it the encoder runs at its own defaults, setBitrate
    // refuses any new rate and bitrate reports 0.
    if (FAILED(transform_->QueryInterface(
            kIidCodecApi, reinterpret_cast<void**>(codecApi_.ReleaseAndGetAddressOf())))) {
      codecApi_.Reset();
    }
    // Results are ignored here, so an encoder that refuses one of these still opens; explicit
    // tuning below throws instead.
    if (codecApi_) {
      setBool(codecApi_.Get(), kLowLatencyMode, true);
      setUint(codecApi_.Get(), kRateControlMode, 0);
      // Without B pictures no picture has to wait for a later one.
      setUint(codecApi_.Get(), kBPictureCount, 0);
      // One key frame a minute unless requested: at 30 fps, every 1800 pictures.
      setUint(codecApi_.Get(), kGopSize, static_cast<ULONG>(fps) * 60);
    }
    // A negative value leaves the choice to the encoder. A value that was asked for must be
    // applied, or construction fails.
    if (tuning.qualityVsSpeed >= 0) {
      if (!codecApi_) throw std::runtime_error("Encoder tuning API unavailable");
      throwIfFailed(setUint(codecApi_.Get(), kQualityVsSpeed,
                            static_cast<ULONG>(tuning.qualityVsSpeed)),
                    "Apply explicit encoder tuning");
    }
    // False is not sent, so it means the encoder's default and not a forced CAVLC.
    if (tuning.cabac) {
      if (!codecApi_) throw std::runtime_error("Encoder tuning API unavailable");
      throwIfFailed(setBool(codecApi_.Get(), kCabacEnable, true), "Apply explicit encoder tuning");
    }

    ComPtr<IMFMediaType> output;
    throwIfFailed(MFCreateMediaType(&output), "Create encoded media type");
    throwIfFailed(output->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video), "Encoder output major type");
    throwIfFailed(output->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264), "Encoder output H264");
    throwIfFailed(output->SetUINT32(MF_MT_AVG_BITRATE, static_cast<UINT32>(bitrate)),
                  "Encoder bitrate");
    throwIfFailed(output->SetUINT64(MF_MT_FRAME_SIZE, packPair(width, height)),
                  "Encoder frame size");
    throwIfFailed(output->SetUINT64(MF_MT_FRAME_RATE, packPair(fps, 1)), "Encoder frame rate");
    throwIfFailed(output->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, packPair(1, 1)),
                  "Encoder pixel aspect");
    throwIfFailed(output->SetUINT32(MF_MT_INTERLACE_MODE, 2), "Encoder interlace mode");
    throwIfFailed(output->SetUINT32(MF_MT_YUV_MATRIX, 2), "Encoder colour matrix");
    throwIfFailed(output->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, 2), "Encoder nominal range");
    throwIfFailed(output->SetUINT32(MF_MT_MPEG2_PROFILE, static_cast<UINT32>(tuning.profile)),
                  "Encoder profile");
    // The H.264 encoder needs its output type before its input type; SetInputType fails in the
    // other order.
    throwIfFailed(transform_->SetOutputType(0, output.Get(), 0), "Set encoder output");

    ComPtr<IMFMediaType> input;
    throwIfFailed(MFCreateMediaType(&input), "Create raw media type");
    input->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    input->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_NV12);
    input->SetUINT64(MF_MT_FRAME_SIZE, packPair(width, height));
    input->SetUINT64(MF_MT_FRAME_RATE, packPair(fps, 1));
    input->SetUINT64(MF_MT_PIXEL_ASPECT_RATIO, packPair(1, 1));
    input->SetUINT32(MF_MT_INTERLACE_MODE, 2);
    // Matrix and range repeat the output type's values, so the stream describes the pixels as they
    // were handed in.
    throwIfFailed(input->SetUINT32(MF_MT_YUV_MATRIX, 2), "Raw colour matrix");
    throwIfFailed(input->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, 2), "Raw nominal range");
    throwIfFailed(transform_->SetInputType(0, input.Get(), 0), "Set encoder NV12 input");

    throwIfFailed(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_BEGIN_STREAMING, 0),
                  "Encoder begin stream");
    throwIfFailed(transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_START_OF_STREAM, 0),
                  "Encoder start");
    // The headers are an attribute of the current output type, so this can only follow
    // SetOutputType.
    readSequenceHeaders();
  }

  ~MftEncoder() override {
    if (transform_) transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_STREAMING, 0);
  }

  // nv12 must hold width * height * 3 / 2 bytes and timestamp is in microseconds. Frames are
  // appended to out; a call may add none while the transform still wants input.
  void encode(const std::uint8_t* nv12, std::uint64_t timestamp,
              std::vector<Frame>& out) override {
    framesSubmitted_ += 1;
    // The setting acts on the next input, so it has to be made before ProcessInput.
    if ((framesSubmitted_ == 1 || keyFrameRequested_) && codecApi_) {
      setUint(codecApi_.Get(), kForceKeyFrame, 1);
    }
    keyFrameRequested_ = false;
    const std::int64_t area = static_cast<std::int64_t>(width_) * height_;
    // NV12 halves the chroma in both directions, hence the even sides. The area limit keeps the
    // byte count within a DWORD: 2863311530 * 3 / 2 is exactly 4294967295.
    if (width_ <= 0 || height_ <= 0 || (width_ & 1) != 0 || (height_ & 1) != 0 ||
        width_ > 536870911 || area > 2863311530LL) {
      throw std::runtime_error("encoder_format_unsupported");
    }
    if (nv12 == nullptr) throw std::runtime_error("Encoder picture has no bytes");
    // A full luma plane plus half as much chroma: 320 x 240 gives 76800 * 3 / 2 = 115200 bytes.
    const std::uint64_t wide = static_cast<std::uint64_t>(area) * 3 / 2;
    const DWORD size = wide > 0xFFFFFFFFull ? 0 : static_cast<DWORD>(wide);

    ComPtr<IMFMediaBuffer> buffer;
    // The transform may keep a sample after ProcessInput returns, so a buffer is reused only when
    // no one else holds it. Every pooled buffer has the same size, as the picture size never
    // changes.
    for (auto& pooled : inputPool_) {
      if (onlyOwner(pooled.Get())) {
        buffer = pooled;
        break;
      }
    }
    if (!buffer) {
      throwIfFailed(MFCreateMemoryBuffer(size, &buffer), "Allocate raw frame");
      // At most four buffers are kept. With all four busy, a further one lives only as long as its
      // sample.
      if (inputPool_.size() < 4) inputPool_.push_back(buffer);
    }
    BYTE* data = nullptr;
    throwIfFailed(buffer->Lock(&data, nullptr, nullptr), "Lock raw frame");
    // The copy lets the caller reuse nv12 once encode returns, even if the transform still holds
    // the sample.
    std::memcpy(data, nv12, size);
    buffer->Unlock();
    // A new memory buffer has a current length of 0, and the transform would see an empty sample.
    buffer->SetCurrentLength(size);

    ComPtr<IMFSample> sample;
    throwIfFailed(MFCreateSample(&sample), "Create raw sample");
    sample->AddBuffer(buffer.Get());
    // Sample times are in units of 100 ns: 33333 microseconds become 333330.
    sample->SetSampleTime(static_cast<LONGLONG>(timestamp * 10));
    sample->SetSampleDuration(10000000LL / fps_);

    HRESULT hr = transform_->ProcessInput(0, sample.Get(), 0);
    // The transform takes no input until its pending output is fetched. The same sample is then
    // offered once more, and a second refusal throws.
    if (hr == MF_E_NOTACCEPTING) {
      collectOutput(out);
      hr = transform_->ProcessInput(0, sample.Get(), 0);
    }
    throwIfFailed(hr, "Encode H264 input");
    collectOutput(out);
  }

  void drain(std::vector<Frame>& out) override {
    transform_->ProcessMessage(MFT_MESSAGE_NOTIFY_END_OF_STREAM, 0);
    // The drain command only makes the transform release the pictures it holds; they still have to
    // be fetched by collectOutput.
    throwIfFailed(transform_->ProcessMessage(MFT_MESSAGE_COMMAND_DRAIN, 0), "Drain H264 encoder");
    collectOutput(out);
  }

  bool setBitrate(std::uint32_t bitsPerSecond) override {
    // An unchanged rate succeeds even without the codec API.
    if (static_cast<std::int64_t>(bitsPerSecond) == bitrate_) return true;
    if (!codecApi_) return false;
    if (FAILED(setUint(codecApi_.Get(), kMeanBitRate, bitsPerSecond))) return false;
    // Stored only after the encoder accepted it, so a refused rate can be tried again.
    bitrate_ = static_cast<std::int32_t>(bitsPerSecond);
    return true;
  }

  // Asks the encoder rather than returning bitrate_. 0 means unknown: no codec API, a failed read,
  // another value type or a rate above 100000000.
  std::uint32_t bitrate() override {
    if (!codecApi_) return 0;
    VARIANT v;
    VariantInit(&v);
    if (FAILED(codecApi_->GetValue(&kMeanBitRate, &v))) return 0;
    const bool ok = v.vt == VT_UI4 && v.ulVal <= 100000000;
    const std::uint32_t value = ok ? v.ulVal : 0;
    VariantClear(&v);
    return value;
  }

  // Reads back what the encoder applied, not what was requested. Fields it does not report keep
  // the EncoderTuning defaults.
  EncoderTuning tuning() override {
    EncoderTuning t;
    ComPtr<IMFMediaType> type;
    throwIfFailed(transform_->GetOutputCurrentType(0, &type), "Read applied encoder profile");
    UINT32 profile = 0;
    throwIfFailed(type->GetUINT32(MF_MT_MPEG2_PROFILE, &profile), "Read applied H264 profile");
    t.profile = static_cast<std::int32_t>(profile);
    if (codecApi_) {
      VARIANT v;
      VariantInit(&v);
      if (SUCCEEDED(codecApi_->GetValue(&kQualityVsSpeed, &v)) && v.vt == VT_UI4) {
        t.qualityVsSpeed = static_cast<std::int32_t>(v.ulVal);
      }
      VariantClear(&v);
      VariantInit(&v);
      if (SUCCEEDED(codecApi_->GetValue(&kCabacEnable, &v)) && v.vt == VT_BOOL) {
        t.cabac = v.boolVal == VARIANT_TRUE;
      }
      VariantClear(&v);
    }
    return t;
  }

  // Only sets a flag, so several requests before the next encode give one key frame.
  void requestKeyFrame() override { keyFrameRequested_ = true; }

 private:
  // Missing headers, or a size outside 1 to 65536, are no error: sequenceHeaders_ stays as it was.
  void readSequenceHeaders() {
    ComPtr<IMFMediaType> type;
    if (FAILED(transform_->GetOutputCurrentType(0, &type))) return;
    UINT32 size = 0;
    if (FAILED(type->GetBlobSize(MF_MT_MPEG_SEQUENCE_HEADER, &size))) return;
    if (size < 1 || size > 65536) return;
    std::vector<std::uint8_t> blob(size);
    throwIfFailed(type->GetBlob(MF_MT_MPEG_SEQUENCE_HEADER, blob.data(), size, &size),
                  "Read sequence headers");
    sequenceHeaders_ = toAnnexB(blob.data(), size);
  }

  void collectOutput(std::vector<Frame>& out) {
    collectMftOutput([this] { return processOutputOnce(); }, out);
  }

  // Makes one ProcessOutput call, which gives either a frame or needMoreInput; any other result
  // throws.
  MftOutputStep processOutputOnce() {
    MFT_OUTPUT_STREAM_INFO info{};
    throwIfFailed(transform_->GetOutputStreamInfo(0, &info), "Encoder output requirements");
    ComPtr<IMFSample> supplied;
    // Unless the transform brings its own samples, the caller has to supply one with a buffer of
    // at least cbSize bytes, here never under 2 MiB.
    if ((info.dwFlags & MFT_OUTPUT_STREAM_PROVIDES_SAMPLES) == 0) {
      throwIfFailed(MFCreateSample(&supplied), "Create encoded sample");
      const DWORD needed = std::max<DWORD>(info.cbSize, 2097152);
      if (!outputBuffer_ || outputCapacity_ < needed || !onlyOwner(outputBuffer_.Get())) {
        MEMORYSTATUSEX status{};
        status.dwLength = sizeof(status);
        if (!GlobalMemoryStatusEx(&status)) throw std::runtime_error("frame_memory_unavailable");
        if (std::min(status.ullAvailPhys, status.ullAvailVirtual) < needed) {
          throw std::runtime_error("frame_memory_insufficient");
        }
        // The old buffer is dropped before the new one is allocated, and the capacity is cleared
        // with it so that a failed allocation leaves the two consistent.
        outputBuffer_.Reset();
        outputCapacity_ = 0;
        throwIfFailed(MFCreateMemoryBuffer(needed, &outputBuffer_), "Allocate encoded frame");
        outputCapacity_ = needed;
      }
      throwIfFailed(outputBuffer_->SetCurrentLength(0), "Allocate encoded frame");
      supplied->AddBuffer(outputBuffer_.Get());
    }
    MFT_OUTPUT_DATA_BUFFER data{};
    data.dwStreamID = 0;
    data.pSample = supplied.Get();
    DWORD status = 0;
    const HRESULT hr = transform_->ProcessOutput(0, 1, &data, &status);
    // Events returned by ProcessOutput belong to the caller, whatever the result.
    if (data.pEvents != nullptr) data.pEvents->Release();
    ComPtr<IMFSample> sample = supplied;
    // A sample from the transform arrives with a reference for the caller, so Attach takes it over
    // without AddRef. This comes before hr is checked so that early exits release it too.
    if (!supplied && data.pSample != nullptr) sample.Attach(data.pSample);
    MftOutputStep step;
    if (hr == MF_E_TRANSFORM_NEED_MORE_INPUT) {
      step.needMoreInput = true;
      return step;
    }
    throwIfFailed(hr, "Receive H264 output");
    if (!sample) throw std::runtime_error("Missing encoded sample");

    ComPtr<IMFMediaBuffer> contiguous;
    throwIfFailed(sample->ConvertToContiguousBuffer(&contiguous), "Read encoded buffer");
    BYTE* bytes = nullptr;
    DWORD length = 0;
    throwIfFailed(contiguous->Lock(&bytes, nullptr, &length), "Lock encoded buffer");
    LONGLONG sampleTime = 0;
    if (FAILED(sample->GetSampleTime(&sampleTime))) sampleTime = 0;
    try {
      // The bytes are valid only while the buffer is locked, so the frame is built before Unlock,
      // and the catch unlocks when building throws.
      step.frame = mftOutputFrame(bytes, length, sampleTime, sequenceHeaders_, [this] { readSequenceHeaders(); });
    } catch (...) {
      contiguous->Unlock();
      throw;
    }
    contiguous->Unlock();
    return step;
  }

  ComPtr<IMFTransform> transform_;
  ComPtr<ICodecAPI> codecApi_;
  std::int32_t width_, height_, fps_, bitrate_;
  std::uint64_t framesSubmitted_ = 0;
  bool keyFrameRequested_ = false;
  std::vector<std::uint8_t> sequenceHeaders_;
  std::vector<ComPtr<IMFMediaBuffer>> inputPool_;
  ComPtr<IMFMediaBuffer> outputBuffer_;
  DWORD outputCapacity_ = 0;
};

}  // namespace

// Never returns null: a missing transform or a refused setting comes out as an exception.
std::unique_ptr<EncoderImplementation> makeMftEncoder(std::int32_t width, std::int32_t height,
                                                      std::int32_t fps, std::int32_t bitrate,
                                                      const EncoderTuning& tuning) {
  return std::make_unique<MftEncoder>(width, height, fps, bitrate, tuning);
}

}  // namespace host
