// The Direct3D 11 and DXGI calls of the GPU encoders, as a platform access table: the adapter
// inventory of a DXGI factory, a device on one of its adapters, the adapter behind a device, and
// the textures the capture hands to an encoder. Windows binds the real calls; the Linux binding
// is a machine without hardware adapters; tests script their own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace host::gpu {

struct Adapter;

inline constexpr std::int32_t kDxgiErrorNotFound = static_cast<std::int32_t>(0x887A0002);
inline constexpr std::int32_t kDxgiErrorDeviceRemoved = static_cast<std::int32_t>(0x887A0005);
inline constexpr std::int32_t kDxgiErrorDeviceHung = static_cast<std::int32_t>(0x887A0006);
inline constexpr std::int32_t kDxgiErrorDeviceReset = static_cast<std::int32_t>(0x887A0007);
inline constexpr std::int32_t kEOutOfMemory = static_cast<std::int32_t>(0x8007000E);
inline constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005);
inline constexpr std::uint32_t kAdapterFlagSoftware = 2;
inline constexpr std::uint32_t kCreateDeviceBgraSupport = 0x20;
inline constexpr std::uint32_t kCreateDeviceVideoSupport = 0x800;
inline constexpr std::uint32_t kFormatNv12 = 103;

// What IDXGIAdapter1::GetDesc1 reports. luid: HighPart in the upper 32 bits.
struct AdapterDescription {
  std::uint64_t luid = 0;
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  std::uint32_t flags = 0;
  std::array<char16_t, 128> description{};
};

// A Direct3D 11 device with its immediate context, owned (released on destruction).
class EncoderDevice {
 public:
  virtual ~EncoderDevice() = default;
  // The ID3D11Device.
  virtual void* native() const = 0;
  // GetDeviceRemovedReason: 0 while the device is usable.
  virtual std::int32_t removedReason() = 0;
};

// One IDXGIFactory1.
class AdapterFactory {
 public:
  virtual ~AdapterFactory() = default;
  // The factory offers IDXGIFactory6 and with it enumeration by GPU preference.
  virtual bool offersGpuPreference() = 0;
  // EnumAdapterByGpuPreference(index, high performance) when byPreference, else
  // EnumAdapters1(index): that call's HRESULT; when it succeeded, GetDesc1's in descResult.
  virtual std::int32_t adapter(std::uint32_t index, bool byPreference, std::int32_t& descResult,
                               AdapterDescription& description) = 0;
  // D3D11CreateDevice on EnumAdapters1(index): driver type unknown, no software module, these
  // flags, the default feature levels, SDK version 7. Null, with the HRESULT in hr, on failure.
  virtual std::unique_ptr<EncoderDevice> createDevice(std::uint32_t index, std::uint32_t flags,
                                                      std::int32_t& hr) = 0;
};

// What ID3D11Texture2D::GetDevice and GetDesc report.
struct TextureDescription {
  void* device = nullptr;
  std::uint32_t format = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t arraySize = 0;
  std::uint32_t sampleCount = 0;
};

struct GpuDeviceAccess {
  // CreateDXGIFactory1; null with the HRESULT in hr on failure.
  std::function<std::unique_ptr<AdapterFactory>(std::int32_t& hr)> createFactory;
  // The device's IDXGIDevice, its adapter and that adapter's GetDesc1; false when a step fails.
  std::function<bool(void* device, AdapterDescription& description)> deviceAdapter;
  // A new reference to a borrowed device and its immediate context.
  std::function<std::unique_ptr<EncoderDevice>(void* device)> adoptDevice;
  // ID3D10Multithread::SetMultithreadProtected(TRUE), when the device offers the interface.
  std::function<void(void* device)> protectMultithreaded;
  // Holds a reference to a device for as long as the result lives.
  std::function<std::shared_ptr<void>(void* device)> retainDevice;
  // The texture's device and description; false when the object is no usable texture.
  std::function<bool(void* texture, TextureDescription& description)> describeTexture;
  std::function<void(void* texture)> retainTexture;
  std::function<void(void* texture)> releaseTexture;
};

GpuDeviceAccess platformGpuDeviceAccess();
GpuDeviceAccess windowsGpuDeviceAccess();
GpuDeviceAccess linuxGpuDeviceAccess();

// LUID, vendor and device ids equal and the software flag clear.
bool describesAdapter(const AdapterDescription& description, const Adapter& adapter);

// How one backend words the failures of finding its adapter again.
struct AdapterSearchTexts {
  const char* unavailable;  // CreateDXGIFactory1 failed
  const char* failed;       // an enumeration call failed
  const char* disappeared;  // no adapter matched
  // Device loss becomes 43 and out-of-memory 39 instead of the usual 33.
  bool mapDeviceLoss = false;
};

struct FoundAdapter {
  std::unique_ptr<AdapterFactory> factory;
  std::uint32_t index = 0;
};

// The first adapter of EnumAdapters1 (indexes 0..255, up to DXGI_ERROR_NOT_FOUND) whose GetDesc1
// succeeds and describes the selected adapter. Throws gpu::Failure (33, zero detail) with the
// backend's texts.
FoundAdapter findExactAdapter(const GpuDeviceAccess& access, const Adapter& adapter,
                              const AdapterSearchTexts& texts);

}  // namespace host::gpu
