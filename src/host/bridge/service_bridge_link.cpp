#include "host/bridge/service_bridge_link.h"

#include <utility>

#include "foundation/time/clocks.h"

namespace host {
namespace {

SessionStopResult toResult(const SessionStopOutcome& outcome) {
    return {outcome.workerQuiescent, outcome.profileRequired, outcome.profileRestored};
}

}  // namespace

SessionStopResult ServiceBridgeAgentLink::stopForRequest(const SessionStopRequest& request) {
    return toResult(bridge_.stopSession(request.sessionId));
}

SessionStopResult ServiceBridgeAgentLink::stopStatus(const SessionStopRequest& request) {
    return toResult(bridge_.stopStatus(request.sessionId));
}

void ServiceBridgeStreamSide::start(const Json& sessionStart) {
    auto send = send_;
    bridge_.start(sessionStart, [send](bool isText, std::vector<std::uint8_t> bytes) {
        OutgoingMessage message;
        message.text = isText;
        message.payload = std::move(bytes);
        message.enqueuedAt = steadyNanoseconds();
        send(std::move(message));
    });
}

void linkAgentStreamSide(Agent& agent, ServiceBridge& bridge) {
    Agent* owner = &agent;
    bridge.setStreamRate(&agent.mediaRate());
    agent.setStreamSide(std::make_shared<ServiceBridgeStreamSide>(
        bridge, [owner](OutgoingMessage message) { owner->enqueueOutbound(std::move(message)); }));
}

}  // namespace host
