#include "media/encode/gpu/gpu_device_access.h"

#include "media/encode/encoder.h"
#include "media/encode/gpu/gpu_encoder.h"

namespace host::gpu {

bool describesAdapter(const AdapterDescription& description, const Adapter& adapter) {
  return description.luid == adapter.luid && description.vendorId == adapter.vendorId &&
         description.deviceId == adapter.deviceId &&
         (description.flags & kAdapterFlagSoftware) == 0;
}

FoundAdapter findExactAdapter(const GpuDeviceAccess& access, const Adapter& adapter,
                              const AdapterSearchTexts& texts) {
  const auto fail = [&](std::int32_t hr, const char* text) {
    std::int32_t code = 33;
    if (texts.mapDeviceLoss) {
      if (hr == kDxgiErrorDeviceRemoved || hr == kDxgiErrorDeviceHung ||
          hr == kDxgiErrorDeviceReset) {
        code = 43;
      } else if (hr == kEOutOfMemory) {
        code = 39;
      }
    }
    throw Failure(code, text);
  };
  std::int32_t hr = kEFail;
  FoundAdapter found;
  if (access.createFactory) found.factory = access.createFactory(hr);
  if (!found.factory) fail(hr, texts.unavailable);
  for (std::uint32_t index = 0; index < 256; ++index) {
    std::int32_t descResult = 0;
    AdapterDescription description;
    const std::int32_t result = found.factory->adapter(index, false, descResult, description);
    if (result == kDxgiErrorNotFound) break;
    if (result < 0) fail(result, texts.failed);
    if (descResult >= 0 && describesAdapter(description, adapter)) {
      found.index = index;
      return found;
    }
  }
  throw Failure(33, texts.disappeared);
}

}  // namespace host::gpu
