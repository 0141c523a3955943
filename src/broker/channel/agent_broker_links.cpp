#include "broker/channel/agent_broker_links.h"

#include "transport/broker_http.h"
#include "transport/host_route.h"

namespace host {

std::uint64_t beginBrokerAttempt(BrokerStatusTracker& tracker, std::uint64_t tick) {
    std::lock_guard<std::mutex> lock(tracker.mutex);
    if (tracker.status.phase == kBrokerWaitingRegistration || tracker.status.phase == kBrokerStopped) {
        tracker.status.reason.clear();
    }
    ++tracker.epoch;
    tracker.channelOpen = false;
    tracker.readySeen = false;
    tracker.status.phase = kBrokerConnecting;
    tracker.status.attemptTick = tick;
    tracker.status.verifiedTick = 0;
    return tracker.epoch;
}

void markBrokerChannelOpen(BrokerStatusTracker& tracker, std::uint64_t epoch, std::uint64_t tick) {
    std::lock_guard<std::mutex> lock(tracker.mutex);
    if (tracker.epoch != epoch) return;
    tracker.channelOpen = true;
    tracker.status.phase = kBrokerAwaitingAck;
    tracker.status.attemptTick = tick;
}

void recordBrokerFailure(BrokerStatusTracker& tracker, std::uint64_t epoch, const std::string& reason) {
    std::lock_guard<std::mutex> lock(tracker.mutex);
    if (tracker.epoch != epoch || tracker.status.phase == kBrokerStopped) return;
    if (tracker.status.phase != kBrokerReconnecting) {
        tracker.status.reason = isBrokerStatusReason(reason) ? reason : std::string("network_unavailable");
    }
    tracker.channelOpen = false;
    tracker.status.verifiedTick = 0;
    tracker.status.phase = kBrokerReconnecting;
}

void recordBrokerAcknowledgement(BrokerStatusTracker& tracker, std::uint64_t epoch, bool heartbeat,
                                 std::uint64_t tick, std::uint64_t utc) {
    std::lock_guard<std::mutex> lock(tracker.mutex);
    if (tracker.epoch != epoch || !tracker.channelOpen) return;
    if (!tracker.readySeen || !heartbeat) tracker.status.readyUtc = utc;
    tracker.readySeen = true;
    if (heartbeat) {
        tracker.status.heartbeatUtc = utc;
        tracker.status.heartbeatTick = tick;
    }
    tracker.status.verifiedTick = tick;
    tracker.status.reason.clear();
    tracker.status.phase = kBrokerOnline;
}

bool brokerStatusStale(BrokerStatusTracker& tracker, std::uint64_t epoch, std::uint64_t tick) {
    BrokerStatus copy;
    {
        std::lock_guard<std::mutex> lock(tracker.mutex);
        if (tracker.epoch != epoch) return false;
        copy = tracker.status;
    }
    return ageBrokerStatus(copy, tick).phase == kBrokerStale;
}

AgentBrokerLinks serviceBrokerLinks(BrokerStatusTracker& tracker) {
    AgentBrokerLinks l;
    BrokerStatusTracker* t = &tracker;
    l.beginAttempt = [t](std::uint64_t tick) { return beginBrokerAttempt(*t, tick); };
    l.markOpen = [t](std::uint64_t epoch, std::uint64_t tick) { markBrokerChannelOpen(*t, epoch, tick); };
    l.recordFailure = [t](std::uint64_t epoch, const std::string& reason) { recordBrokerFailure(*t, epoch, reason); };
    l.recordAcknowledgement = [t](std::uint64_t epoch, bool heartbeat, std::uint64_t tick, std::uint64_t utc) {
        recordBrokerAcknowledgement(*t, epoch, heartbeat, tick, utc);
    };
    l.stale = [t](std::uint64_t epoch, std::uint64_t tick) { return brokerStatusStale(*t, epoch, tick); };
    l.markStopped = [t] { markBrokerStopped(*t); };
    l.endpoint = [](const std::u16string& origin, const std::u16string& consent) {
        const BrokerEndpoint endpoint = checkedBrokerEndpoint(origin, consent);
        return ChannelEndpoint{endpoint.scheme == "https", endpoint.hostW, endpoint.port};
    };
    l.routeToApply = [](std::uint64_t tick) { return hostRouteToApply(hostRoute(), tick); };
    l.markRouteFailed = [](std::uint64_t tick) { markHostRouteFailed(hostRoute(), tick); };
    l.updateRoute = [](const std::string& announced) { return updateHostRoute(hostRoute(), announced); };
    l.unixTimeMs = [] { return unixTimeMs(); };
    return l;
}

AgentCredentials agentCredentials(const Credentials& credentials) {
    AgentCredentials c;
    c.origin = credentials.origin;
    c.httpConsentOrigin = credentials.httpConsentOrigin;
    c.hostId = credentials.hostId;
    c.token = credentials.token;
    c.desktopId = credentials.desktopId;
    return c;
}

}  // namespace host
