// The seam through which the encoder owner opens a verified GPU encoder (NVENC, AMF or the Intel
// hardware transform). The GPU backends and their verified trial plug in here; until a build
// carries them, opening fails with GPU fallback code 33 and the owner goes on to software.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "media/encode/encoder.h"
#include "media/encode/encoder_settings.h"

namespace host {

// 0x10DE nvenc, 0x1002 amf, 0x8086 qsv-mft; any other id throws gpu::Failure 34 "Selected GPU
// vendor has no H264 backend".
EncoderBackendKind backendKindForVendor(std::uint32_t vendorId);

namespace gpu {
// One hardware adapter: LUID (HighPart in the upper 32 bits), PCI vendor and device ids, and its
// description in UTF-8 (empty when longer than 512 bytes).
struct Adapter {
  std::uint64_t luid = 0;
  std::uint32_t vendorId = 0;
  std::uint32_t deviceId = 0;
  std::string name;
};

// An owned, verified GPU backend on the selected (or preferred) adapter; device is the capture's
// borrowed ID3D11Device or null. Throws gpu::Failure when no candidate works.
std::unique_ptr<EncoderImplementation> createEncoder(std::int32_t width, std::int32_t height,
                                                     std::uint32_t fps, std::uint32_t bitrate,
                                                     const Selection& selection,
                                                     std::optional<std::uint64_t> adapterLuid,
                                                     void* device);
}  // namespace gpu

}  // namespace host
