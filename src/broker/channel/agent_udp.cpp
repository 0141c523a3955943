// The agent's UDP leg: a "udp.grant" starts one (replacing the previous), the client's "udp.key"
// keys its road, and the end of the stream closes it. The leg's thread reaches the agent only
// through the road's callables, which the leg's close drops; the probe's own callables hold
// copies of what they need, so a leg's thread may outlive the agent.
#include "broker/channel/agent.h"

namespace host {

void logUdpProbeResult(const std::function<void(const AgentEvent&)>& hostAction, std::uint32_t kind,
                       std::uint32_t relayIndex) {
    if (!hostAction) return;
    AgentEvent event;
    event.action = 270;
    event.stage = kind;
    event.error = relayIndex;
    event.ok = kind == kUdpProbeAcknowledged;
    hostAction(event);
}

void logUdpPathEvent(const std::function<void(const AgentEvent&)>& hostAction, std::uint32_t stage,
                     std::uint32_t error, std::uint32_t cause) {
    if (!hostAction) return;
    AgentEvent event;
    event.action = 271;
    event.stage = stage;
    event.error = error;
    event.cause = cause;
    event.ok = stage != 2;
    hostAction(event);
}

std::shared_ptr<UdpProbeLeg> Agent::udpLeg() {
    std::lock_guard<std::mutex> lock(udpLegMutex_);
    return udpLeg_;
}

void Agent::udpGrant(const Json& message, std::uint64_t textBytes) {
    UdpGrant grant = parseUdpGrant(message, textBytes);
    if (!grant.valid) return;
    UdpProbeLegOptions options;
    const auto hostAction = platform_.hostAction;
    options.onProbeResult = [hostAction](std::uint32_t kind, std::uint32_t relay) {
        logUdpProbeResult(hostAction, kind, relay);
    };
    const UdpSocketAccess sockets = platform_.udp.sockets;
    options.resolve = [sockets](const UdpRelayAddress& relay) { return resolveUdpRelay(sockets, relay); };
    options.path.onChange = [this] {
        if (bridge_) bridge_->requestKeyframe();
    };
    options.path.onFeedback = [this](std::uint64_t rtt, std::uint32_t received, std::uint32_t lost) {
        return mediaRate_.onUdpFeedback(rtt, received, lost);
    };
    options.path.onBacklog = [this] { mediaRate_.onUdpBacklog(); };
    options.path.onActiveChanged = [this](bool active) { return mediaRate_.onUdpActiveChanged(active); };
    options.path.onRecovery = [this](std::uint64_t pts) {
        if (bridge_) bridge_->requestRecovery(pts);
    };
    options.path.onPathEvent = [hostAction](std::uint32_t stage, std::uint32_t error, std::uint32_t cause) {
        logUdpPathEvent(hostAction, stage, error, cause);
    };
    std::shared_ptr<UdpProbeLeg> leg = startUdpProbeLeg(std::move(grant), std::move(options), platform_.udp);
    // Even a grant whose leg could not start ends the previous leg.
    std::shared_ptr<UdpProbeLeg> previous;
    {
        std::lock_guard<std::mutex> lock(udpLegMutex_);
        previous = std::exchange(udpLeg_, std::move(leg));
    }
    if (previous) previous->close();
}

void Agent::udpKey(const Json& message) {
    const std::shared_ptr<UdpProbeLeg> leg = udpLeg();
    if (!leg || !streaming_.load()) return;
    const std::string sessionId = streamSessionId();
    const Json& id = jsonMember(&message, "sessionId");
    if (sessionId.empty() || !id.isString() || std::get<std::string>(id) != sessionId) return;
    const std::optional<std::string> reply = leg->path().acceptKey(message, sessionId, mediaRate_.currentBitrate());
    if (!reply) return;
    leg->wake();
    sendText(*reply);
}

}  // namespace host
