#include "update/release_signature.h"

#include <cmath>

#include "update/ed25519.h"
#include "foundation/text/text.h"


namespace host {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLowerHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

const std::string_view kMemberNames[] = {"type", "requestId", "version", "filename", "size",
                                         "sha256", "path", "allowDowngrade", "disconnectSession", "signature"};

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (isDigit(c)) return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hexValue(char c) {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

bool isUpdateRequestId(std::string_view text) { return isCanonicalGuidText(text); }

bool isVersionText(std::string_view text) {
    if (text.size() > 20) return false;
    int groups = 0;
    std::size_t digits = 0;
    for (const char c : text) {
        if (isDigit(c)) {
            if (++digits > 6) return false;
        } else if (c == '.') {
            if (digits == 0 || ++groups > 2) return false;
            digits = 0;
        } else {
            return false;
        }
    }
    return groups == 2 && digits > 0;
}

std::string installerFileName(std::string_view version) {
    std::string name = "Zorvane-Host-";
    name += version;
    name += "-windows-x64.exe";
    return name;
}

std::optional<HostUpdateRequest> parseUpdateStart(const Json& message) {
    if (!message.isObject()) return std::nullopt;
    const JsonObject& object = std::get<JsonObject>(message);
    if (jsonString(&jsonMember(&message, "type")) != "host.update.start" ||
        !jsonMember(&message, "type").isString()) {
        return std::nullopt;
    }
    const Json& signature = jsonMember(&message, "signature");
    const bool signed_ = object.count("signature") != 0;
    if (object.size() != (signed_ ? 10u : 9u)) return std::nullopt;
    for (const auto& [name, value] : object) {
        bool known = false;
        for (const std::string_view allowed : kMemberNames) known = known || name == allowed;
        if (!known) return std::nullopt;
    }
    if (signed_ && (!signature.isString() || jsonString(&signature).size() > 128)) return std::nullopt;
    for (const char* name : {"requestId", "version", "filename", "sha256", "path"}) {
        if (!jsonMember(&message, name).isString()) return std::nullopt;
    }
    const Json& size = jsonMember(&message, "size");
    const Json& downgrade = jsonMember(&message, "allowDowngrade");
    const Json& disconnect = jsonMember(&message, "disconnectSession");
    if (!size.isNumber() || !downgrade.isBool() || !disconnect.isBool()) return std::nullopt;
    const double bytes = jsonNumber(&size, 0);
    if (!std::isfinite(bytes) || bytes < 1 || bytes > static_cast<double>(kMaxInstallerBytes) ||
        bytes != std::floor(bytes)) {
        return std::nullopt;
    }
    HostUpdateRequest request;
    request.requestId = jsonString(&jsonMember(&message, "requestId"));
    request.version = jsonString(&jsonMember(&message, "version"));
    request.filename = jsonString(&jsonMember(&message, "filename"));
    request.sha256 = jsonString(&jsonMember(&message, "sha256"));
    request.path = jsonString(&jsonMember(&message, "path"));
    if (!isUpdateRequestId(request.requestId) || !isVersionText(request.version)) return std::nullopt;
    if (request.sha256.size() != 64) return std::nullopt;
    for (const char c : request.sha256) {
        if (!isLowerHexDigit(c)) return std::nullopt;
    }
    if (request.filename != installerFileName(request.version) || request.path != "/downloads/" + request.filename) {
        return std::nullopt;
    }
    request.signature = signed_ ? jsonString(&signature) : std::string();
    request.size = static_cast<std::uint64_t>(bytes);
    request.allowDowngrade = jsonBool(&downgrade, false);
    request.disconnectSession = jsonBool(&disconnect, false);
    return request;
}

std::optional<std::string> releaseSignatureText(std::string_view product, std::string_view version,
                                                std::string_view filename, std::uint64_t size,
                                                std::string_view sha256) {
    if (product != "host") return std::nullopt;
    // Digits and exactly two dots, every group 1 to 6 digits: the length bound follows.
    if (!isVersionText(version)) return std::nullopt;
    if (filename != installerFileName(version)) return std::nullopt;
    if (size < 1 || size > kMaxInstallerBytes) return std::nullopt;
    if (sha256.size() != 64) return std::nullopt;
    for (const char c : sha256) {
        if (!isLowerHexDigit(c)) return std::nullopt;
    }
    std::string text(kReleaseSignatureLabel);
    text += "\nproduct=";
    text += product;
    text += "\nversion=";
    text += version;
    text += "\nfilename=";
    text += filename;
    text += "\nsize=" + std::to_string(size);
    text += "\nsha256=";
    text += sha256;
    text += "\n";
    return text;
}

std::optional<std::array<std::uint8_t, 64>> decodeReleaseSignature(std::string_view text) {
    if (text.size() != 88 || text[86] != '=' || text[87] != '=') return std::nullopt;
    std::array<std::uint8_t, 64> out{};
    std::size_t emitted = 0;
    std::uint32_t bits = 0;
    int held = 0;
    for (std::size_t i = 0; i < 86; ++i) {
        const int value = base64Value(text[i]);
        if (value < 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        held += 6;
        if (held >= 8) {
            held -= 8;
            out[emitted++] = static_cast<std::uint8_t>((bits >> held) & 0xFF);
        }
    }
    // 86 characters carry 516 bits: 64 bytes and 4 spare bits, which must be zero.
    if (emitted != 64 || held != 4 || (bits & 0xF) != 0) return std::nullopt;
    return out;
}

std::optional<std::array<std::uint8_t, 32>> decodeReleasePublicKey(std::string_view hex) {
    if (hex.size() != 64) return std::nullopt;
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = hexValue(hex[2 * i]);
        const int low = hexValue(hex[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        key[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return key;
}


bool verifyReleaseSignature(std::string_view product, std::string_view version, std::string_view filename,
                            std::uint64_t size, std::string_view sha256, std::string_view signature,
                            const std::array<std::uint8_t, 32>& publicKey, Ed25519Verifier verify) {
    try {
        const std::optional<std::string> text = releaseSignatureText(product, version, filename, size, sha256);
        if (!text) return false;
        const std::optional<std::array<std::uint8_t, 64>> bytes = decodeReleaseSignature(signature);
        if (!bytes) return false;
        const std::span<const std::uint8_t, 64> whole(*bytes);
        if (!ed25519ScalarIsCanonical(whole.subspan<32, 32>())) return false;
        return verify(whole, std::span<const std::uint8_t, 32>(publicKey),
                      std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
    } catch (...) {
        return false;
    }
}

}  // namespace host
