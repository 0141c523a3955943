#include <windows.h>
#include <codecapi.h>
#include <d3d11.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mftransform.h>
#include <strmif.h>
#include <wrl/client.h>

#include "media/encode/gpu/qsv_mft_encoder.h"

namespace host::gpu {
namespace {

using Microsoft::WRL::ComPtr;

// Spelled out here: mingw-w64's headers do not declare them.
const GUID kEnumAdapterLuid = {0x1d39518c, 0xe220, 0x4da8,
                               {0xa0, 0x7f, 0xba, 0x17, 0x25, 0x52, 0xd6, 0xb1}};
const IID kIidCodecApi = {0x901db4c7, 0x31ce, 0x41a2,
                          {0x85, 0xdc, 0x8f, 0xa0, 0xbf, 0x41, 0xb8, 0xda}};
using MftEnum2Function = HRESULT(WINAPI*)(GUID, UINT32, const MFT_REGISTER_TYPE_INFO*,
                                          const MFT_REGISTER_TYPE_INFO*, IMFAttributes*,
                                          IMFActivate***, UINT32*);
constexpr UINT32 kEnumHardwareSorted = 0x44;  // MFT_ENUM_FLAG_HARDWARE | MFT_ENUM_FLAG_SORTANDFILTER

MftEnum2Function mftEnum2() {
  HMODULE mfplat = GetModuleHandleW(L"mfplat.dll");
  if (mfplat == nullptr) return nullptr;
  return reinterpret_cast<MftEnum2Function>(reinterpret_cast<void*>(GetProcAddress(mfplat, "MFTEnum2")));
}

const GUID& keyGuid(MfKey key) {
  switch (key) {
    case MfKey::majorType: return MF_MT_MAJOR_TYPE;
    case MfKey::subtype: return MF_MT_SUBTYPE;
    case MfKey::frameSize: return MF_MT_FRAME_SIZE;
    case MfKey::frameRate: return MF_MT_FRAME_RATE;
    case MfKey::pixelAspectRatio: return MF_MT_PIXEL_ASPECT_RATIO;
    case MfKey::interlaceMode: return MF_MT_INTERLACE_MODE;
    case MfKey::yuvMatrix: return MF_MT_YUV_MATRIX;
    case MfKey::nominalRange: return MF_MT_VIDEO_NOMINAL_RANGE;
    case MfKey::averageBitrate: return MF_MT_AVG_BITRATE;
    case MfKey::mpeg2Profile: return MF_MT_MPEG2_PROFILE;
    case MfKey::sequenceHeader: return MF_MT_MPEG_SEQUENCE_HEADER;
    case MfKey::transformAsync: return MF_TRANSFORM_ASYNC;
    case MfKey::transformAsyncUnlock: return MF_TRANSFORM_ASYNC_UNLOCK;
    case MfKey::hardwareUrl: return MFT_ENUM_HARDWARE_URL_Attribute;
    case MfKey::d3d11Aware: return MF_SA_D3D11_AWARE;
  }
  return GUID_NULL;
}

const GUID& valueGuid(MfGuid value) {
  switch (value) {
    case MfGuid::video: return MFMediaType_Video;
    case MfGuid::nv12: return MFVideoFormat_NV12;
    case MfGuid::h264: return MFVideoFormat_H264;
    case MfGuid::other: break;
  }
  return GUID_NULL;
}

GUID codecGuid(CodecProperty property) {
  switch (property) {
    case CodecProperty::lowLatencyMode: return {STATIC_CODECAPI_AVLowLatencyMode};
    case CodecProperty::bPictureCount: return {STATIC_CODECAPI_AVEncMPVDefaultBPictureCount};
    case CodecProperty::rateControlMode: return {STATIC_CODECAPI_AVEncCommonRateControlMode};
    case CodecProperty::meanBitRate: return {STATIC_CODECAPI_AVEncCommonMeanBitRate};
    case CodecProperty::gopSize: return {STATIC_CODECAPI_AVEncMPVGOPSize};
    case CodecProperty::forceKeyFrame: return {STATIC_CODECAPI_AVEncVideoForceKeyFrame};
  }
  return GUID_NULL;
}

MFT_MESSAGE_TYPE messageType(MfMessage message) {
  switch (message) {
    case MfMessage::setD3DManager: return MFT_MESSAGE_SET_D3D_MANAGER;
    case MfMessage::beginStreaming: return MFT_MESSAGE_NOTIFY_BEGIN_STREAMING;
    case MfMessage::startOfStream: return MFT_MESSAGE_NOTIFY_START_OF_STREAM;
    case MfMessage::commandFlush: return MFT_MESSAGE_COMMAND_FLUSH;
    case MfMessage::endStreaming: return MFT_MESSAGE_NOTIFY_END_STREAMING;
  }
  return MFT_MESSAGE_COMMAND_FLUSH;
}

class WindowsMediaType final : public MfMediaType {
 public:
  explicit WindowsMediaType(ComPtr<IMFMediaType> type) : type_(std::move(type)) {}
  IMFMediaType* get() { return type_.Get(); }
  std::int32_t setGuid(MfKey key, MfGuid value) override { return type_->SetGUID(keyGuid(key), valueGuid(value)); }
  std::int32_t setUint32(MfKey key, std::uint32_t value) override { return type_->SetUINT32(keyGuid(key), value); }
  std::int32_t setUint64(MfKey key, std::uint64_t value) override { return type_->SetUINT64(keyGuid(key), value); }
  std::int32_t getGuid(MfKey key, MfGuid& value) override {
    GUID guid{};
    const HRESULT hr = type_->GetGUID(keyGuid(key), &guid);
    value = MfGuid::other;
    for (MfGuid known : {MfGuid::video, MfGuid::nv12, MfGuid::h264}) {
      if (IsEqualGUID(guid, valueGuid(known))) value = known;
    }
    return hr;
  }
  std::int32_t getUint32(MfKey key, std::uint32_t& value) override {
    UINT32 v = 0;
    const HRESULT hr = type_->GetUINT32(keyGuid(key), &v);
    value = v;
    return hr;
  }
  std::int32_t getUint64(MfKey key, std::uint64_t& value) override {
    UINT64 v = 0;
    const HRESULT hr = type_->GetUINT64(keyGuid(key), &v);
    value = v;
    return hr;
  }
  std::int32_t getBlobSize(MfKey key, std::uint32_t& size) override {
    UINT32 v = 0;
    const HRESULT hr = type_->GetBlobSize(keyGuid(key), &v);
    size = v;
    return hr;
  }
  std::int32_t getBlob(MfKey key, std::vector<std::uint8_t>& bytes) override {
    UINT32 written = 0;
    const HRESULT hr = type_->GetBlob(keyGuid(key), bytes.data(), static_cast<UINT32>(bytes.size()), &written);
    if (SUCCEEDED(hr)) bytes.resize(written);
    return hr;
  }

