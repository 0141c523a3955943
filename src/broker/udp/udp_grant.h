// The broker's offer of a UDP media road ("udp.grant") and the bind probe that answers it: the
// host proves to a media relay that it holds the grant's ticket with a keyed bind datagram, waits
// for the relay's keyed acknowledgement and answers the relay's keep-alive pings. The probe's
// schedule is a plain state machine driven by the leg's thread with the time in milliseconds.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "broker/udp/udp_crypto.h"
#include "foundation/text/json.h"

namespace host {

inline constexpr char kUdpMediaProtocol[] = "udp-media-v1";
// The HMAC labels of the bind (19 bytes) and acknowledgement (18 bytes) datagrams; the relay
// uses the same bytes.
inline constexpr std::string_view kUdpBindLabel = "zorvane-udp-bind-v1";
inline constexpr std::string_view kUdpAckLabel = "zorvane-udp-ack-v1";

inline constexpr std::size_t kUdpProbeDatagramBytes = 41;
inline constexpr std::size_t kUdpPingBytes = 25;
inline constexpr std::uint64_t kUdpProbeTickMs = 200;
inline constexpr std::uint64_t kUdpProbeTurnMs = 600;
inline constexpr std::uint64_t kUdpProbeLimitMs = 5000;

using UdpGrantId = std::array<std::uint8_t, 8>;

struct UdpRelayAddress {
    std::string host;  // 1 to 253 of a-z A-Z 0-9 . -
    std::uint16_t port = 0;
};

// A valid grant's ticket is its one secret: wipe it as soon as the probe tags are made. The grant
// owns it alone: a move leaves the source's ticket zero, and no grant ends with its ticket intact.
struct UdpGrant {
    std::vector<UdpRelayAddress> relays;
    UdpGrantId id{};
    std::array<std::uint8_t, 32> ticket{};
    bool valid = false;

    UdpGrant() = default;
    UdpGrant(UdpGrant&& other) noexcept;
    UdpGrant& operator=(UdpGrant&& other) noexcept;
    UdpGrant(const UdpGrant&) = delete;
    UdpGrant& operator=(const UdpGrant&) = delete;
    ~UdpGrant();

    void wipeTicket();
};

// Every rule of "udp.grant" (members, types, bounds, the text's size of at most 2048 bytes);
// `valid` false for any violation, with the ticket left zero.
UdpGrant parseUdpGrant(const Json& message, std::uint64_t textBytes);

// HMAC-SHA256 keyed with the ticket over `label` followed by the grant id.
std::optional<std::array<std::uint8_t, 32>> udpProbeTag(const UdpCryptoAccess& access, const UdpGrant& grant,
                                                        std::string_view label);
// The 41-byte datagram of `type` (1 bind, 2 acknowledgement): type, id, tag.
std::array<std::uint8_t, kUdpProbeDatagramBytes> udpProbeDatagram(std::uint8_t type, const UdpGrantId& id,
                                                                 const std::array<std::uint8_t, 32>& tag);

// Kinds of the probe's result.
inline constexpr std::uint32_t kUdpProbeAcknowledged = 1;
inline constexpr std::uint32_t kUdpProbeFailed = 2;
inline constexpr std::uint32_t kUdpProbeUnresolvable = 3;
inline constexpr std::uint32_t kUdpProbeUnanswered = 4;

struct UdpProbeResult {
    std::uint32_t kind = 0;
    std::uint32_t relayIndex = 0;
};

// One run of the probe. Not thread-safe: the leg's thread owns it.
struct UdpProbeState {
    UdpGrantId id{};
    std::array<std::uint8_t, kUdpProbeDatagramBytes> bindDatagram{};
    std::array<std::uint8_t, kUdpProbeDatagramBytes> expectedAck{};
    std::uint64_t relayCount = 0;
    std::uint64_t startMs = 0;
    std::uint64_t nextTick = 0;
    std::vector<std::uint8_t> relayState;  // 0 not yet resolved, 1 resolved, 2 unresolvable
    std::function<bool(std::uint64_t relay)> resolveRelay;
    std::function<bool(std::uint64_t relay, std::span<const std::uint8_t> datagram)> sendToRelay;
    std::array<std::uint64_t, 100> pongTimes{};
    std::uint32_t pongRing = 0;
    std::uint32_t pongCount = 0;
    UdpProbeResult result;
    bool done = false;
    std::uint64_t activeRelay = 0;
    bool active = false;
    std::uint64_t lastRelay = 0;
    bool sentAny = false;
    bool reported = false;
    bool pongSent = false;

    // Serves the slot of `nowMs` (missed slots are not made up); the next deadline, if any.
    std::optional<std::uint64_t> tick(std::uint64_t nowMs);
    // A datagram of relay `relay`: the acknowledgement before activation, pings after it.
    void onDatagram(std::uint64_t relay, std::span<const std::uint8_t> datagram, std::uint64_t nowMs);
};

}  // namespace host
