// libFuzzer target for what the updater reads from outside: the broker's "host.update.start"
// with its release signature, the signature and key texts, the saved host-update.json and the
// setup program's result.json. The first byte chooses:
//   0  a start message (JSON): an accepted one holds only fields of their form, and its
//      signature verifies under the test release key only for the very release that key signed;
//   1  a signature or public key text: an accepted one is the canonical encoding of its bytes;
//   2  host-update.json: an accepted state writes back to a text read as the same state;
//   3  result.json: an accepted result writes back to a text read as the same result.
// The Windows build's own Ed25519 arithmetic stays out: one verification takes about a second
// at -O0 under the sanitizers, and its unit tests hold it to outside vectors.
// Fuzz sources: release_signature.cpp update_state.cpp ed25519.cpp release_verifier_linux.cpp json.cpp text.cpp
// Fuzz sources: data_dir.cpp
// Fuzz sources: dpapi.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "foundation/text/text.h"
#include "update/release_signature.h"
#include "update/release_testing.h"
#include "update/update_state.h"

namespace {

using namespace host;

bool isLowerHex(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void start(std::string_view text) {
    Json message;
    try {
        message = parseControlJson(text);
    } catch (const std::runtime_error&) {
        return;
    }
    const std::optional<HostUpdateRequest> request = parseUpdateStart(message);
    if (!request) return;
    if (!isUpdateRequestId(request->requestId) || !isVersionText(request->version) ||
        request->filename != installerFileName(request->version) || request->size == 0 ||
        request->size > kMaxInstallerBytes || request->sha256.size() != 64 || !isLowerHex(request->sha256) ||
        request->signature.size() > 128 || request->path.empty())
        std::abort();
    if (!releaseSignatureText("host", request->version, request->filename, request->size, request->sha256))
        std::abort();
    const auto key = decodeReleasePublicKey(host::testing::kOpensslReleaseKey);
    if (!key) std::abort();
    const bool verified = verifyReleaseSignature("host", request->version, request->filename, request->size,
                                                 request->sha256, request->signature, *key);
    if (verified && (request->version != "1.2.3" || request->size != host::testing::kOpensslInstaller.size() ||
                     request->sha256 != host::testing::kOpensslInstallerSha ||
                     request->signature != host::testing::kOpensslReleaseSignature))
        std::abort();
}

void texts(std::string_view text) {
    if (const auto signature = decodeReleaseSignature(text)) {
        if (text.size() != 88 || encodeBase64(*signature) != text) std::abort();
    }
    if (const auto key = decodeReleasePublicKey(text)) {
        if (lowerHex(*key) != text) std::abort();
    }
}

const std::filesystem::path& stagingRoot() {
    static const std::filesystem::path root = std::filesystem::path("ProgramData") / "Zorvane-Updates";
    return root;
}

void state(std::string_view text) {
    const std::optional<HostUpdateState> read = parseHostUpdateState(text, stagingRoot());
    if (!read) return;
    const std::string written = hostUpdateStateJson(*read);
    const std::optional<HostUpdateState> again = parseHostUpdateState(written, stagingRoot());
    if (!again || hostUpdateStateJson(*again) != written || again->stage != read->stage) std::abort();
}

void result(std::string_view text) {
    const std::optional<InstallResult> read = parseInstallResult(text);
    if (!read) return;
    for (std::int32_t steps : {0, 6}) {
        const std::optional<InstallResult> again = parseInstallResult(installResultJson(*read, steps));
        if (!again || again->outcomeCompleted != read->outcomeCompleted ||
            again->rebootRequired != read->rebootRequired || again->attention != read->attention ||
            again->version != read->version || again->code != read->code)
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    switch (data[0] % 4) {
        case 0: start(text); break;
        case 1: texts(text); break;
        case 2: state(text); break;
        default: result(text); break;
    }
    return 0;
}
