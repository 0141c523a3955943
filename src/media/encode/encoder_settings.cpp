#include "media/encode/encoder_settings.h"

#include <fstream>

#include "foundation/files/data_dir.h"
#include "foundation/text/json.h"
#include "media/encode/encoder_info.h"

namespace host {

EncoderSettingsAccess platformEncoderSettingsAccess() {
  EncoderSettingsAccess access;
  access.readEncoderJson = [](std::size_t maxBytes) -> std::optional<std::string> {
    try {
      return encoderSettingsFileAccess(hostDataDirectory() / "encoder.json").readEncoderJson(maxBytes);
    } catch (...) {
      return std::nullopt;
    }
  };
  return access;
}

EncoderSettingsAccess encoderSettingsFileAccess(const std::filesystem::path& path) {
  EncoderSettingsAccess access;
  access.readEncoderJson = [path](std::size_t maxBytes) -> std::optional<std::string> {
    try {
      // Anyone who could write the file could steer the encoder choice of every session.
      if (!isTrustedSystemPath(path)) return std::nullopt;
      std::ifstream file(path, std::ios::binary);
      if (!file) return std::nullopt;
      std::string text(maxBytes + 1, '\0');
      file.read(text.data(), static_cast<std::streamsize>(text.size()));
      if (file.bad() || static_cast<std::size_t>(file.gcount()) > maxBytes) return std::nullopt;
      text.resize(static_cast<std::size_t>(file.gcount()));
      return text;
    } catch (...) {
      return std::nullopt;
    }
  };
  return access;
}

namespace {

// The parsed file, or null when it is missing, unreadable, too large or not JSON.
Json readSettings(const EncoderSettingsAccess& access, std::size_t maxBytes) {
  if (!access.readEncoderJson) return Json();
  try {
    const std::optional<std::string> text = access.readEncoderJson(maxBytes);
    if (!text || text->size() > maxBytes) return Json();
    return parseControlJson(*text);
  } catch (...) {
    return Json();
  }
}

}  // namespace

gpu::Selection readGpuSelection() { return readGpuSelection(platformEncoderSettingsAccess()); }

gpu::Selection readGpuSelection(const EncoderSettingsAccess& access) {
  const Json settings = readSettings(access, 8192);
  gpu::Selection selection;
  const std::string encoder = jsonString(&jsonMember(&settings, "videoEncoder"));
  if (encoder == "auto" || encoder == "gpu") {
    selection.mode = 1;
  } else if (encoder == "nvenc") {
    selection.mode = 2;
  } else if (encoder == "amf") {
    selection.mode = 3;
  } else if (encoder == "qsv" || encoder == "qsv-mft") {
    selection.mode = 4;
  }
  if (selection.mode == 0) return selection;
  const bool hasAdapter = settings.isObject() && std::get<JsonObject>(settings).contains("gpuAdapter");
  if (!hasAdapter) return selection;
  if (encoder == "auto") {
    selection.valid = false;
    return selection;
  }
  const std::optional<std::uint64_t> luid =
      parseAdapterLuidText(jsonString(&jsonMember(&settings, "gpuAdapter")));
  if (luid) {
    selection.adapterLuid = *luid;
  } else {
    selection.valid = false;
  }
  return selection;
}

std::uint8_t softwareBackendChoice() { return softwareBackendChoice(platformEncoderSettingsAccess()); }

std::uint8_t softwareBackendChoice(const EncoderSettingsAccess& access) {
  const Json settings = readSettings(access, 4096);
  return jsonString(&jsonMember(&settings, "videoEncoder")) == "mft" ? 2 : 1;
}

std::uint32_t readX264Threads() { return readX264Threads(platformEncoderSettingsAccess()); }

std::uint32_t readX264Threads(const EncoderSettingsAccess& access) {
  const Json settings = readSettings(access, 4096);
  double threads = 0;
  if (!jsonWholeNumberAtMost(&jsonMember(&settings, "x264Threads"), 8, threads)) return 0;
  return threads >= 1 ? static_cast<std::uint32_t>(threads) : 0;
}

}  // namespace host
