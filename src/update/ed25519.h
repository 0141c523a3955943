// Ed25519 signature verification (RFC 8032, section 5.1.7), our own arithmetic: the field of
// integers modulo 2^255-19 in 16 limbs of 16 bits, a constant-time ladder over extended
// coordinates, and the cofactorless equation [S]B + [k](-A) == R compared on encodings.
// Only SHA-512 comes from outside, through the function the caller passes.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace host {

using Sha512Function = std::function<std::optional<std::array<std::uint8_t, 64>>(std::span<const std::uint8_t>)>;

// True when S (the signature's second half, little-endian) is below the group order L.
bool ed25519ScalarIsCanonical(std::span<const std::uint8_t, 32> s);

// True only when the signature verifies. S not below L fails before anything is hashed; a
// public key without a square root, or a failed hash, fails. Never throws for bad input.
bool verifyEd25519(std::span<const std::uint8_t, 64> signature, std::span<const std::uint8_t, 32> publicKey,
                   std::span<const std::uint8_t> message, const Sha512Function& sha512);

}  // namespace host
