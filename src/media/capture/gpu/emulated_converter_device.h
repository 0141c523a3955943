// A converter device that runs the GPU converter's two shader passes on the CPU, pixel by pixel
// with the shaders' own arithmetic (gpu_shader_formula.h). It is the Linux build's GPU (the
// simulated machine has no Direct3D) and lets both builds' tests check that the shader formula
// gives the CPU converter's bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "media/capture/gpu/gpu_converter.h"

namespace host::gpucapture {

// A B8G8R8A8 texture of the emulated device: packed rows, pitch width x 4.
struct EmulatedTexture {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint8_t> bytes;
};

class EmulatedConverterDevice : public ConverterDevice {
 public:
  // What the emulated device was asked to render, for tests.
  struct DrawCall {
    std::size_t monitor;
    capture::PixelRect region;
    bool overlay;
  };

  bool nv12Renderable = true;
  std::vector<DrawCall> draws;
  std::int32_t overlayWidth = 0;
  std::int32_t overlayHeight = 0;

  bool nv12RenderTargets() override { return nv12Renderable; }
  void createPipeline(std::int32_t width, std::int32_t height) override;
  void createMonitorTexture(std::size_t index, std::int32_t width, std::int32_t height) override;
  void ensureOverlayTextures(std::int32_t width, std::int32_t height) override;
  void copyMonitorFrame(std::size_t index, void* frameTexture, std::int32_t width, std::int32_t height) override;
  void* monitorTexture(std::size_t index) override;
  void uploadOverlay(const CursorOverlay& overlay) override;
  void bind() override {}
  void draw(std::size_t index, std::int32_t originX, std::int32_t originY, const capture::PixelRect& region,
            const CursorOverlay* overlay) override;
  void unbindAndFlush() override {}
  void readback(std::span<std::uint8_t> nv12) override;
  void* outputTexture() override { return &output_; }

 private:
  void composed(std::size_t index, std::int32_t originX, std::int32_t originY, std::int32_t x, std::int32_t y,
                bool withOverlay, std::int32_t rgb[3]) const;

  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::vector<std::uint8_t> output_;  // NV12
  std::vector<EmulatedTexture> monitors_;
  EmulatedTexture black_;
  EmulatedTexture white_;
  capture::PixelRect overlayRect_;
};

}  // namespace host::gpucapture
