// libFuzzer target for what the UDP media road reads from outside. The first byte chooses:
//   0  the broker's "udp.grant" text: a refused grant keeps no ticket, an accepted one only
//      relays a probe can reach;
//   1  the relay's datagrams to the bind probe (records: relay, 16-bit length, bytes; a zero
//      length moves the clock and runs the probe's schedule): pongs only to the acknowledged
//      relay, each a ping with the grant's id;
//   2  sealed datagrams of the client opened by the receiver (records: flags, 16-bit sequence,
//      length, plaintext): the harness seals each with the sequence given, or damages or leaves
//      it unsealed, and a model of the replay window says which must open;
//   3  the client's "udp.key" text as the agent hands it to the road: a reply names the session
//      and the host's key, and the keys it made install;
//   4  a keyed road driven by a script (records: kind, 16-bit length, bytes): the client's
//      plaintexts sealed by a client of the same agreement (feedback, retransmit, key frame and
//      recovery requests), raw datagrams, media frames offered, the pump (every datagram the host
//      sends must open at the client), stream texts and the health check.
// Fuzz sources: udp_grant.cpp udp_media_path.cpp udp_flow_control.cpp udp_packet_protection.cpp
// Fuzz sources: udp_crypto.cpp udp_testing.cpp linux/udp_crypto_linux.cpp json.cpp text.cpp
// Fuzz sources: stream_messages.cpp crypto/crypto.cpp crypto/linux/crypto_access.cpp
// Fuzz sources: hresult_check.cpp
// Fuzz sources: dpapi.cpp
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "broker/udp/udp_flow_control.h"
#include "broker/udp/udp_grant.h"
#include "broker/udp/udp_media_path.h"
#include "broker/udp/udp_packet_protection.h"
#include "broker/udp/udp_testing.h"
#include "foundation/text/text.h"

namespace {

using namespace host;

const std::string kSession = "0f0e0d0c-0b0a-4909-8807-060504030201";
constexpr UdpGrantId kId = {1, 2, 3, 4, 5, 6, 7, 8};

std::optional<Json> parse(std::span<const std::uint8_t> bytes) {
    try {
        return parseControlJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::runtime_error&) {
        return std::nullopt;
    }
}

// Walks records of a one-byte head, a 16-bit little-endian length and that many bytes (cut at
// the end of the input).
template <typename F>
void records(std::span<const std::uint8_t> script, std::size_t headBytes, F&& each) {
    std::size_t at = 0;
    while (at + headBytes + 2 <= script.size()) {
        const std::span<const std::uint8_t> head = script.subspan(at, headBytes);
        const std::size_t length = std::min<std::size_t>(script[at + headBytes] | (script[at + headBytes + 1] << 8),
                                                         script.size() - at - headBytes - 2);
        const std::span<const std::uint8_t> bytes = script.subspan(at + headBytes + 2, length);
        at += headBytes + 2 + length;
        if (!each(head, bytes)) return;
    }
}

void grant(std::span<const std::uint8_t> text) {
    const auto message = parse(text);
    if (!message) return;
    UdpGrant g = parseUdpGrant(*message, text.size());
    if (!g.valid) {
        for (std::uint8_t b : g.ticket)
            if (b != 0) std::abort();
        return;
    }
    if (g.relays.empty() || text.size() > 2048) std::abort();
    for (const UdpRelayAddress& relay : g.relays) {
        if (relay.port == 0 || relay.host.empty() || relay.host.size() > 253) std::abort();
        for (char c : relay.host)
            if (!(c >= 'a' && c <= 'z') && !(c >= 'A' && c <= 'Z') && !(c >= '0' && c <= '9') && c != '.' && c != '-')
                std::abort();
    }
}

void probe(std::span<const std::uint8_t> script) {
    UdpProbeState state;
    state.id = kId;
    state.bindDatagram[0] = 1;
    state.expectedAck = udpProbeDatagram(2, kId, std::array<std::uint8_t, 32>{9, 9, 9});
    state.relayCount = 3;
    state.relayState.assign(3, 0);
    state.startMs = 10000;
    std::uint64_t now = state.startMs;
    state.resolveRelay = [](std::uint64_t relay) { return relay != 2; };
    state.sendToRelay = [&](std::uint64_t relay, std::span<const std::uint8_t> datagram) {
        if (relay >= state.relayCount) std::abort();
        if (datagram.size() == kUdpPingBytes) {
            if (!state.active || relay != state.activeRelay || datagram[0] != 0x03 || datagram[9] != 0x02 ||
                !std::equal(kId.begin(), kId.end(), datagram.begin() + 1))
                std::abort();
        } else if (datagram.size() != kUdpProbeDatagramBytes || state.active) {
            std::abort();
        }
        return true;
    };
    records(script, 1, [&](std::span<const std::uint8_t> head, std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) {
            now += head[0] * 10;
            (void)state.tick(now);
        } else {
            state.onDatagram(head[0] % 4, bytes, now);
        }
        if (state.active && !(state.done && state.result.kind == kUdpProbeAcknowledged)) std::abort();
        return true;
    });
}