 private:
  ComPtr<IMFMediaType> type_;
};

class WindowsBuffer final : public MfBuffer {
 public:
  explicit WindowsBuffer(ComPtr<IMFMediaBuffer> buffer) : buffer_(std::move(buffer)) {}
  std::int32_t lock(const std::uint8_t*& data, std::uint32_t& length) override {
    BYTE* bytes = nullptr;
    DWORD current = 0;
    const HRESULT hr = buffer_->Lock(&bytes, nullptr, &current);
    data = bytes;
    length = current;
    return hr;
  }
  std::int32_t unlock() override { return buffer_->Unlock(); }

 private:
  ComPtr<IMFMediaBuffer> buffer_;
};

class WindowsSample final : public MfSample {
 public:
  explicit WindowsSample(ComPtr<IMFSample> sample) : sample_(std::move(sample)) {}
  IMFSample* get() { return sample_.Get(); }
  std::int32_t setTime(std::int64_t time) override { return sample_->SetSampleTime(time); }
  std::int32_t setDuration(std::int64_t duration) override { return sample_->SetSampleDuration(duration); }
  std::int32_t getTime(std::int64_t& time) override {
    LONGLONG t = 0;
    const HRESULT hr = sample_->GetSampleTime(&t);
    time = t;
    return hr;
  }
  std::int32_t contiguousBuffer(std::unique_ptr<MfBuffer>& buffer) override {
    ComPtr<IMFMediaBuffer> contiguous;
    const HRESULT hr = sample_->ConvertToContiguousBuffer(&contiguous);
    if (SUCCEEDED(hr)) buffer = std::make_unique<WindowsBuffer>(std::move(contiguous));
    return hr;
  }

