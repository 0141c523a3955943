// WASAPI loopback capture of the default render endpoint. The interface and class ids are the
// documented values, written out here so that the binding does not depend on which of them a
// given mingw-w64 release exports.
// Unity build: alone (mingw-w64's ksmedia.h and the Media Foundation headers define the same types).
#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "foundation/time/clocks.h"
#include "foundation/platform/hresult_check.h"
#include "media/capture/audio/loopback_audio.h"

namespace host {
namespace {

constexpr GUID kClsidDeviceEnumerator = {0xBCDE0395, 0xE52F, 0x467C, {0x8E, 0x3D, 0xC4, 0x57, 0x92, 0x91, 0x69, 0x2E}};
constexpr GUID kIidDeviceEnumerator = {0xA95664D2, 0x9614, 0x4F35, {0xA7, 0x46, 0xDE, 0x8D, 0xB6, 0x36, 0x17, 0xE6}};
constexpr GUID kIidAudioClient = {0x1CB9AD4C, 0xDBFA, 0x4C32, {0xB1, 0x78, 0xC2, 0xF5, 0x68, 0xA7, 0x03, 0xB2}};
constexpr GUID kIidAudioCaptureClient = {0xC8ADBD64, 0xE71E, 0x48A0, {0xA4, 0xDE, 0x18, 0x5C, 0x39, 0x5C, 0xD3, 0x17}};
// KSDATAFORMAT_SUBTYPE_PCM and KSDATAFORMAT_SUBTYPE_IEEE_FLOAT.
constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
constexpr GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

template <typename T>
struct ComPtr {
  T* p = nullptr;
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p) p->Release();
  }
  void** out() { return reinterpret_cast<void**>(&p); }
  T* operator->() const { return p; }
};

class WasapiEndpoint : public LoopbackEndpoint {
 public:
  WasapiEndpoint() {
    ComPtr<IMMDeviceEnumerator> enumerator;
    throwIfFailed(CoCreateInstance(kClsidDeviceEnumerator, nullptr, CLSCTX_ALL, kIidDeviceEnumerator, enumerator.out()),
                  "Audio device enumerator");
    ComPtr<IMMDevice> device;
    throwIfFailed(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device.p), "Loopback audio endpoint");
    throwIfFailed(device->Activate(kIidAudioClient, CLSCTX_ALL, nullptr, client_.out()), "Activate loopback audio");
  }
  ~WasapiEndpoint() override {
    if (format_) CoTaskMemFree(format_);
  }

  LoopbackMixFormat mixFormat() override {
    if (!format_) throwIfFailed(client_->GetMixFormat(&format_), "Audio mix format");
    LoopbackMixFormat m;
    m.formatTag = format_->wFormatTag;
    m.channels = format_->nChannels;
    m.sampleRate = format_->nSamplesPerSec;
    m.bitsPerSample = format_->wBitsPerSample;
    m.cbSize = format_->cbSize;
    if (format_->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format_->cbSize >= 22) {
      const auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(format_);
      m.subFormat = IsEqualGUID(extensible->SubFormat, kSubtypeFloat)  ? AudioSubFormat::ieeeFloat
                    : IsEqualGUID(extensible->SubFormat, kSubtypePcm) ? AudioSubFormat::pcm
                                                                       : AudioSubFormat::other;
    }
    return m;
  }
  void initialize() override {
    throwIfFailed(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, 1000000, 0, format_, nullptr),
                  "Initialize loopback capture");
    throwIfFailed(client_->GetService(kIidAudioCaptureClient, capture_.out()), "Loopback capture service");
  }
  void start() override { throwIfFailed(client_->Start(), "Start loopback capture"); }
  void stop() override {
    if (client_.p) client_->Stop();
  }
  std::uint32_t nextPacketSize() override {
    UINT32 frames = 0;
    throwIfFailed(capture_->GetNextPacketSize(&frames), "Read audio packet size");
    return frames;
  }
  LoopbackPacket getBuffer() override {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 devicePosition = 0;
    UINT64 qpcPosition = 0;
    throwIfFailed(capture_->GetBuffer(&data, &frames, &flags, &devicePosition, &qpcPosition), "Read loopback audio");
    LoopbackPacket packet;
    packet.data = data;
    packet.frames = frames;
    packet.flags = flags;
    packet.qpcPosition = qpcPosition;
    return packet;
  }
  void releaseBuffer(std::uint32_t frames) override { capture_->ReleaseBuffer(frames); }

 private:
  ComPtr<IAudioClient> client_;
  ComPtr<IAudioCaptureClient> capture_;
  WAVEFORMATEX* format_ = nullptr;
};

}  // namespace

std::string defaultRenderEndpointPresence() {
  const HRESULT started = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  std::string presence = "unknown";
  {
    ComPtr<IMMDeviceEnumerator> enumerator;
    if (SUCCEEDED(CoCreateInstance(kClsidDeviceEnumerator, nullptr, CLSCTX_ALL, kIidDeviceEnumerator, enumerator.out()))) {
      ComPtr<IMMDevice> device;
      const HRESULT found = enumerator.p->GetDefaultAudioEndpoint(eRender, eConsole, &device.p);
      if (SUCCEEDED(found)) {
        presence = "present";
      } else if (static_cast<std::uint32_t>(found) == 0x80070490u) {
        presence = "absent";
      }
    }
  }
  // A thread already in another apartment (RPC_E_CHANGED_MODE) still asks; only a start of ours ends.
  if (SUCCEEDED(started)) CoUninitialize();
  return presence;
}

LoopbackAudioAccess platformLoopbackAudioAccess() {
  LoopbackAudioAccess access;
  access.defaultRenderEndpoint = []() -> std::unique_ptr<LoopbackEndpoint> { return std::make_unique<WasapiEndpoint>(); };
  access.performanceTime100ns = [] {
    LARGE_INTEGER counter{};
    LARGE_INTEGER frequency{};
    QueryPerformanceCounter(&counter);
    QueryPerformanceFrequency(&frequency);
    if (frequency.QuadPart <= 0) return std::uint64_t{0};
    const auto c = static_cast<unsigned __int128>(counter.QuadPart);
    return static_cast<std::uint64_t>(c * 10000000u / static_cast<std::uint64_t>(frequency.QuadPart));
  };
  access.steadyNs = [] { return steadyNanoseconds(); };
  access.sleepMs = [](std::uint32_t ms) { Sleep(ms); };
  access.threadStartup = [] { return static_cast<std::int32_t>(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); };
  access.threadCleanup = [] { CoUninitialize(); };
  return access;
}

}  // namespace host
