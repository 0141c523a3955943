// The Windows build verifies release signatures with our own Ed25519 over CNG SHA-512.
#include "foundation/crypto/hash_stream.h"
#include "update/ed25519.h"
#include "update/release_signature.h"

namespace host {

bool platformVerifyEd25519(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> publicKey,
                           std::span<const std::uint8_t> message) {
    return verifyEd25519(signature, publicKey, message,
                         [](std::span<const std::uint8_t> bytes) { return sha512Digest(bytes); });
}

}  // namespace host