 private:
  ComPtr<IMFSample> sample_;
};

class WindowsDeviceManager final : public MfDeviceManager {
 public:
  explicit WindowsDeviceManager(ComPtr<IMFDXGIDeviceManager> manager) : manager_(std::move(manager)) {}
  void* native() override { return manager_.Get(); }

 private:
  ComPtr<IMFDXGIDeviceManager> manager_;
};

class WindowsTransform final : public MfTransform {
 public:
  explicit WindowsTransform(IMFActivate* activate) : activate_(activate) {}
  ~WindowsTransform() override {
    codec_.Reset();
    events_.Reset();
    attributes_.Reset();
    transform_.Reset();
    activate_.Reset();
  }
  std::int32_t activate() override { return activate_->ActivateObject(IID_PPV_ARGS(&transform_)); }
  std::int32_t getAttributes() override { return transform_->GetAttributes(&attributes_); }
  std::int32_t attributeUint32(MfKey key, std::uint32_t& value) override {
    UINT32 v = 0;
    const HRESULT hr = attributes_->GetUINT32(keyGuid(key), &v);
    value = v;
    return hr;
  }
  std::int32_t attributeStringLength(MfKey key, std::uint32_t& length) override {
    UINT32 v = 0;
    const HRESULT hr = attributes_->GetStringLength(keyGuid(key), &v);
    length = v;
    return hr;
  }
  std::int32_t setAttributeUint32(MfKey key, std::uint32_t value) override {
    return attributes_->SetUINT32(keyGuid(key), value);
  }
  std::int32_t queryEventGenerator() override { return transform_.As(&events_); }
  std::int32_t queryCodecApi() override {
    return transform_->QueryInterface(kIidCodecApi, reinterpret_cast<void**>(codec_.ReleaseAndGetAddressOf()));
  }
  std::int32_t streamCount(std::uint32_t& inputs, std::uint32_t& outputs) override {
    DWORD in = 0, out = 0;
    const HRESULT hr = transform_->GetStreamCount(&in, &out);
    inputs = in;
    outputs = out;
    return hr;
  }
  std::int32_t streamIds(std::uint32_t& input, std::uint32_t& output) override {
    DWORD in = 0, out = 0;
    const HRESULT hr = transform_->GetStreamIDs(1, &in, 1, &out);
    input = in;
    output = out;
    return hr;
  }
  std::int32_t processMessage(MfMessage message, void* param) override {
    // The teardown of a transform that never activated still asks for its flush.
    if (!transform_) return E_POINTER;
    return transform_->ProcessMessage(messageType(message), reinterpret_cast<ULONG_PTR>(param));
  }
  std::int32_t setCodecValue(CodecProperty property, CodecValue value) override {
    VARIANT v;
    VariantInit(&v);
    v.vt = value.type;
    if (value.type == VT_BOOL) {
      v.boolVal = value.value != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    } else {
      v.ulVal = value.value;
    }
    const GUID key = codecGuid(property);
    return codec_->SetValue(&key, &v);
  }
  std::int32_t getCodecValue(CodecProperty property, CodecValue& value) override {
    VARIANT v;
    VariantInit(&v);
    const GUID key = codecGuid(property);
    const HRESULT hr = codec_->GetValue(&key, &v);
    if (SUCCEEDED(hr)) {
      value.type = v.vt;
      value.value = v.vt == VT_UI4 ? v.ulVal : 0;
    }
    VariantClear(&v);
    return hr;
  }
  std::int32_t setOutputType(std::uint32_t stream, MfMediaType& type, bool testOnly) override {
    return transform_->SetOutputType(stream, static_cast<WindowsMediaType&>(type).get(),
                                     testOnly ? MFT_SET_TYPE_TEST_ONLY : 0);
  }
  std::int32_t setInputType(std::uint32_t stream, MfMediaType& type, bool testOnly) override {
    return transform_->SetInputType(stream, static_cast<WindowsMediaType&>(type).get(),
                                    testOnly ? MFT_SET_TYPE_TEST_ONLY : 0);
  }
  std::int32_t outputCurrentType(std::uint32_t stream, std::unique_ptr<MfMediaType>& type) override {
    ComPtr<IMFMediaType> current;
    const HRESULT hr = transform_->GetOutputCurrentType(stream, &current);
    if (SUCCEEDED(hr)) type = std::make_unique<WindowsMediaType>(std::move(current));
    return hr;
  }
  MfEvent nextEvent() override {
    MfEvent result;
    ComPtr<IMFMediaEvent> event;
    result.getResult = events_->GetEvent(MF_EVENT_FLAG_NO_WAIT, &event);
    if (FAILED(result.getResult)) return result;
    HRESULT status = S_OK;
    result.statusResult = event->GetStatus(&status);
    result.status = status;
    MediaEventType type = 0;
    result.typeResult = event->GetType(&type);
    result.type = type;
    return result;
  }
  std::int32_t processInput(std::uint32_t stream, MfSample& sample) override {
    return transform_->ProcessInput(stream, static_cast<WindowsSample&>(sample).get(), 0);
  }
  std::int32_t outputStreamInfo(std::uint32_t stream, std::uint32_t& flags, std::uint32_t& size) override {
    MFT_OUTPUT_STREAM_INFO info{};
    const HRESULT hr = transform_->GetOutputStreamInfo(stream, &info);
    flags = info.dwFlags;
    size = info.cbSize;
    return hr;
  }
  std::int32_t processOutput(std::uint32_t stream, std::unique_ptr<MfSample>& sample,
                             std::uint32_t& status) override {
    MFT_OUTPUT_DATA_BUFFER buffer{};
    buffer.dwStreamID = stream;
    buffer.pSample = sample ? static_cast<WindowsSample&>(*sample).get() : nullptr;
    DWORD flags = 0;
    const HRESULT hr = transform_->ProcessOutput(0, 1, &buffer, &flags);
    if (buffer.pEvents != nullptr) buffer.pEvents->Release();
    if (!sample && buffer.pSample != nullptr) {
      ComPtr<IMFSample> provided;
      provided.Attach(buffer.pSample);
      sample = std::make_unique<WindowsSample>(std::move(provided));
    }
    status = buffer.dwStatus;
    return hr;
  }
  void shutdown() override { activate_->ShutdownObject(); }

