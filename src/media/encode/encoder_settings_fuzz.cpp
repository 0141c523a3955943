// libFuzzer target for encoder.json, which the settings program's administrator edits and every
// encoder reads, and for the settings program's change request. The first byte chooses:
//   0  encoder.json: the strict reader behind the settings view (every refusal a
//      std::runtime_error; an accepted state names a known backend, a GPU adapter only for "gpu",
//      and the file's SHA-256 as its revision) and the encoders' lenient readers (never a throw,
//      choices within their ranges);
//   1  "applyEncoderSettings": the request read, checked and decided against a state read from a
//      fixed file; every refusal is "encoder_settings_invalid_request", and a decision is
//      "apply", "duplicate" or a reason code.
// Fuzz sources: encoder_settings_store.cpp encoder_settings.cpp encoder_info.cpp
// Fuzz sources: crypto/crypto.cpp crypto/linux/crypto_access.cpp json.cpp text.cpp
// Fuzz sources: dpapi.cpp
// Fuzz options: -max_len=9000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto/crypto.h"
#include "foundation/text/json.h"
#include "media/encode/encoder_settings.h"
#include "media/encode/encoder_settings_store.h"

namespace {

using namespace host;
namespace fs = std::filesystem;

// The store's reads over one text as encoder.json in a trusted data directory.
EncoderSettingsStoreAccess storeOf(const std::string& text) {
    EncoderSettingsStoreAccess a;
    a.dataDirectory = [] { return fs::path("/programdata/Zorvane/Host"); };
    a.pathFacts = [](const fs::path& path) -> std::optional<FileFacts> {
        FileFacts facts;
        facts.directory = path.filename() != kEncoderSettingsFileName;
        facts.plainFile = !facts.directory;
        return facts;
    };
    a.trusted = [](const fs::path&) { return true; };
    a.readFile = [text](const fs::path&, std::size_t limit) -> std::optional<std::string> { return text.substr(0, limit); };
    a.crypto = sharedCryptoAccess();
    return a;
}

bool knownBackend(const std::string& backend) {
    return backend == "auto" || backend == "gpu" || backend == "x264" || backend == "mft";
}

void file(const std::string& text) {
    try {
        const EncoderSettingsState state = readEncoderSettingsState(storeOf(text));
        if (!knownBackend(state.backend) || (state.adapter && (state.backend != "gpu" || *state.adapter == 0)) ||
            state.revision != encoderSettingsRevision(text) || state.text != text)
            std::abort();
    } catch (const std::runtime_error&) {
    }
    const EncoderSettingsAccess lenient{[&text](std::size_t maxBytes) -> std::optional<std::string> {
        if (text.size() > maxBytes) return std::nullopt;
        return text;
    }};
    const gpu::Selection selection = readGpuSelection(lenient);
    if (selection.mode > 4 || (selection.mode == 0 && selection.adapterLuid)) std::abort();
    const std::uint8_t software = softwareBackendChoice(lenient);
    if (software != 1 && software != 2) std::abort();
    if (readX264Threads(lenient) > 8) std::abort();
}

void request(std::string_view text) {
    Json value;
    try {
        value = parseControlJson(text);
    } catch (const std::runtime_error&) {
        return;
    }
    EncoderSettingsRequest read;
    try {
        read = parseEncoderSettingsRequest(value);
    } catch (const std::runtime_error& e) {
        if (std::string_view(e.what()) != "encoder_settings_invalid_request") std::abort();
        return;
    }
    static const EncoderSettingsState state = readEncoderSettingsState(storeOf(
        R"({"videoEncoder":"gpu","gpuAdapter":"00000000:00001001","zorvaneEncoderOperation":"0f8fad5b-d9cb-469f-a165-70867728950e"})"));
    const std::string decision = decideEncoderSettingsChange(state, read, {0x1001, 0x2002});
    if (decision.empty()) std::abort();
    if ((decision == "apply" || decision == "duplicate") && !validateEncoderSettingsRequest(read).empty()) std::abort();
    if (decision == "apply" && read.expectedRevision != state.revision) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] % 2 == 0) {
        file(text);
    } else {
        request(text);
    }
    return 0;
}
