/*
 * Builds HMAC-SHA256, HKDF and the X25519 agreement on the function table UdpCryptoAccess, so the
 * logic here stays the same whichever platform fills the table. hkdfSha256 runs on hmacSha256 for
 * both of its stages. X25519KeyPair::generate makes the host's half of an agreement, and
 * x25519SharedSecret combines it with a peer's public key, translating between raw 32-byte keys
 * and the platform's 72-byte blobs. Failures come back as an empty optional, and buffers that held
 * key material are wiped on the way out.
 */
#include "broker/udp/udp_crypto.h"

#include <algorithm>

#include "foundation/crypto/dpapi.h"
#include "foundation/text/text.h"

namespace host {

namespace {

// HKDF numbers its blocks with a single byte starting at 1, so at most 255 blocks of 32 bytes
// exist: 8160 bytes.
constexpr std::size_t kHkdfMaxLength = 255 * 32;

}  // namespace

const UdpCryptoAccess& sharedUdpCryptoAccess() {
    static const UdpCryptoAccess access = platformUdpCryptoAccess();
    return access;
}

std::optional<std::array<std::uint8_t, 32>> hmacSha256(const UdpCryptoAccess& access, std::span<const std::uint8_t> key,
                                                       std::span<const std::span<const std::uint8_t>> parts) {
    std::array<std::uint8_t, 32> mac{};
    // HMAC pads its key with zeros, so an empty key is 32 zero bytes; CNG refuses an empty one.
    static const std::array<std::uint8_t, 32> zeros{};
    if (key.empty()) key = zeros;
    // A table entry that was not filled in counts as a failed call. The partly written mac is
    // wiped before returning.
    if (!access.hmacSha256 || access.hmacSha256(key, parts, mac) < 0) {
        secureZero(mac.data(), mac.size());
        return std::nullopt;
    }
    return mac;
}

std::optional<std::vector<std::uint8_t>> hkdfSha256(const UdpCryptoAccess& access, std::span<const std::uint8_t> salt,
                                                    std::span<const std::uint8_t> inputKey,
                                                    std::span<const std::uint8_t> info, std::size_t length) {
    if (length == 0 || length > kHkdfMaxLength) return std::nullopt;
    const std::span<const std::uint8_t> extract[] = {inputKey};
    // Extract stage: the salt is the HMAC key and the input key is the message, not the other way
    // round.
    auto prk = hmacSha256(access, salt, extract);
    if (!prk) return std::nullopt;
    std::vector<std::uint8_t> out;
    // Reserving the full length means the inserts below cannot reallocate and leave key bytes
    // behind in freed memory.
    out.reserve(length);
    std::array<std::uint8_t, 32> block{};
    bool ok = true;
    // Expand stage: for 42 bytes it runs twice, taking 32 bytes and then 10.
    for (std::size_t i = 1; out.size() < length; ++i) {
        const std::uint8_t counter = static_cast<std::uint8_t>(i);
        // Block 1 has no predecessor, so it hashes only info and the counter; the zeroed block
        // must not be fed in.
        const std::span<const std::uint8_t> previous =
            i == 1 ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(block);
        const std::span<const std::uint8_t> parts[] = {previous, info, std::span<const std::uint8_t>(&counter, 1)};
        auto next = hmacSha256(access, *prk, parts);
        if (!next) {
            ok = false;
            break;
        }
        block = *next;
        secureZero(next->data(), next->size());
        const std::size_t take = std::min<std::size_t>(32, length - out.size());
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    }
    // Reached on success and on failure alike, which is why the loop breaks instead of returning.
    secureZero(block.data(), block.size());
    secureZero(prk->data(), prk->size());
    if (!ok) {
        secureZero(out);
        return std::nullopt;
    }
    return out;
}

// Keeps a pointer to the table, so the table must outlive the pair.
X25519KeyPair::X25519KeyPair(const UdpCryptoAccess& access, CryptoHandle provider, CryptoHandle key)
    : access_(&access), provider_(provider), key_(key) {}

X25519KeyPair::X25519KeyPair(X25519KeyPair&& other) noexcept
    : access_(other.access_), provider_(other.provider_), key_(other.key_), publicKey_(other.publicKey_) {
    // The moved-from pair gives up its handles; otherwise both destructors would release them.
    other.provider_ = nullptr;
    other.key_ = nullptr;
}

X25519KeyPair::~X25519KeyPair() {
    // The key goes before the provider it was made from.
    if (key_ != nullptr && access_->destroyKey) access_->destroyKey(key_);
    if (provider_ != nullptr && access_->closeProvider) access_->closeProvider(provider_);
}

std::optional<X25519KeyPair> X25519KeyPair::generate(const UdpCryptoAccess& access) {
    CryptoHandle provider = nullptr;
    if (!access.openX25519Provider || access.openX25519Provider(provider) < 0 || provider == nullptr)
        return std::nullopt;
    // The pair owns the provider from here on, so each early return below releases it, and the key
    // once made.
    X25519KeyPair pair(access, provider, nullptr);
    if (access.generateKeyPair(provider, 255, pair.key_) < 0 || pair.key_ == nullptr) return std::nullopt;
    std::array<std::uint8_t, kEccPublicBlobBytes> blob{};
    std::uint32_t written = 0;
    if (access.exportPublicBlob(pair.key_, blob, written) < 0 || written != kEccPublicBlobBytes) return std::nullopt;
    // X sits at bytes 8 to 39 of the blob. Curve25519 public keys are the X coordinate alone, so Y
    // is dropped.
    std::copy(blob.begin() + 8, blob.begin() + 40, pair.publicKey_.begin());
    return pair;
}

std::optional<std::array<std::uint8_t, 32>> x25519SharedSecret(const UdpCryptoAccess& access,
                                                               const X25519KeyPair& host,
                                                               std::span<const std::uint8_t, 32> peerPublic) {
    std::array<std::uint8_t, kEccPublicBlobBytes> blob{};
    const std::uint32_t header[2] = {kEcdhPublicGenericMagic, 32};
    for (int word = 0; word < 2; ++word) {
        // Writes the header little-endian whatever the host's byte order: 32 becomes 20 00 00 00.
        // Y stays zero.
        for (int b = 0; b < 4; ++b) blob[word * 4 + b] = static_cast<std::uint8_t>(header[word] >> (8 * b));
    }
    std::copy(peerPublic.begin(), peerPublic.end(), blob.begin() + 8);
    // CNG refuses a coordinate outside the field; RFC 7748 ignores that bit anyway.
    blob[8 + 31] &= 0x7F;
    CryptoHandle peer = nullptr;
    if (access.importPublicBlob(host.provider(), blob, peer) < 0 || peer == nullptr) return std::nullopt;
    std::array<std::uint8_t, 32> secret{};
    std::uint32_t written = 0;
    const std::int32_t status = access.agreeTruncated(host.key(), peer, secret, written);
    // Destroyed before the status is looked at, so a failed agreement does not leak the imported
    // key.
    access.destroyKey(peer);
    if (status < 0 || written != 32) {
        secureZero(secret.data(), secret.size());
        return std::nullopt;
    }
    // CNG gives the secret most significant byte first; RFC 7748 writes it little-endian.
    std::reverse(secret.begin(), secret.end());
    std::uint8_t any = 0;
    // ORs the bytes together without stopping early, so the time taken does not depend on the
    // secret.
    for (std::uint8_t b : secret) any |= b;
    if (any == 0) return std::nullopt;
    return secret;
}

}  // namespace host
