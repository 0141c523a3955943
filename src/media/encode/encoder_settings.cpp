#include "media/encode/encoder_settings.h"

namespace host {

EncoderSettingsAccess platformEncoderSettingsAccess() {
  EncoderSettingsAccess access;
  access.readEncoderJson = [](std::size_t) -> std::optional<std::string> { return std::nullopt; };
  return access;
}

gpu::Selection readGpuSelection() { return readGpuSelection(platformEncoderSettingsAccess()); }
gpu::Selection readGpuSelection(const EncoderSettingsAccess&) { return {}; }

std::uint8_t readVideoEncoderChoice() {
  return readVideoEncoderChoice(platformEncoderSettingsAccess());
}
std::uint8_t readVideoEncoderChoice(const EncoderSettingsAccess&) { return 1; }

std::uint32_t readX264Threads() { return readX264Threads(platformEncoderSettingsAccess()); }
std::uint32_t readX264Threads(const EncoderSettingsAccess&) { return 0; }

}  // namespace host
