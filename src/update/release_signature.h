// The "host.update.start" request as the updater accepts it, and the release signature that
// binds it to a release: an Ed25519 signature by the release key over a canonical text naming
// the product, version, file name, size and SHA-256 of the installer.
//
// Canonical text (ASCII, each line ended by one LF, nothing else):
//   zorvane-windows-release-signature-v1
//   product=host
//   version=<version as received>
//   filename=Zorvane-Host-<version>-windows-x64.exe
//   size=<decimal, no sign, no leading zero>
//   sha256=<64 lower-case hexadecimal digits>
// The signature is 88 characters of standard base64 ending in "==", the canonical encoding of
// the 64 bytes R || S.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/text/json.h"

namespace host {

inline constexpr std::string_view kReleaseSignatureLabel = "zorvane-windows-release-signature-v1";
inline constexpr std::uint64_t kMaxInstallerBytes = 134217728;  // 128 MiB

struct HostUpdateRequest {
    std::string requestId;
    std::string version;
    std::string filename;
    std::string sha256;
    std::string path;
    std::string signature;  // empty when the message had none
    std::uint64_t size = 0;
    bool allowDowngrade = false;
    bool disconnectSession = false;
};

// A lower-case UUID text of 36 characters.
bool isUpdateRequestId(std::string_view text);
// At most 20 characters: three dot-separated groups of 1 to 6 decimal digits.
bool isVersionText(std::string_view text);
// "Zorvane-Host-" + version + "-windows-x64.exe".
std::string installerFileName(std::string_view version);

// The validated start message: exactly the nine required members and an optional "signature"
// string of at most 128 bytes, each of its type and form; nothing otherwise. Never throws for
// bad input.
std::optional<HostUpdateRequest> parseUpdateStart(const Json& message);

// The canonical text, or nothing when a field is out of form.
std::optional<std::string> releaseSignatureText(std::string_view product, std::string_view version,
                                                std::string_view filename, std::uint64_t size,
                                                std::string_view sha256);

// The 64 bytes of a signature text; nothing unless it is the canonical 88-character encoding
// (alphabet, "==" at the end, zero spare bits).
std::optional<std::array<std::uint8_t, 64>> decodeReleaseSignature(std::string_view text);

// 32 bytes from 64 lower-case hexadecimal digits; nothing otherwise.
std::optional<std::array<std::uint8_t, 32>> decodeReleasePublicKey(std::string_view hex);

// The build's release key (the build setting ZORVANE_RELEASE_PUBLIC_KEY, defined in a file the
// build generates); nothing when the build has none, and then no signature verifies.
std::optional<std::array<std::uint8_t, 32>> buildReleasePublicKey();

// The Ed25519 verification of this build: OpenSSL in the Linux build, our own arithmetic over
// CNG SHA-512 in the Windows build. S not below the group order fails first in both.
bool platformVerifyEd25519(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> publicKey,
                           std::span<const std::uint8_t> message);

using Ed25519Verifier = bool (*)(std::span<const std::uint8_t, 64>, std::span<const std::uint8_t, 32>,
                                 std::span<const std::uint8_t>);

// True only when the signature verifies over the canonical text; false for every failure,
// exceptions included.
bool verifyReleaseSignature(std::string_view product, std::string_view version, std::string_view filename,
                            std::uint64_t size, std::string_view sha256, std::string_view signature,
                            const std::array<std::uint8_t, 32>& publicKey,
                            Ed25519Verifier verify = platformVerifyEd25519);

}  // namespace host
