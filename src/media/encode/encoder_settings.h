// The encoder choices the encoder owner and the x264 backend read from encoder.json in the host
// data directory. Every reader falls back to its default when the file is missing, unreadable,
// too large or malformed; none throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace host {

namespace gpu {
// mode: 0 no GPU, 1 any vendor, 2 NVENC, 3 AMF, 4 Intel hardware transform. valid is false
// when the settings that produced it contradict each other; GPU selection then refuses it.
struct Selection {
  std::uint8_t mode = 0;
  std::optional<std::uint64_t> adapterLuid;
  bool valid = true;
};
}  // namespace gpu

// readEncoderJson(maxBytes): the text of encoder.json when it exists, passes the trusted-path
// check and holds at most maxBytes bytes; nothing otherwise.
struct EncoderSettingsAccess {
  std::function<std::optional<std::string>(std::size_t maxBytes)> readEncoderJson;
};
// Reads encoder.json of the host data directory.
EncoderSettingsAccess platformEncoderSettingsAccess();
// Reads the given file the same way.
EncoderSettingsAccess encoderSettingsFileAccess(const std::filesystem::path& file);

// "videoEncoder": "auto"/"gpu" 1, "nvenc" 2, "amf" 3, "qsv"/"qsv-mft" 4, else 0. "gpuAdapter" is
// read only with a GPU value: any such member makes "auto" invalid; with the other GPU values it
// must be a LUID text, else the selection is invalid. At most 8192 bytes.
gpu::Selection readGpuSelection();
gpu::Selection readGpuSelection(const EncoderSettingsAccess& access);
// The software encoder: 2 (Microsoft H.264 transform) when "videoEncoder" is "mft", else 1
// (x264). At most 4096 bytes.
std::uint8_t softwareBackendChoice();
std::uint8_t softwareBackendChoice(const EncoderSettingsAccess& access);
// "x264Threads" when it is a whole number 1..8, else 0 (automatic). At most 4096 bytes, so a
// file of 4097 to 8192 bytes still selects the GPU but leaves the thread count automatic.
std::uint32_t readX264Threads();
std::uint32_t readX264Threads(const EncoderSettingsAccess& access);

}  // namespace host
