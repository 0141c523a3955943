// How the service's agent reaches the service bridge: the agent's bridge operations (controls,
// stops, key frames) and its stream side ("session.start" and the end of a stream) both land on
// the one ServiceBridge of the registration.
#pragma once

#include <functional>

#include "broker/channel/agent.h"
#include "broker/channel/agent_bridge.h"
#include "broker/channel/agent_send_queue.h"
#include "host/bridge/service_bridge.h"
#include "stream/session/stream_side.h"

namespace host {

class ServiceBridgeAgentLink : public AgentBridge {
public:
    explicit ServiceBridgeAgentLink(ServiceBridge& bridge) : bridge_(bridge) {}
    void forwardToWorker(const Json& message) override { bridge_.forwardControl(message); }
    SessionStopResult stopForRequest(const SessionStopRequest& request) override;
    SessionStopResult stopStatus(const SessionStopRequest& request) override;
    void setPendingBitrate(std::uint32_t bitrate) override { bridge_.setBitrate(bitrate); }
    void requestKeyframe() override { bridge_.requestKeyframe(); }
    void requestRecovery(std::uint64_t pts) override { bridge_.requestRecovery(pts); }
    std::string diagnostics() override { return bridge_.diagnostics(); }
    bool diagnosticsAcknowledged(bool accepted) override { return bridge_.diagnosticsAcknowledged(accepted); }
    std::string capabilities() override { return bridge_.capabilities(); }
    ThumbnailShot thumbnail() override { return bridge_.thumbnail(); }
    void displayRequest(const Json& message, BrokerReply reply) override {
        bridge_.displayControl(message, std::move(reply));
    }
    void consoleRequest(const Json& message, BrokerReply reply) override {
        bridge_.consoleControl(message, std::move(reply));
    }
    void qemuConsoleRequest(const Json& message, BrokerReply reply) override {
        bridge_.qemuConsole(message, std::move(reply));
    }

private:
    ServiceBridge& bridge_;
};

// Every message of the session goes out through `send` (the agent's outbound queue).
class ServiceBridgeStreamSide : public StreamSide {
public:
    ServiceBridgeStreamSide(ServiceBridge& bridge, std::function<void(OutgoingMessage)> send)
        : bridge_(bridge), send_(std::move(send)) {}
    bool available() const override { return true; }
    void start(const Json& sessionStart) override;
    void end() override { bridge_.stop(); }

private:
    ServiceBridge& bridge_;
    std::function<void(OutgoingMessage)> send_;
};

// Gives the service's agent the bridge as its stream side, sending through the agent's queue.
// The agent ends its stream before it goes, so the bridge never sends through a gone agent.
void linkAgentStreamSide(Agent& agent, ServiceBridge& bridge);

}  // namespace host