// A receiver keyed with fixed material, and the sealing it must accept.
void receiver(std::span<const std::uint8_t> script) {
    const UdpCryptoAccess& crypto = sharedUdpCryptoAccess();
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    const std::array<std::uint8_t, 4> prefix = {0xA1, 0xB2, 0xC3, 0xD4};
    UdpKeyMaterial material;
    material.receiveKey = key;
    material.receiveNoncePrefix = prefix;
    material.receiveEnabled = true;
    UdpReceiver r(crypto, material);
    CryptoHandle sealKey = nullptr;
    if (crypto.generateGcmKey(key, sealKey) < 0) std::abort();

    std::set<std::uint64_t> opened;
    std::uint64_t highest = 0;
    std::array<std::uint8_t, kUdpDatagramMaxBytes> plaintext{};
    // Head: flags, then the sequence's low and high bytes (scaled so that the window's edge is near).
    records(script, 3, [&](std::span<const std::uint8_t> head, std::span<const std::uint8_t> bytes) {
        const std::uint8_t flags = head[0];
        const std::uint64_t sequence = (std::uint64_t{head[1]} | (std::uint64_t{head[2]} << 8)) * ((flags & 4) ? 61 : 1);
        std::vector<std::uint8_t> datagram;
        if (flags & 1) {
            datagram.assign(bytes.begin(), bytes.end());
        } else {
            if (bytes.empty() || bytes.size() > kUdpPlaintextMaxBytes) return true;
            datagram.resize(kUdpSealedHeaderBytes + bytes.size() + kGcmTagBytes);
            datagram[0] = 0x03;
            std::copy(kId.begin(), kId.end(), datagram.begin() + 1);
            for (int i = 0; i < 8; ++i) datagram[9 + i] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
            std::array<std::uint8_t, kGcmNonceBytes> nonce{};
            std::copy(prefix.begin(), prefix.end(), nonce.begin());
            std::copy(datagram.begin() + 9, datagram.begin() + 17, nonce.begin() + 4);
            std::uint32_t written = 0;
            const std::span<std::uint8_t> all(datagram);
            if (crypto.gcmEncrypt(sealKey, nonce, all.first(kUdpSealedHeaderBytes), bytes,
                                  all.subspan(kUdpSealedHeaderBytes, bytes.size()),
                                  all.subspan(kUdpSealedHeaderBytes + bytes.size()).first<kGcmTagBytes>(), written) < 0)
                std::abort();
            if (flags & 2) datagram[(flags >> 3) % datagram.size()] ^= 0x40;
        }
        const std::size_t n = r.open(datagram, plaintext);
        if (flags & 3) {
            // Unsealed or damaged: opens only by chance of the input being a real datagram.
            if (n != 0 && (flags & 2)) std::abort();
            if (n != 0) {
                std::uint64_t s = 0;
                for (int i = 0; i < 8; ++i) s = (s << 8) | datagram[9 + i];
                if (!opened.insert(s).second) std::abort();
                highest = std::max(highest, s);
            }
            return true;
        }
        const bool fresh = sequence != 0 && !opened.count(sequence) && (sequence > highest || highest - sequence < kUdpReplayWindow);
        if (fresh != (n != 0)) std::abort();
        if (n != 0) {
            if (n != bytes.size() || !std::equal(bytes.begin(), bytes.end(), plaintext.begin())) std::abort();
            opened.insert(sequence);
            highest = std::max(highest, sequence);
        }
        return true;
    });
    crypto.destroyKey(sealKey);
}

