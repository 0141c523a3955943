// The cryptography of the UDP media path: HMAC-SHA256 (relay tickets, HKDF), AES-256-GCM
// (sealed datagrams) and X25519 (the key agreement with the client). The platform table mirrors
// Windows CNG (BCrypt*) closely; the Linux binding answers it with OpenSSL libcrypto in the
// same byte orders and blob layouts, so the logic above it (HKDF, the agreement's checks and
// byte order) is one portable piece.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/crypto/crypto.h"
#include "foundation/text/text.h"

namespace host {

// An ECCPUBLICBLOB of curve25519: an 8-byte header (magic, key length 32, little-endian), X, Y.
inline constexpr std::size_t kEccPublicBlobBytes = 72;
inline constexpr std::uint32_t kEcdhPublicGenericMagic = 0x504B4345;  // BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC

inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

// Every status is an NTSTATUS: negative means failure.
struct UdpCryptoAccess {
    // BCryptOpenAlgorithmProvider "SHA256" with the HMAC flag, BCryptCreateHash keyed with `key`,
    // BCryptHashData of each part in order, BCryptFinishHash into 32 bytes.
    std::function<std::int32_t(std::span<const std::uint8_t> key, std::span<const std::span<const std::uint8_t>> parts,
                               std::span<std::uint8_t, 32> mac)>
        hmacSha256;

    // BCryptGenerateSymmetricKey with the AES-GCM pseudo-handle over a 32-byte key.
    std::function<std::int32_t(std::span<const std::uint8_t, 32> key, CryptoHandle& handle)> generateGcmKey;
    // BCryptEncrypt with an authenticated cipher mode info (12-byte nonce, additional data, 16-byte
    // tag); `out` has the plaintext's size, `written` the bytes produced.
    std::function<std::int32_t(CryptoHandle key, std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                               std::span<std::uint8_t> out, std::span<std::uint8_t, kGcmTagBytes> tag,
                               std::uint32_t& written)>
        gcmEncrypt;
    // BCryptDecrypt likewise; fails (STATUS_AUTH_TAG_MISMATCH) for a tag that does not match.
    std::function<std::int32_t(CryptoHandle key, std::span<const std::uint8_t, kGcmNonceBytes> nonce,
                               std::span<const std::uint8_t> aad, std::span<const std::uint8_t> ciphertext,
                               std::span<const std::uint8_t, kGcmTagBytes> tag, std::span<std::uint8_t> out,
                               std::uint32_t& written)>
        gcmDecrypt;
    // BCryptDestroyKey (AES or ECDH keys); null is ignored.
    std::function<void(CryptoHandle key)> destroyKey;

    // BCryptOpenAlgorithmProvider "ECDH" and BCryptSetProperty "ECCCurveName" = "curve25519".
    std::function<std::int32_t(CryptoHandle& provider)> openX25519Provider;
    // BCryptGenerateKeyPair (bits) and BCryptFinalizeKeyPair.
    std::function<std::int32_t(CryptoHandle provider, std::uint32_t bits, CryptoHandle& keyPair)> generateKeyPair;
    // BCryptExportKey ECCPUBLICBLOB; `written` is the blob's length.
    std::function<std::int32_t(CryptoHandle keyPair, std::span<std::uint8_t, kEccPublicBlobBytes> blob,
                               std::uint32_t& written)>
        exportPublicBlob;
    // BCryptImportKeyPair of an ECCPUBLICBLOB.
    std::function<std::int32_t(CryptoHandle provider, std::span<const std::uint8_t, kEccPublicBlobBytes> blob,
                               CryptoHandle& publicKey)>
        importPublicBlob;
    // BCryptSecretAgreement, then BCryptDeriveKey "TRUNCATE" without parameters into 32 bytes, big-endian
    // as CNG returns it; the secret handle is destroyed.
    std::function<std::int32_t(CryptoHandle privateKey, CryptoHandle publicKey, std::span<std::uint8_t, 32> secret,
                               std::uint32_t& written)>
        agreeTruncated;
    // BCryptCloseAlgorithmProvider.
    std::function<void(CryptoHandle provider)> closeProvider;
};

UdpCryptoAccess windowsUdpCryptoAccess();  // win32/: CNG
UdpCryptoAccess linuxUdpCryptoAccess();    // linux/: OpenSSL libcrypto
UdpCryptoAccess platformUdpCryptoAccess();
// The binding of this build, built once and shared (its functions are reentrant).
const UdpCryptoAccess& sharedUdpCryptoAccess();

// HMAC-SHA256 of the parts in order; no value when a call fails.
std::optional<std::array<std::uint8_t, 32>> hmacSha256(const UdpCryptoAccess& access, std::span<const std::uint8_t> key,
                                                       std::span<const std::span<const std::uint8_t>> parts);

// RFC 5869 with HMAC-SHA256. `length` must be 1 to 8160; no value on any failure. Intermediate
// blocks are zeroed.
std::optional<std::vector<std::uint8_t>> hkdfSha256(const UdpCryptoAccess& access, std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> inputKey,
                                                    std::span<const std::uint8_t> info, std::size_t length);

// A host X25519 key pair: the provider and the pair's handle (destroyed with the object) and the
// public key as exported.
class X25519KeyPair {
public:
    // No value when any step fails (everything made so far is released).
    static std::optional<X25519KeyPair> generate(const UdpCryptoAccess& access);
    X25519KeyPair(X25519KeyPair&& other) noexcept;
    X25519KeyPair& operator=(X25519KeyPair&&) = delete;
    ~X25519KeyPair();

    const std::array<std::uint8_t, 32>& publicKey() const { return publicKey_; }
    CryptoHandle provider() const { return provider_; }
    CryptoHandle key() const { return key_; }

private:
    X25519KeyPair(const UdpCryptoAccess& access, CryptoHandle provider, CryptoHandle key);
    const UdpCryptoAccess* access_;
    CryptoHandle provider_ = nullptr;
    CryptoHandle key_ = nullptr;
    std::array<std::uint8_t, 32> publicKey_{};
};

// RFC 7748's X25519 of the host's private key and a peer's 32-byte public key (the peer key's
// highest bit is ignored, as the RFC asks). No value on failure or for an all-zero secret.
std::optional<std::array<std::uint8_t, 32>> x25519SharedSecret(const UdpCryptoAccess& access,
                                                               const X25519KeyPair& host,
                                                               std::span<const std::uint8_t, 32> peerPublic);

}  // namespace host
