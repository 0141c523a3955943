#include "media/encode/gpu_encoder.h"

namespace host {

EncoderBackendKind backendKindForVendor(std::uint32_t vendorId) {
  switch (vendorId) {
    case 0x10DE:
      return EncoderBackendKind::nvenc;
    case 0x1002:
      return EncoderBackendKind::amf;
    case 0x8086:
      return EncoderBackendKind::qsvMft;
    default:
      throw gpu::Failure(34, "Selected GPU vendor has no H264 backend");
  }
}

namespace gpu {
std::unique_ptr<EncoderImplementation> createEncoder(std::int32_t, std::int32_t, std::uint32_t,
                                                     std::uint32_t, const Selection&,
                                                     std::optional<std::uint64_t>, void*) {
  throw Failure(33, "GPU selection is unavailable");
}
}  // namespace gpu

}  // namespace host
