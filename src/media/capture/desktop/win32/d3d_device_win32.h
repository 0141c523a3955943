// A Direct3D 11 device as the capture shares it, and the Windows.Graphics.Capture backend built
// on one.
#pragma once

#include <windows.h>
#include <d3d11.h>
#include <wrl/client.h>

#include <memory>
#include <optional>

#include "media/capture/desktop/capture_platform.h"

namespace host {

class D3DDevice : public GraphicsDevice {
 public:
  D3DDevice(Microsoft::WRL::ComPtr<ID3D11Device> device, bool warp) : device_(std::move(device)), warp_(warp) {}
  void* native() const override { return device_.Get(); }
  bool lost() const override;
  bool warp() const override { return warp_; }
  std::optional<std::uint64_t> adapterLuid() const override;
  bool raiseGpuThreadPriority() override;
  std::unique_ptr<gpucapture::ConverterDevice> createConverterDevice() override;
  ID3D11Device* get() const { return device_.Get(); }

 private:
  Microsoft::WRL::ComPtr<ID3D11Device> device_;
  bool warp_;
};

// D3D11CreateDevice on the default adapter with BGRA support; an empty pointer on failure.
Microsoft::WRL::ComPtr<ID3D11Device> createD3dDevice(D3D_DRIVER_TYPE type, HRESULT* result = nullptr);

// A texture the CPU may read, with the description of like (staging usage, no bind flags, CPU
// read access, no misc flags).
HRESULT createReadbackTexture(ID3D11Device* device, ID3D11Texture2D* like, Microsoft::WRL::ComPtr<ID3D11Texture2D>& out);

// The Windows.Graphics.Capture backend on device (or a new hardware device, WARP last). Throws
// std::runtime_error with the texts of the capture's start-up, or WindowsRuntimeError.
std::unique_ptr<ModernBackend> openWindowsGraphicsCapture(std::shared_ptr<GraphicsDevice> device);

// The Direct3D 11 side of the GPU NV12 converter.
std::unique_ptr<gpucapture::ConverterDevice> makeD3dConverterDevice(ID3D11Device* device);

}  // namespace host