struct Road {
    UdpCryptoAccess crypto = testing::fixedAgreementCrypto();
    std::uint64_t tokens = 0;
    std::unique_ptr<UdpMediaPath> path;
    std::uint64_t now = 100000000;
    testing::UdpTestClient client{kSession, {0xC1, 0xC2, 0xC3}};
    std::uint32_t received = 0;
    std::uint32_t lastVideoId = 0;
    bool clientKeyed = true;  // the road's keys came from this client's key message

    Road() {
        UdpPathCallbacks c;
        c.onFeedback = [](std::uint64_t, std::uint32_t, std::uint32_t) { return 0; };
        c.onActiveChanged = [](bool) { return 8000000; };
        path = std::make_unique<UdpMediaPath>(kId, c, crypto, [this] { return ++tokens; });
        path->relayReady = true;
    }
    void pump(std::uint64_t dt) {
        now += dt;
        path->pump(now, [this](std::span<const std::uint8_t> datagram) {
            ++received;
            if (!clientKeyed) return;
            const auto plaintext = client.open(datagram);
            if (!plaintext) std::abort();  // the host sealed something its client cannot open
            client.noteHeartbeat(*plaintext);
            if (plaintext->size() >= 6 && (*plaintext)[0] == 1)
                lastVideoId = (std::uint32_t{(*plaintext)[2]} << 24) | ((*plaintext)[3] << 16) |
                              ((*plaintext)[4] << 8) | (*plaintext)[5];
        });
    }
};

void key(std::span<const std::uint8_t> text) {
    const auto message = parse(text);
    if (!message) return;
    Road road;
    road.clientKeyed = false;
    const auto reply = road.path->acceptKey(*message, kSession, 8000000);
    if (!reply) return;
    const auto answer = parse(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(reply->data()), reply->size()));
    if (!answer || jsonString(&jsonMember(&*answer, "type")) != "udp.key" ||
        jsonString(&jsonMember(&*answer, "sessionId")) != kSession ||
        !decodeExactBase64(jsonString(&jsonMember(&*answer, "publicKey")), 32))
        std::abort();
    if (road.path->acceptKey(*message, kSession, 8000000)) std::abort();  // only the first is answered
    road.pump(1000);
    if (!road.path->keysInstalled.load()) std::abort();
}

void road(std::span<const std::uint8_t> script) {
    Road r;
    if (!r.path->acceptKey(parseControlJson(r.client.keyMessage()), kSession, 8000000)) std::abort();
    r.pump(1000);
    records(script, 1, [&](std::span<const std::uint8_t> head, std::span<const std::uint8_t> bytes) {
        switch (head[0] % 8) {
            case 0:
                if (!bytes.empty() && bytes.size() <= kUdpPlaintextMaxBytes)
                    r.path->onDatagram(r.client.seal(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), r.now);
                break;
            case 1:
                r.path->onDatagram(bytes, r.now);
                break;
            case 2: {
                std::vector<std::uint8_t> m(bytes.begin(), bytes.end());
                (void)r.path->offer(false, m, head[0] & 0x80);
                break;
            }
            case 3:
                r.pump(bytes.empty() ? 1000 : std::uint64_t{bytes[0]} * 1000);
                break;
            case 4: {
                // Feedback echoing the host's last report, counters from the input.
                std::uint32_t lost = 0;
                if (bytes.size() >= 4) std::memcpy(&lost, bytes.data(), 4);
                r.path->onDatagram(r.client.feedback(r.lastVideoId, r.received, lost % 4), r.now);
                break;
            }
            case 5: {
                std::vector<std::uint8_t> m(bytes.begin(), bytes.end());
                r.path->onTextMessage(m);
                break;
            }
            case 6:
                r.path->healthCheck(r.now);
                break;
            default:
                r.now += std::uint64_t{bytes.empty() ? 1u : bytes[0]} * 100000;
                break;
        }
        return true;
    });
    r.path->close();
    r.path->shutdown();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    switch (data[0] % 5) {
        case 0: grant(rest); break;
        case 1: probe(rest); break;
        case 2: receiver(rest); break;
        case 3: key(rest); break;
        default: road(rest); break;
    }
    return 0;
}
