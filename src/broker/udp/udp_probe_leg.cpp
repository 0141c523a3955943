#include "broker/udp/udp_probe_leg.h"

#include <array>
#include <thread>
#include <vector>

#include "foundation/time/clocks.h"
#include "foundation/text/text.h"
#include "foundation/platform/thread_start.h"

namespace host {

namespace {

constexpr std::size_t kReceiveBufferBytes = 1200;
constexpr int kReceivePassDatagrams = 64;
constexpr std::uint64_t kActivePumpUs = 1000;
constexpr std::uint64_t kWaitingPumpUs = 5000;

// The leg's socket with what it owns; released in reverse order of creation.
struct LegSocket {
    const UdpSocketAccess& sockets;
    bool started = false;
    UdpSocket socket = kInvalidUdpSocket;
    UdpWaitHandle event;

    explicit LegSocket(const UdpSocketAccess& access) : sockets(access) {}
    ~LegSocket() {
        event.reset();
        if (socket != kInvalidUdpSocket) sockets.closeSocket(socket);
        if (started) sockets.cleanup();
    }
    bool open() {
        started = sockets.startup && sockets.startup();
        if (!started) return false;
        std::uint32_t error = 0;
        socket = sockets.openSocket(error);
        if (socket == kInvalidUdpSocket) return false;
        event = sockets.socketEvent(socket);
        return event != nullptr;
    }
};

// One receive pass: false on a socket error the leg cannot continue after.
bool receiveUdpDatagrams(const UdpLegPlatform& platform, LegSocket& leg,
                         const std::vector<std::optional<Ipv4Endpoint>>& relays, UdpProbeState& probe,
                         UdpMediaPath& path) {
    std::array<std::uint8_t, kReceiveBufferBytes> buffer{};
    for (int i = 0; i < kReceivePassDatagrams; ++i) {
        Ipv4Endpoint from;
        std::uint32_t error = 0;
        const std::int32_t n = platform.sockets.receiveFrom(leg.socket, buffer, from, error);
        if (n < 0) {
            if (error == kWsaEWouldBlock) return true;
            if (error == kWsaEMsgSize || error == kWsaENetUnreach || error == kWsaENetReset ||
                error == kWsaEConnReset || error == kWsaEHostUnreach)
                continue;
            return false;
        }
        std::optional<std::uint64_t> relay;
        for (std::size_t r = 0; r < relays.size() && !relay; ++r) {
            if (relays[r] && *relays[r] == from) relay = r;
        }
        if (!relay) continue;
        const std::span<const std::uint8_t> datagram(buffer.data(), static_cast<std::size_t>(n));
        const std::uint64_t nowUs = platform.nowUs();
        probe.onDatagram(*relay, datagram, nowUs / 1000);
        if (probe.active && *relay == probe.activeRelay) path.onDatagram(datagram, platform.nowUs());
    }
    return true;
}

}  // namespace

UdpLegPlatform defaultUdpLegPlatform() {
    UdpLegPlatform platform;
    platform.sockets = platformUdpSocketAccess();
    platform.crypto = &sharedUdpCryptoAccess();
    platform.nowUs = [] { return static_cast<std::uint64_t>(steadyNanoseconds() / 1000); };
    platform.randomToken = [] { return randomU64(); };
    return platform;
}

std::optional<Ipv4Endpoint> resolveUdpRelay(const UdpSocketAccess& sockets, const UdpRelayAddress& relay) {
    if (!sockets.resolve) return std::nullopt;
    return sockets.resolve(relay.host, relay.port);
}

UdpProbeLeg::UdpProbeLeg(std::shared_ptr<Events> events, std::shared_ptr<UdpMediaPath> path,
                         std::shared_ptr<const UdpLegPlatform> platform)
    : events_(std::move(events)), path_(std::move(path)), platform_(std::move(platform)) {}

UdpProbeLeg::~UdpProbeLeg() { close(); }

void UdpProbeLeg::wake() { platform_->sockets.setEvent(events_->wake); }

void UdpProbeLeg::close() {
    path_->close();
    platform_->sockets.setEvent(events_->stop);
}

bool UdpProbeLeg::waitFinished(std::uint32_t timeoutMs) {
    const UdpWaitHandle handles[] = {events_->finished};
    return platform_->sockets.waitAny(handles, timeoutMs) == 0;
}

std::shared_ptr<UdpProbeLeg> startUdpProbeLeg(UdpGrant grant, UdpProbeLegOptions options, UdpLegPlatform platform) {
    auto shared = std::make_shared<const UdpLegPlatform>(std::move(platform));
    const UdpSocketAccess& sockets = shared->sockets;
    auto events = std::make_shared<UdpProbeLeg::Events>();
    events->stop = sockets.createEvent ? sockets.createEvent(true) : nullptr;
    events->finished = sockets.createEvent ? sockets.createEvent(true) : nullptr;
    events->wake = sockets.createEvent ? sockets.createEvent(false) : nullptr;
    if (!events->stop || !events->finished || !events->wake) return nullptr;
    auto path = std::make_shared<UdpMediaPath>(grant.id, options.path, *shared->crypto, shared->randomToken);
    auto leg = std::make_shared<UdpProbeLeg>(events, path, shared);
    auto ownGrant = std::make_shared<UdpGrant>(std::move(grant));
    try {
        startThread(ThreadRole::udpProbe, [ownGrant, options = std::move(options), shared, events, path]() mutable {
            udpProbeRun(*ownGrant, options, *shared, events->stop, events->wake, *path);
            ownGrant->wipeTicket();
            // Once "finished" is set the caller may let go of what it lent the leg (the crypto
            // access the road's keys are destroyed through, the callbacks' targets): the last
            // reference to the road must not be dropped after that.
            path.reset();
            options = UdpProbeLegOptions{};
            shared->sockets.setEvent(events->finished);
        }).detach();
    } catch (...) {
        // As a leg whose events could not be made: the grant goes unused, its ticket wiped.
        ownGrant->wipeTicket();
        return nullptr;
    }
    return leg;
}

void udpProbeRun(UdpGrant& grant, const UdpProbeLegOptions& options, const UdpLegPlatform& platform,
                 const UdpWaitHandle& stop, const UdpWaitHandle& wake, UdpMediaPath& path) {
    const UdpSocketAccess& sockets = platform.sockets;
    auto report = [&options](const UdpProbeResult& result) {
        if (options.onProbeResult) options.onProbeResult(result.kind, result.relayIndex);
    };
    const auto bindTag = udpProbeTag(*platform.crypto, grant, kUdpBindLabel);
    const auto ackTag = udpProbeTag(*platform.crypto, grant, kUdpAckLabel);
    grant.wipeTicket();
    const UdpWaitHandle timer = sockets.createTimer ? sockets.createTimer() : nullptr;
    if (!bindTag || !ackTag) {
        report({kUdpProbeFailed, 0});
        path.shutdown();
        return;
    }
    {
        LegSocket leg(sockets);
        if (!leg.open()) {
            report({kUdpProbeFailed, 0});
        } else {
            std::vector<std::optional<Ipv4Endpoint>> relays(grant.relays.size());
            UdpProbeState probe;
            probe.id = grant.id;
            probe.bindDatagram = udpProbeDatagram(1, grant.id, *bindTag);
            probe.expectedAck = udpProbeDatagram(2, grant.id, *ackTag);
            probe.relayCount = grant.relays.size();
            probe.relayState.assign(grant.relays.size(), 0);
            probe.startMs = platform.nowUs() / 1000;
            probe.resolveRelay = [&](std::uint64_t relay) {
                relays[relay] = options.resolve ? options.resolve(grant.relays[relay]) : std::nullopt;
                return relays[relay].has_value();
            };
            probe.sendToRelay = [&](std::uint64_t relay, std::span<const std::uint8_t> datagram) {
                return relays[relay] &&
                       sockets.sendTo(leg.socket, datagram, *relays[relay]) == static_cast<std::int32_t>(datagram.size());
            };
            std::vector<UdpWaitHandle> handles = {stop, leg.event, wake};
            if (timer) handles.push_back(timer);
            const UdpMediaPath::DatagramSink toRelay = [&](std::span<const std::uint8_t> datagram) {
                // A lost datagram is the client's to report; the send's result is not used.
                if (relays[probe.activeRelay]) sockets.sendTo(leg.socket, datagram, *relays[probe.activeRelay]);
            };
            for (;;) {
                const std::optional<std::uint64_t> deadline = probe.tick(platform.nowUs() / 1000);
                if (sockets.isSet(stop)) break;
                if (probe.done && !probe.reported) {
                    report(probe.result);
                    probe.reported = true;
                }
                if (probe.done && !probe.active) break;
                if (probe.active) {
                    // Keys are taken only once the relay is known to pass the road's traffic.
                    if (probe.pongSent && timer) path.relayReady = true;
                    path.pump(platform.nowUs(), toRelay);
                }
                if (timer && path.hasFlowControl() && !path.disabled())
                    sockets.setTimer(timer, path.active() ? kActivePumpUs : kWaitingPumpUs);
                std::uint32_t timeoutMs = kUdpWaitInfinite;
                if (deadline) {
                    const std::uint64_t nowMs = platform.nowUs() / 1000;
                    timeoutMs = static_cast<std::uint32_t>(*deadline > nowMs ? *deadline - nowMs : 0);
                }
                const std::uint32_t woken = sockets.waitAny(handles, timeoutMs);
                if (woken == kUdpWaitTimeout || woken == 2 || woken == 3) continue;
                if (woken != 1) break;
                sockets.resetEvent(leg.event);
                if (receiveUdpDatagrams(platform, leg, relays, probe, path)) continue;
                if (!probe.done) {
                    probe.result = {kUdpProbeFailed, static_cast<std::uint32_t>(probe.lastRelay)};
                    probe.done = true;
                }
                if (!probe.reported) {
                    report(probe.result);
                    probe.reported = true;
                }
                break;
            }
        }
    }
    path.shutdown();
}

}  // namespace host
