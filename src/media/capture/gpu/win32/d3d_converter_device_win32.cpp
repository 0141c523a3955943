// The Direct3D 11 side of the GPU NV12 converter: the shaders (compiled once per process with
// d3dcompiler_47.dll from the system folder), the NV12 output and its two render-target views,
// the monitor and overlay textures, and the two passes per region.
#include <windows.h>
#include <d3d11.h>
#include <d3dcompiler.h>
#include <wrl/client.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "media/capture/desktop/win32/d3d_device_win32.h"
#include "media/capture/gpu/gpu_converter.h"

namespace host {
namespace {

using Microsoft::WRL::ComPtr;
using gpucapture::GpuFailure;

// The values each pass computes are exactly those of gpu_shader_formula.h.
constexpr char kShaderSource[] = R"(
Texture2D<float4> baseTexture : register(t0);
Texture2D<float4> blackTexture : register(t1);
Texture2D<float4> whiteTexture : register(t2);
cbuffer Region : register(b0) {
  int2 baseOrigin;
  int2 overlayOrigin;
  int2 overlaySize;
  int overlayOn;
  int unused;
};
float4 vertexMain(uint v : SV_VertexID) : SV_Position {
  float x = (float)((v << 1) & 2);
  float y = (float)(v & 2);
  return float4(2.0 * x - 1.0, 1.0 - 2.0 * y, 0.0, 1.0);
}
int3 bytes(float4 texel) { return (int3)round(saturate(texel.rgb) * 255.0); }
int3 floorDiv255(int3 n) { return n >= 0 ? n / 255 : -((254 - n) / 255); }
int3 composed(int2 p) {
  int3 c = bytes(baseTexture.Load(int3(p - baseOrigin, 0)));
  if (overlayOn != 0) {
    int2 q = p - overlayOrigin;
    if (all(q >= 0) && all(q < overlaySize)) {
      int3 b = bytes(blackTexture.Load(int3(q, 0)));
      int3 w = bytes(whiteTexture.Load(int3(q, 0)));
      c = b + floorDiv255(c * (w - b) + 127);
    }
  }
  return clamp(c, 0, 255);
}
float lumaMain(float4 position : SV_Position) : SV_Target {
  int3 c = composed(int2(position.xy));
  return clamp(((66 * c.r + 129 * c.g + 25 * c.b + 128) >> 8) + 16, 0, 255) / 255.0;
}
float2 chromaMain(float4 position : SV_Position) : SV_Target {
  int2 p = int2(position.xy) * 2;
  int3 s = (composed(p) + composed(p + int2(1, 0)) + composed(p + int2(0, 1)) + composed(p + int2(1, 1))) >> 2;
  int u = ((-38 * s.r - 74 * s.g + 112 * s.b + 128) >> 8) + 128;
  int v = ((112 * s.r - 94 * s.g - 18 * s.b + 128) >> 8) + 128;
  return float2(clamp(u, 0, 255), clamp(v, 0, 255)) / 255.0;
}
)";

struct Programs {
  std::vector<std::uint8_t> vertex;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;
};

pD3DCompile shaderCompiler() {
  static const HMODULE library = LoadLibraryExW(L"d3dcompiler_47.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  static const DWORD loadError = library == nullptr ? GetLastError() : 0;
  if (library == nullptr) throw GpuFailure(1, HRESULT_FROM_WIN32(loadError), "Shader compiler unavailable");
  auto compile = reinterpret_cast<pD3DCompile>(reinterpret_cast<void*>(GetProcAddress(library, "D3DCompile")));
  if (compile == nullptr) throw GpuFailure(1, static_cast<std::int32_t>(0x8007007F), "Shader compiler entry unavailable");
  return compile;
}

// The three programs, compiled once and kept for the process.
const Programs& programs() {
  static std::mutex mutex;
  static Programs compiled;
  static bool done = false;
  std::lock_guard lock(mutex);
  if (done) return compiled;
  const pD3DCompile compile = shaderCompiler();
  const auto one = [&](const char* entry, const char* target) {
    ComPtr<ID3DBlob> code;
    ComPtr<ID3DBlob> errors;
    HRESULT hr = compile(kShaderSource, sizeof(kShaderSource) - 1, "gpu_capture", nullptr, nullptr, entry, target,
                         D3DCOMPILE_ENABLE_STRICTNESS | D3DCOMPILE_OPTIMIZATION_LEVEL3, 0, code.GetAddressOf(),
                         errors.GetAddressOf());
    if (SUCCEEDED(hr) && !code) hr = E_FAIL;
    if (FAILED(hr)) throw GpuFailure(2, hr, "Capture conversion shader did not compile");
    const auto* bytes = static_cast<const std::uint8_t*>(code->GetBufferPointer());
    return std::vector<std::uint8_t>(bytes, bytes + code->GetBufferSize());
  };
  Programs p;
  p.vertex = one("vertexMain", "vs_4_0");
  p.luma = one("lumaMain", "ps_4_0");
  p.chroma = one("chromaMain", "ps_4_0");
  compiled = std::move(p);
  done = true;
  return compiled;
}

void created(HRESULT hr, std::int32_t code, const char* text) {
  if (FAILED(hr)) throw GpuFailure(code, hr, text);
}

// One mip, one slice, one sample, default usage.
D3D11_TEXTURE2D_DESC textureDescription(std::int32_t width, std::int32_t height, DXGI_FORMAT format, UINT bind) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(width);
  desc.Height = static_cast<UINT>(height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = bind;
  return desc;
}

struct Region {
  INT32 baseOrigin[2];
  INT32 overlayOrigin[2];
  INT32 overlaySize[2];
  INT32 overlayOn;
  INT32 unused;
};
static_assert(sizeof(Region) == 32);

class D3dConverterDevice : public gpucapture::ConverterDevice {
 public:
  explicit D3dConverterDevice(ID3D11Device* device) : device_(device) { device_->GetImmediateContext(context_.GetAddressOf()); }

  bool nv12RenderTargets() override {
    UINT support = 0;
    return SUCCEEDED(device_->CheckFormatSupport(DXGI_FORMAT_NV12, &support)) &&
           (support & (D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_RENDER_TARGET)) ==
               (D3D11_FORMAT_SUPPORT_TEXTURE2D | D3D11_FORMAT_SUPPORT_RENDER_TARGET);
  }

  void createPipeline(std::int32_t width, std::int32_t height) override {
    width_ = width;
    height_ = height;
    const Programs& p = programs();
    created(device_->CreateVertexShader(p.vertex.data(), p.vertex.size(), nullptr, vertex_.GetAddressOf()), 2,
            "Capture vertex shader");
    created(device_->CreatePixelShader(p.luma.data(), p.luma.size(), nullptr, luma_.GetAddressOf()), 2,
            "Capture luma shader");
    created(device_->CreatePixelShader(p.chroma.data(), p.chroma.size(), nullptr, chroma_.GetAddressOf()), 2,
            "Capture chroma shader");
    const D3D11_TEXTURE2D_DESC desc = textureDescription(width, height, DXGI_FORMAT_NV12, D3D11_BIND_RENDER_TARGET);
    created(device_->CreateTexture2D(&desc, nullptr, output_.GetAddressOf()), 4, "Capture GPU texture");
    D3D11_RENDER_TARGET_VIEW_DESC view{};
    view.ViewDimension = D3D11_RTV_DIMENSION_TEXTURE2D;
    view.Format = DXGI_FORMAT_R8_UNORM;
    created(device_->CreateRenderTargetView(output_.Get(), &view, lumaTarget_.GetAddressOf()), 5, "NV12 luma view");
    view.Format = DXGI_FORMAT_R8G8_UNORM;
    created(device_->CreateRenderTargetView(output_.Get(), &view, chromaTarget_.GetAddressOf()), 5, "NV12 chroma view");
    D3D11_BUFFER_DESC buffer{};
    buffer.ByteWidth = sizeof(Region);
    buffer.Usage = D3D11_USAGE_DEFAULT;
    buffer.BindFlags = D3D11_BIND_CONSTANT_BUFFER;
    created(device_->CreateBuffer(&buffer, nullptr, constants_.GetAddressOf()), 6, "Capture constants");
    D3D11_RASTERIZER_DESC raster{};
    raster.FillMode = D3D11_FILL_SOLID;
    raster.CullMode = D3D11_CULL_NONE;
    raster.FrontCounterClockwise = FALSE;
    raster.DepthClipEnable = TRUE;
    created(device_->CreateRasterizerState(&raster, rasterizer_.GetAddressOf()), 6, "Capture rasterizer");
  }

  void createMonitorTexture(std::size_t index, std::int32_t width, std::int32_t height) override {
    if (monitors_.size() <= index) monitors_.resize(index + 1);
    Texture& t = monitors_[index];
    createTexture(width, height, t, 7);
  }

  void ensureOverlayTextures(std::int32_t width, std::int32_t height) override {
    if (black_.texture && overlayWidth_ >= width && overlayHeight_ >= height) return;
    overlayWidth_ = std::max({width, overlayWidth_, 64});
    overlayHeight_ = std::max({height, overlayHeight_, 64});
    black_ = Texture{};
    white_ = Texture{};
    createTexture(overlayWidth_, overlayHeight_, black_, 8);
    createTexture(overlayWidth_, overlayHeight_, white_, 8);
  }

  void copyMonitorFrame(std::size_t index, void* frameTexture, std::int32_t width, std::int32_t height) override {
    const D3D11_BOX box{0, 0, 0, static_cast<UINT>(width), static_cast<UINT>(height), 1};
    context_->CopySubresourceRegion(monitors_.at(index).texture.Get(), 0, 0, 0, 0,
                                    static_cast<ID3D11Texture2D*>(frameTexture), 0, &box);
  }

  void* monitorTexture(std::size_t index) override {
    return index < monitors_.size() ? monitors_[index].texture.Get() : nullptr;
  }

  void uploadOverlay(const gpucapture::CursorOverlay& overlay) override {
    overlayRect_ = overlay.rect;
    const D3D11_BOX box{0, 0, 0, static_cast<UINT>(overlay.rect.width()), static_cast<UINT>(overlay.rect.height()), 1};
    const UINT pitch = static_cast<UINT>(overlay.rect.width()) * 4;
    context_->UpdateSubresource(black_.texture.Get(), 0, &box, overlay.black.data(), pitch, 0);
    context_->UpdateSubresource(white_.texture.Get(), 0, &box, overlay.white.data(), pitch, 0);
  }

  void bind() override {
    context_->IASetInputLayout(nullptr);
    context_->IASetPrimitiveTopology(D3D11_PRIMITIVE_TOPOLOGY_TRIANGLELIST);
    context_->VSSetShader(vertex_.Get(), nullptr, 0);
    context_->RSSetState(rasterizer_.Get());
    ID3D11Buffer* buffer = constants_.Get();
    context_->PSSetConstantBuffers(0, 1, &buffer);
    context_->OMSetBlendState(nullptr, nullptr, 0xFFFFFFFF);
    context_->OMSetDepthStencilState(nullptr, 0);
  }

  void draw(std::size_t index, std::int32_t originX, std::int32_t originY, const capture::PixelRect& region,
            const gpucapture::CursorOverlay* overlay) override {
    Region constants{{originX, originY}, {0, 0}, {0, 0}, 0, 0};
    if (overlay != nullptr) {
      constants.overlayOrigin[0] = overlay->rect.left;
      constants.overlayOrigin[1] = overlay->rect.top;
      constants.overlaySize[0] = overlay->rect.width();
      constants.overlaySize[1] = overlay->rect.height();
      constants.overlayOn = 1;
    }
    context_->UpdateSubresource(constants_.Get(), 0, nullptr, &constants, 0, 0);
    ID3D11ShaderResourceView* views[3] = {monitors_.at(index).view.Get(), overlay != nullptr ? black_.view.Get() : nullptr,
                                          overlay != nullptr ? white_.view.Get() : nullptr};
    context_->PSSetShaderResources(0, 3, views);
    pass(lumaTarget_.Get(), luma_.Get(), region.left, region.top, region.width(), region.height());
    pass(chromaTarget_.Get(), chroma_.Get(), region.left / 2, region.top / 2, region.width() / 2, region.height() / 2);
  }

  void unbindAndFlush() override {
    ID3D11ShaderResourceView* none[3] = {nullptr, nullptr, nullptr};
    context_->PSSetShaderResources(0, 3, none);
    context_->OMSetRenderTargets(0, nullptr, nullptr);
    context_->Flush();
  }

  void readback(std::span<std::uint8_t> nv12) override {
    if (!readback_) {
      created(createReadbackTexture(device_.Get(), output_.Get(), readback_), 10, "GPU capture readback texture");
    }
    context_->CopyResource(readback_.Get(), output_.Get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    created(context_->Map(readback_.Get(), 0, D3D11_MAP_READ, 0, &mapped), 10, "GPU capture readback");
    const auto* rows = static_cast<const std::uint8_t*>(mapped.pData);
    const std::size_t w = static_cast<std::size_t>(width_);
    // The chroma plane follows the luma plane with the same pitch.
    for (std::int32_t y = 0; y < height_ + height_ / 2; ++y) {
      std::memcpy(nv12.data() + static_cast<std::size_t>(y) * w, rows + static_cast<std::size_t>(y) * mapped.RowPitch, w);
    }
    context_->Unmap(readback_.Get(), 0);
  }

  void* outputTexture() override { return output_.Get(); }

 private:
  struct Texture {
    ComPtr<ID3D11Texture2D> texture;
    ComPtr<ID3D11ShaderResourceView> view;
  };

  void createTexture(std::int32_t width, std::int32_t height, Texture& t, std::int32_t code) {
    const D3D11_TEXTURE2D_DESC desc =
        textureDescription(width, height, DXGI_FORMAT_B8G8R8A8_UNORM, D3D11_BIND_SHADER_RESOURCE);
    created(device_->CreateTexture2D(&desc, nullptr, t.texture.GetAddressOf()), code, "Capture GPU texture");
    created(device_->CreateShaderResourceView(t.texture.Get(), nullptr, t.view.GetAddressOf()), code,
            "Capture GPU texture view");
  }

  void pass(ID3D11RenderTargetView* target, ID3D11PixelShader* shader, std::int32_t x, std::int32_t y, std::int32_t w,
            std::int32_t h) {
    context_->OMSetRenderTargets(1, &target, nullptr);
    const D3D11_VIEWPORT viewport{static_cast<FLOAT>(x), static_cast<FLOAT>(y), static_cast<FLOAT>(w),
                                  static_cast<FLOAT>(h), 0.0f, 1.0f};
    context_->RSSetViewports(1, &viewport);
    context_->PSSetShader(shader, nullptr, 0);
    context_->Draw(3, 0);
  }

  ComPtr<ID3D11Device> device_;
  ComPtr<ID3D11DeviceContext> context_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  ComPtr<ID3D11Texture2D> output_;
  ComPtr<ID3D11Texture2D> readback_;
  ComPtr<ID3D11RenderTargetView> lumaTarget_;
  ComPtr<ID3D11RenderTargetView> chromaTarget_;
  ComPtr<ID3D11VertexShader> vertex_;
  ComPtr<ID3D11PixelShader> luma_;
  ComPtr<ID3D11PixelShader> chroma_;
  ComPtr<ID3D11Buffer> constants_;
  ComPtr<ID3D11RasterizerState> rasterizer_;
  std::vector<Texture> monitors_;
  Texture black_;
  Texture white_;
  std::int32_t overlayWidth_ = 0;
  std::int32_t overlayHeight_ = 0;
  capture::PixelRect overlayRect_;
};

}  // namespace

std::unique_ptr<gpucapture::ConverterDevice> makeD3dConverterDevice(ID3D11Device* device) {
  return std::make_unique<D3dConverterDevice>(device);
}

}  // namespace host
