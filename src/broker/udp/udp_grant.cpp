#include "broker/udp/udp_grant.h"

#include <algorithm>

#include "foundation/crypto/dpapi.h"

namespace host {

namespace {

constexpr std::uint64_t kGrantTextMaxBytes = 2048;
constexpr std::size_t kMaxRelays = 8;
constexpr std::size_t kMaxHostLength = 253;
constexpr double kMaxExpiresAt = 9007199254740991.0;

bool isRelayHost(const std::string& host) {
    if (host.empty() || host.size() > kMaxHostLength) return false;
    return std::all_of(host.begin(), host.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    });
}

bool wholeIn(const Json& value, double minimum, double maximum, double& out) {
    return jsonWholeNumberAtMost(&value, maximum, out) && out >= minimum;
}

bool stringIs(const Json& message, std::string_view name, std::string_view expected) {
    const Json& member = jsonMember(&message, name);
    return member.isString() && std::get<std::string>(member) == expected;
}

}  // namespace

UdpGrant::UdpGrant(UdpGrant&& other) noexcept
    : relays(std::move(other.relays)), id(other.id), ticket(other.ticket), valid(other.valid) {
    other.wipeTicket();
    other.valid = false;
}

UdpGrant& UdpGrant::operator=(UdpGrant&& other) noexcept {
    if (this != &other) {
        relays = std::move(other.relays);
        id = other.id;
        ticket = other.ticket;
        valid = other.valid;
        other.wipeTicket();
        other.valid = false;
    }
    return *this;
}

UdpGrant::~UdpGrant() { wipeTicket(); }

void UdpGrant::wipeTicket() { secureZero(ticket.data(), ticket.size()); }

UdpGrant parseUdpGrant(const Json& message, std::uint64_t textBytes) {
    UdpGrant grant;
    if (textBytes > kGrantTextMaxBytes || !message.isObject()) return grant;
    if (!stringIs(message, "type", "udp.grant") || !stringIs(message, "protocol", kUdpMediaProtocol)) return grant;

    const Json& relays = jsonMember(&message, "relays");
    if (!relays.isArray()) return grant;
    const auto& list = std::get<JsonArray>(relays);
    if (list.empty() || list.size() > kMaxRelays) return grant;
    std::vector<UdpRelayAddress> parsed;
    for (const Json& relay : list) {
        if (!relay.isObject()) return grant;
        const Json& host = jsonMember(&relay, "host");
        double port = 0;
        if (!host.isString() || !isRelayHost(std::get<std::string>(host))) return grant;
        if (!wholeIn(jsonMember(&relay, "port"), 1, 65535, port)) return grant;
        parsed.push_back({std::get<std::string>(host), static_cast<std::uint16_t>(port)});
    }

    double expiresAt = 0;
    if (!wholeIn(jsonMember(&message, "expiresAt"), 1, kMaxExpiresAt, expiresAt)) return grant;

    const Json& id = jsonMember(&message, "id");
    const Json& ticket = jsonMember(&message, "ticket");
    if (!id.isString() || !ticket.isString()) return grant;
    auto idBytes = decodeExactBase64(std::get<std::string>(id), 8);
    if (!idBytes) return grant;
    auto ticketBytes = decodeExactBase64(std::get<std::string>(ticket), 32);
    if (!ticketBytes) return grant;

    grant.relays = std::move(parsed);
    std::copy(idBytes->begin(), idBytes->end(), grant.id.begin());
    std::copy(ticketBytes->begin(), ticketBytes->end(), grant.ticket.begin());
    secureZero(*ticketBytes);
    grant.valid = true;
    return grant;
}

std::optional<std::array<std::uint8_t, 32>> udpProbeTag(const UdpCryptoAccess& access, const UdpGrant& grant,
                                                        std::string_view label) {
    const std::span<const std::uint8_t> parts[] = {
        {reinterpret_cast<const std::uint8_t*>(label.data()), label.size()}, grant.id};
    return hmacSha256(access, grant.ticket, parts);
}

std::array<std::uint8_t, kUdpProbeDatagramBytes> udpProbeDatagram(std::uint8_t type, const UdpGrantId& id,
                                                                 const std::array<std::uint8_t, 32>& tag) {
    std::array<std::uint8_t, kUdpProbeDatagramBytes> datagram{};
    datagram[0] = type;
    std::copy(id.begin(), id.end(), datagram.begin() + 1);
    std::copy(tag.begin(), tag.end(), datagram.begin() + 9);
    return datagram;
}

std::optional<std::uint64_t> UdpProbeState::tick(std::uint64_t nowMs) {
    if (done) return std::nullopt;
    const std::uint64_t elapsed = nowMs >= startMs ? nowMs - startMs : 0;
    if (elapsed >= kUdpProbeLimitMs) {
        result = {sentAny ? kUdpProbeUnanswered : kUdpProbeFailed, static_cast<std::uint32_t>(lastRelay)};
        done = true;
        return std::nullopt;
    }
    const std::uint64_t t = elapsed / kUdpProbeTickMs;
    if (t >= nextTick && relayCount > 0) {
        nextTick = t + 1;
        const std::uint64_t relay = (elapsed / kUdpProbeTurnMs) % relayCount;
        if (relayState[relay] == 0) relayState[relay] = (resolveRelay && resolveRelay(relay)) ? 1 : 2;
        if (relayState[relay] == 1) {
            lastRelay = relay;
            if (sendToRelay && sendToRelay(relay, bindDatagram)) sentAny = true;
        } else if (std::all_of(relayState.begin(), relayState.end(), [](std::uint8_t s) { return s == 2; })) {
            result = {kUdpProbeUnresolvable, static_cast<std::uint32_t>(relay)};
            done = true;
            return std::nullopt;
        }
    }
    return startMs + std::min<std::uint64_t>(nextTick * kUdpProbeTickMs, kUdpProbeLimitMs);
}

void UdpProbeState::onDatagram(std::uint64_t relay, std::span<const std::uint8_t> datagram, std::uint64_t nowMs) {
    if (!active) {
        if (done || datagram.size() != kUdpProbeDatagramBytes) return;
        // Constant time: a relay must not learn how much of a forged acknowledgement was right.
        std::uint8_t difference = 0;
        for (std::size_t i = 0; i < kUdpProbeDatagramBytes; ++i) difference |= datagram[i] ^ expectedAck[i];
        if (difference != 0) return;
        activeRelay = relay;
        active = true;
        result = {kUdpProbeAcknowledged, static_cast<std::uint32_t>(relay)};
        done = true;
        return;
    }
    if (relay != activeRelay || datagram.size() != kUdpPingBytes) return;
    if (datagram[0] != 0x03 || datagram[9] != 0x01 || datagram[10] != 0 || datagram[11] != 0 || datagram[12] != 0)
        return;
    // At most 100 pongs in any second: the oldest of the last 100 must be a second old.
    if (pongCount == pongTimes.size() && nowMs - pongTimes[pongRing] < 1000) return;
    pongTimes[pongRing] = nowMs;
    pongRing = (pongRing + 1) % pongTimes.size();
    if (pongCount < pongTimes.size()) ++pongCount;
    std::array<std::uint8_t, kUdpPingBytes> pong{};
    std::copy(datagram.begin(), datagram.end(), pong.begin());
    std::copy(id.begin(), id.end(), pong.begin() + 1);
    pong[9] = 0x02;
    if (sendToRelay && sendToRelay(relay, pong)) pongSent = true;
}

}  // namespace host
