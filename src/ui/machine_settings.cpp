#include "ui/machine_settings.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "foundation/data_dir.h"

namespace host {

Json readMachineSettings() {
    const std::filesystem::path path = hostDataDirectory() / "settings.json";
    std::error_code error;
    if (!std::filesystem::exists(path, error)) return Json(JsonObject{});
    if (!isTrustedSystemPath(path))
        throw std::runtime_error("Host machine settings permissions need administrator repair");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("Host machine settings are unreadable");
    // One byte over the parser's bound is enough to be refused as too long.
    std::string text(kControlJsonMaxBytes + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    return parseControlJson(text);
}

}  // namespace host
