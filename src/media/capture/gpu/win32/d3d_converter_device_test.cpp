// The Direct3D converter's shaders against the CPU converter, on whatever Direct3D 11 device the
// system offers (under Wine, its own); skipped with the reason where the system cannot run them.
#include <windows.h>
#include <d3d11.h>
#include <wrl/client.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "media/capture/desktop/capture.h"
#include "media/capture/desktop/win32/d3d_device_win32.h"
#include "media/encode/frame_nv12.h"
#include "media/capture/gpu/gpu_converter.h"

namespace host {
namespace {

using Microsoft::WRL::ComPtr;
using Bytes = std::vector<std::uint8_t>;

ComPtr<ID3D11Texture2D> textureWith(ID3D11Device* device, std::int32_t w, std::int32_t h, const Bytes& bgra) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = static_cast<UINT>(w);
  desc.Height = static_cast<UINT>(h);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  const D3D11_SUBRESOURCE_DATA data{bgra.data(), static_cast<UINT>(w) * 4, 0};
  ComPtr<ID3D11Texture2D> texture;
  if (FAILED(device->CreateTexture2D(&desc, &data, texture.GetAddressOf()))) return nullptr;
  return texture;
}

TEST(D3dConverter, ShadersGiveTheCpuConvertersBytes) {
  const std::shared_ptr<GraphicsDevice> device = createCaptureDevice();
  if (!device) GTEST_SKIP() << "no Direct3D 11 hardware device on this system";
  auto* d3d = static_cast<ID3D11Device*>(device->native());
  std::mt19937 random(5);
  const std::vector<capture::PixelRect> rects = {{0, 0, 64, 32}, {64, 0, 96, 32}};
  std::vector<Bytes> frames;
  for (const auto& r : rects) {
    Bytes f(static_cast<std::size_t>(r.width()) * r.height() * 4);
    for (auto& b : f) b = static_cast<std::uint8_t>(random());
    frames.push_back(std::move(f));
  }
  std::unique_ptr<gpucapture::Converter> converter;
  try {
    converter = gpucapture::create(device.get(), 96, 32, rects);
  } catch (const gpucapture::GpuFailure& e) {
    // Stages 1 to 3 are what a system may lack: the compiler, shader model 4, NV12 targets.
    ASSERT_LE(e.code, 3) << e.what();
    GTEST_SKIP() << "this Direct3D cannot run the converter: " << e.what();
  }
  std::vector<ComPtr<ID3D11Texture2D>> textures;
  for (std::size_t i = 0; i < rects.size(); ++i) {
    textures.push_back(textureWith(d3d, rects[i].width(), rects[i].height(), frames[i]));
    ASSERT_TRUE(textures.back());
    gpucapture::copyMonitorFrame(*converter, i, textures.back().Get());
  }
  EXPECT_TRUE(gpucapture::convert(*converter, nullptr));
  Bytes gpu(96 * 32 * 3 / 2);
  gpucapture::readback(*converter, gpu);

  Bytes whole(96 * 32 * 4);
  for (std::size_t i = 0; i < rects.size(); ++i) {
    for (std::int32_t y = 0; y < 32; ++y) {
      std::memcpy(&whole[(static_cast<std::size_t>(y) * 96 + rects[i].left) * 4],
                  &frames[i][static_cast<std::size_t>(y) * rects[i].width() * 4], static_cast<std::size_t>(rects[i].width()) * 4);
    }
  }
  Bytes cpu(gpu.size());
  convertFrameToNv12(whole.data(), 96 * 4, 96, 32, cpu.data(), cpu.data() + 96 * 32, 96, &convertBgraRowPair);
  EXPECT_EQ(gpu, cpu);
}

}  // namespace
}  // namespace host
