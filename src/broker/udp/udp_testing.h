// Test support for the UDP road: a cryptography table whose X25519 agreement is fixed (AES-GCM
// and HMAC stay the platform's, so Wine's missing curve25519 does not hide the road), and the
// client's side of a keyed road written from the key schedule, independent of the road's own
// key installation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "broker/udp/udp_crypto.h"
#include "broker/udp/udp_packet_protection.h"

namespace host::testing {

inline constexpr std::array<std::uint8_t, 32> kFixedHostPublic = {0x11, 0x22, 0x33, 0x44, 0x55};
inline constexpr std::array<std::uint8_t, 32> kFixedSharedSecret = {0xA5, 0x5A, 0x01, 0x02, 0x03, 0x04};

// The platform's HMAC and AES-GCM; an X25519 whose host key is kFixedHostPublic and whose
// agreement with any peer is kFixedSharedSecret.
UdpCryptoAccess fixedAgreementCrypto();

// The client of a road keyed with `clientPublic` for `sessionId` under the fixed agreement.
class UdpTestClient {
public:
    UdpTestClient(const std::string& sessionId, const std::array<std::uint8_t, 32>& clientPublic);
    // The "udp.key" message the client sends.
    std::string keyMessage() const;
    // Opens a datagram of the host: its plaintext, or nothing.
    std::optional<std::vector<std::uint8_t>> open(std::span<const std::uint8_t> datagram);
    std::vector<std::uint8_t> seal(const std::vector<std::uint8_t>& plaintext);

    // Feedback echoing the last heartbeat opened (its send time and token).
    std::vector<std::uint8_t> feedback(std::uint32_t completeId, std::uint32_t received, std::uint32_t lost);
    // Remembers a heartbeat's time and token when `plaintext` is one.
    void noteHeartbeat(const std::vector<std::uint8_t>& plaintext);

private:
    std::string sessionId_;
    std::array<std::uint8_t, 32> clientPublic_;
    std::unique_ptr<UdpSender> sender_;
    std::unique_ptr<UdpReceiver> receiver_;
    std::uint64_t echoTime_ = 0;
    std::uint64_t echoToken_ = 0;
};

}  // namespace host::testing
