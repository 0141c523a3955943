// End-to-end protection of the UDP media road: the key schedule of one X25519 agreement with the
// client (HKDF-SHA256 into two directional AES-256-GCM keys and nonce prefixes), and the sealed
// datagram both directions use: a 17-byte authenticated header (type, grant id, 64-bit sequence),
// the ciphertext and a 16-byte tag, with a 2048-entry replay window on receipt.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "broker/udp/udp_crypto.h"
#include "broker/udp/udp_grant.h"

namespace host {

// The HKDF info label (20 bytes); the client uses the same bytes.
inline constexpr std::string_view kUdpMediaKeyLabel = "zorvane-udp-media-v1";

inline constexpr std::size_t kUdpSealedHeaderBytes = 17;
inline constexpr std::size_t kUdpSealOverhead = kUdpSealedHeaderBytes + kGcmTagBytes;  // 33
inline constexpr std::size_t kUdpDatagramMaxBytes = 1200;
inline constexpr std::size_t kUdpPlaintextMaxBytes = kUdpDatagramMaxBytes - kUdpSealOverhead;  // 1167
inline constexpr std::uint64_t kUdpSequenceMax = (std::uint64_t{1} << 48) - 1;
inline constexpr std::uint64_t kUdpReplayWindow = 2048;

// The result of one agreement, waiting to be installed by the leg's thread. Wiped on destruction.
struct UdpKeyMaterial {
    std::array<std::uint8_t, 32> sendKey{};
    std::array<std::uint8_t, 4> sendNoncePrefix{};
    bool sendEnabled = false;
    std::array<std::uint8_t, 32> receiveKey{};
    std::array<std::uint8_t, 4> receiveNoncePrefix{};
    bool receiveEnabled = false;

    UdpKeyMaterial() = default;
    UdpKeyMaterial(const UdpKeyMaterial&) = delete;
    UdpKeyMaterial& operator=(const UdpKeyMaterial&) = delete;
    ~UdpKeyMaterial() { wipe(); }
    void wipe();
};

// Splits 72 bytes of HKDF output: receive key, send key, receive prefix, send prefix.
void splitUdpKeyMaterial(std::span<const std::uint8_t, 72> okm, UdpKeyMaterial& material);

// The host's side of one agreement: its key pair against the client's public key, salted with the
// SHA-256 of the session id and bound to both public keys. No value on any failure; every
// intermediate secret is wiped.
std::optional<std::array<std::uint8_t, 72>> deriveUdpKeyBytes(const UdpCryptoAccess& access,
                                                               const X25519KeyPair& host,
                                                               std::span<const std::uint8_t, 32> clientPublic,
                                                               std::string_view sessionId);

// {"type":"udp.key","protocol":"udp-media-v1","publicKey":...,"sessionId":...}, compact.
std::string udpKeyReply(std::span<const std::uint8_t, 32> hostPublic, std::string_view sessionId);

// Host to client. Used only on the leg's thread.
class UdpSender {
public:
    UdpSender(const UdpCryptoAccess& access, UdpKeyMaterial& material, const UdpGrantId& id);
    ~UdpSender();
    UdpSender(const UdpSender&) = delete;
    UdpSender& operator=(const UdpSender&) = delete;

    bool enabled() const { return enabled_; }
    std::uint64_t sequence() const { return sequence_; }
    // Seals 1 to 1167 plaintext bytes into `datagram` (at least plaintext + 33 bytes); the sealed
    // length, or 0 when refused (disabled, bad length, sequence spent, encryption failed).
    std::size_t seal(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> datagram);

private:
    const UdpCryptoAccess* access_;
    CryptoHandle key_ = nullptr;
    std::array<std::uint8_t, 4> noncePrefix_{};
    UdpGrantId id_{};
    bool enabled_ = false;
    std::uint64_t sequence_ = 1;
};

// Client to host. Used only on the leg's thread.
class UdpReceiver {
public:
    UdpReceiver(const UdpCryptoAccess& access, UdpKeyMaterial& material);
    ~UdpReceiver();
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    bool enabled() const { return enabled_; }
    std::uint64_t highest() const { return highest_; }
    // Opens a datagram of 34 to 1200 bytes into `plaintext` (at least datagram - 33 bytes): the
    // plaintext length, or 0 when refused (malformed, replayed, too old, forged). A refused
    // datagram changes nothing.
    std::size_t open(std::span<const std::uint8_t> datagram, std::span<std::uint8_t> plaintext);

private:
    bool seen(std::uint64_t sequence) const;

    const UdpCryptoAccess* access_;
    CryptoHandle key_ = nullptr;
    std::array<std::uint8_t, 4> noncePrefix_{};
    bool enabled_ = false;
    std::uint64_t highest_ = 0;
    std::array<std::uint64_t, kUdpReplayWindow / 64> window_{};
};

}  // namespace host