 private:
  ComPtr<IMFActivate> activate_;
  ComPtr<IMFTransform> transform_;
  ComPtr<IMFAttributes> attributes_;
  ComPtr<IMFMediaEventGenerator> events_;
  ComPtr<ICodecAPI> codec_;
};

}  // namespace

IntelTransformAccess windowsIntelTransformAccess() {
  IntelTransformAccess access;
  access.hasEnum2 = [] { return mftEnum2() != nullptr; };
  access.enumerate = [](std::uint64_t luid) {
    MfEnumeration result;
    ComPtr<IMFAttributes> filter;
    HRESULT hr = MFCreateAttributes(&filter, 1);
    if (FAILED(hr)) {
      result.steps = {1, hr};
      return result;
    }
    LUID adapter;
    adapter.LowPart = static_cast<DWORD>(luid & 0xFFFFFFFFu);
    adapter.HighPart = static_cast<LONG>(luid >> 32);
    hr = filter->SetBlob(kEnumAdapterLuid, reinterpret_cast<const UINT8*>(&adapter), sizeof(adapter));
    if (FAILED(hr)) {
      result.steps = {2, hr};
      return result;
    }
    const MFT_REGISTER_TYPE_INFO input{MFMediaType_Video, MFVideoFormat_NV12};
    const MFT_REGISTER_TYPE_INFO output{MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate** activates = nullptr;
    UINT32 count = 0;
    hr = mftEnum2()(MFT_CATEGORY_VIDEO_ENCODER, kEnumHardwareSorted, &input, &output, filter.Get(),
                    &activates, &count);
    if (FAILED(hr)) {
      result.steps = {3, hr};
      return result;
    }
    for (UINT32 i = 0; i < count; ++i) {
      result.transforms.push_back(std::make_unique<WindowsTransform>(activates[i]));
      activates[i]->Release();
    }
    CoTaskMemFree(activates);
    return result;
  };
  access.createMediaType = [](std::unique_ptr<MfMediaType>& type) -> std::int32_t {
    ComPtr<IMFMediaType> created;
    const HRESULT hr = MFCreateMediaType(&created);
    if (SUCCEEDED(hr)) type = std::make_unique<WindowsMediaType>(std::move(created));
    return hr;
  };
  access.createDeviceManager = [](EncoderDevice& device, std::unique_ptr<MfDeviceManager>& manager) {
    UINT token = 0;
    ComPtr<IMFDXGIDeviceManager> created;
    HRESULT hr = MFCreateDXGIDeviceManager(&token, &created);
    if (FAILED(hr)) return MfSteps{1, hr};
    hr = created->ResetDevice(static_cast<ID3D11Device*>(device.native()), token);
    if (FAILED(hr)) return MfSteps{2, hr};
    manager = std::make_unique<WindowsDeviceManager>(std::move(created));
    return MfSteps{};
  };
  access.createInputSample = [](EncoderDevice& device, const std::uint8_t* nv12, std::uint32_t width,
                                std::uint32_t height, std::unique_ptr<MfSample>& sample) {
    auto* d3d = static_cast<ID3D11Device*>(device.native());
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = width;
    desc.Height = height;
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_NV12;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
    ComPtr<ID3D11Texture2D> texture;
    HRESULT hr = d3d->CreateTexture2D(&desc, nullptr, &texture);
    if (FAILED(hr)) return MfSteps{1, hr};
    ComPtr<ID3D11DeviceContext> context;
    d3d->GetImmediateContext(&context);
    context->UpdateSubresource(texture.Get(), 0, nullptr, nv12, width, 0);
    hr = d3d->GetDeviceRemovedReason();
    if (FAILED(hr)) return MfSteps{2, hr};
    ComPtr<IMFMediaBuffer> buffer;
    hr = MFCreateDXGISurfaceBuffer(__uuidof(ID3D11Texture2D), texture.Get(), 0, FALSE, &buffer);
    if (FAILED(hr)) return MfSteps{3, hr};
    hr = buffer->SetCurrentLength(width * height * 3 / 2);
    if (FAILED(hr)) return MfSteps{4, hr};
    ComPtr<IMFSample> created;
    hr = MFCreateSample(&created);
    if (FAILED(hr)) return MfSteps{5, hr};
    hr = created->AddBuffer(buffer.Get());
    if (FAILED(hr)) return MfSteps{6, hr};
    sample = std::make_unique<WindowsSample>(std::move(created));
    return MfSteps{};
  };
  access.createMemorySample = [](std::uint32_t size, std::unique_ptr<MfSample>& sample) {
    ComPtr<IMFMediaBuffer> buffer;
    HRESULT hr = MFCreateMemoryBuffer(size, &buffer);
    if (FAILED(hr)) return MfSteps{1, hr};
    ComPtr<IMFSample> created;
    hr = MFCreateSample(&created);
    if (FAILED(hr)) return MfSteps{2, hr};
    hr = created->AddBuffer(buffer.Get());
    if (FAILED(hr)) return MfSteps{3, hr};
    sample = std::make_unique<WindowsSample>(std::move(created));
    return MfSteps{};
  };
  access.tickMs = [] { return static_cast<std::uint64_t>(GetTickCount64()); };
  access.sleepMs = [](std::uint32_t milliseconds) { Sleep(milliseconds); };
  return access;
}

IntelTransformAccess platformIntelTransformAccess() { return windowsIntelTransformAccess(); }

}  // namespace host::gpu
