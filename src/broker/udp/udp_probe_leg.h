// One UDP leg of the agent: a detached thread that binds a UDP socket, probes the grant's relays
// with the keyed bind datagram, answers the chosen relay's pings, and from then on runs the UDP
// media road on the same thread and socket (key installation, pacing, sealing, feedback). One leg
// exists per agent at most; a newer grant replaces it and the end of the stream closes it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "broker/udp/udp_crypto.h"
#include "broker/udp/udp_grant.h"
#include "broker/udp/udp_media_path.h"
#include "broker/udp/udp_socket.h"

namespace host {

// The callables of a leg (all may be empty). The probe keeps the first two; the road gets the rest.
struct UdpProbeLegOptions {
    // The probe's result, once.
    std::function<void(std::uint32_t kind, std::uint32_t relayIndex)> onProbeResult;
    std::function<std::optional<Ipv4Endpoint>(const UdpRelayAddress& relay)> resolve;
    UdpPathCallbacks path;
};

// The operating system and the clocks a leg uses; tests inject their own.
struct UdpLegPlatform {
    UdpSocketAccess sockets;
    const UdpCryptoAccess* crypto = nullptr;
    // Steady time in microseconds.
    std::function<std::uint64_t()> nowUs;
    // 64 random bits from the system generator; 0 when it fails.
    std::function<std::uint64_t()> randomToken;
};
UdpLegPlatform defaultUdpLegPlatform();

// getaddrinfo of the relay's host (IPv4, UDP) with the relay's port; no value when unresolved.
std::optional<Ipv4Endpoint> resolveUdpRelay(const UdpSocketAccess& sockets, const UdpRelayAddress& relay);

class UdpProbeLeg {
public:
    struct Events {
        UdpWaitHandle stop;      // manual reset
        UdpWaitHandle finished;  // manual reset, set when the thread holds nothing of its caller's
        UdpWaitHandle wake;      // auto reset: work waits for the thread
    };

    UdpProbeLeg(std::shared_ptr<Events> events, std::shared_ptr<UdpMediaPath> path,
                std::shared_ptr<const UdpLegPlatform> platform);
    // Closes the leg.
    ~UdpProbeLeg();
    UdpProbeLeg(const UdpProbeLeg&) = delete;
    UdpProbeLeg& operator=(const UdpProbeLeg&) = delete;

    UdpMediaPath& path() { return *path_; }
    // New frames or keys wait for the thread.
    void wake();
    // The road goes idle and closed, the agent hears the end of an active road and nothing more,
    // and the thread is told to stop; it ends at its next wake-up. Idempotent.
    void close();
    // True when the thread ended within `timeoutMs`.
    bool waitFinished(std::uint32_t timeoutMs);

private:
    std::shared_ptr<Events> events_;
    std::shared_ptr<UdpMediaPath> path_;
    std::shared_ptr<const UdpLegPlatform> platform_;
};

// Builds the leg and starts its detached thread with the grant (moved in; its ticket is wiped
// once the probe tags exist). Empty when an event cannot be made or its thread cannot start.
std::shared_ptr<UdpProbeLeg> startUdpProbeLeg(UdpGrant grant, UdpProbeLegOptions options, UdpLegPlatform platform);

// The thread body: probe, then the media road until `stop`; always ends by shutting the road down.
void udpProbeRun(UdpGrant& grant, const UdpProbeLegOptions& options, const UdpLegPlatform& platform,
                 const UdpWaitHandle& stop, const UdpWaitHandle& wake, UdpMediaPath& path);

}  // namespace host
