// The service agent's links to the broker records of this process: the broker status tracker
// (with the channel's transitions of it), the endpoint rules with the health probe, and the
// pinned host route.
#pragma once

#include <cstdint>
#include <string>

#include "broker/channel/agent.h"
#include "broker/status/broker_status.h"
#include "transport/credential_store.h"

namespace host {

// Phase connecting for a new attempt; the reason is cleared only after waiting_registration or
// stopped. Returns the new epoch.
std::uint64_t beginBrokerAttempt(BrokerStatusTracker& tracker, std::uint64_t tick);
// The upgrade completed (only for the current epoch): channel open, awaiting_ack.
void markBrokerChannelOpen(BrokerStatusTracker& tracker, std::uint64_t epoch, std::uint64_t tick);
// The first failure of an attempt decides its reason; phase reconnecting. Ignored for an old
// epoch and after stop. A text that is not a status reason is stored as "network_unavailable".
void recordBrokerFailure(BrokerStatusTracker& tracker, std::uint64_t epoch, const std::string& reason);
// An acceptance or a heartbeat acknowledgement of the open channel of `epoch`: phase online.
void recordBrokerAcknowledgement(BrokerStatusTracker& tracker, std::uint64_t epoch, bool heartbeat,
                                 std::uint64_t tick, std::uint64_t utc);
// The tracker still has `epoch` and its status aged at `tick` is stale.
bool brokerStatusStale(BrokerStatusTracker& tracker, std::uint64_t epoch, std::uint64_t tick);

// The links of the service's agent to `tracker`, the endpoint rules and the process's route.
AgentBrokerLinks serviceBrokerLinks(BrokerStatusTracker& tracker);

// The registration as the agent takes it.
AgentCredentials agentCredentials(const Credentials& credentials);

}  // namespace host
