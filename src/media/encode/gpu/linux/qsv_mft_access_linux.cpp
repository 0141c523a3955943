// The simulated machine has no Media Foundation: MFTEnum2 is missing, so the Intel backend fails
// with "Per-adapter hardware encoder API unavailable" as it does where mfplat.dll lacks it.
#include "media/encode/gpu/linux/steady_clock_linux.h"
#include "media/encode/gpu/qsv_mft_encoder.h"

namespace host::gpu {

IntelTransformAccess linuxIntelTransformAccess() {
  IntelTransformAccess access;
  access.hasEnum2 = [] { return false; };
  access.enumerate = [](std::uint64_t) { return MfEnumeration{{3, kENotImpl}, {}}; };
  access.createMediaType = [](std::unique_ptr<MfMediaType>&) { return kENotImpl; };
  access.createDeviceManager = [](EncoderDevice&, std::unique_ptr<MfDeviceManager>&) {
    return MfSteps{1, kENotImpl};
  };
  access.createInputSample = [](EncoderDevice&, const std::uint8_t*, std::uint32_t, std::uint32_t,
                                std::unique_ptr<MfSample>&) { return MfSteps{1, kENotImpl}; };
  access.createMemorySample = [](std::uint32_t, std::unique_ptr<MfSample>&) {
    return MfSteps{1, kENotImpl};
  };
  access.tickMs = &steadyMilliseconds;
  access.sleepMs = &sleepMilliseconds;
  return access;
}

IntelTransformAccess platformIntelTransformAccess() { return linuxIntelTransformAccess(); }

}  // namespace host::gpu
