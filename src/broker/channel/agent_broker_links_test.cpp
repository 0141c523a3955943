#include "broker/channel/agent_broker_links.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(AgentBrokerLinks, AttemptOpenAcknowledgeFailStop) {
    BrokerStatusTracker tracker;
    resetBrokerStatus(tracker, "unregistered");
    const std::uint64_t first = beginBrokerAttempt(tracker, 1000);
    EXPECT_EQ(tracker.status.phase, kBrokerConnecting);
    EXPECT_EQ(tracker.status.reason, "") << "a new attempt after waiting_registration clears the reason";
    recordBrokerAcknowledgement(tracker, first, false, 1100, 5);
    EXPECT_EQ(tracker.status.phase, kBrokerConnecting) << "nothing before the upgrade";
    markBrokerChannelOpen(tracker, first, 1200);
    EXPECT_EQ(tracker.status.phase, kBrokerAwaitingAck);
    recordBrokerAcknowledgement(tracker, first, false, 1300, 7);
    EXPECT_EQ(tracker.status.phase, kBrokerOnline);
    EXPECT_EQ(tracker.status.readyUtc, 7u);
    recordBrokerAcknowledgement(tracker, first, true, 1400, 9);
    EXPECT_EQ(tracker.status.readyUtc, 7u) << "a heartbeat keeps the acceptance time";
    EXPECT_EQ(tracker.status.heartbeatUtc, 9u);
    EXPECT_EQ(tracker.status.verifiedTick, 1400u);
    EXPECT_FALSE(brokerStatusStale(tracker, first, 1400 + 30000));
    EXPECT_TRUE(brokerStatusStale(tracker, first, 1400 + 30001));
    EXPECT_FALSE(brokerStatusStale(tracker, first + 1, 1400 + 30001)) << "another epoch is not ours";

    recordBrokerFailure(tracker, first, "send_queue_stalled_as_text");
    EXPECT_EQ(tracker.status.phase, kBrokerReconnecting);
    EXPECT_EQ(tracker.status.reason, "network_unavailable");
    recordBrokerFailure(tracker, first, "heartbeat_timeout");
    EXPECT_EQ(tracker.status.reason, "network_unavailable") << "the first failure decides";

    const std::uint64_t second = beginBrokerAttempt(tracker, 2000);
    EXPECT_EQ(tracker.status.reason, "network_unavailable") << "kept while reconnecting";
    recordBrokerFailure(tracker, first, "authorization_failed");
    EXPECT_EQ(tracker.status.phase, kBrokerConnecting) << "an old epoch changes nothing";
    markBrokerStopped(tracker);
    recordBrokerFailure(tracker, second + 1, "tls_failed");
    EXPECT_EQ(tracker.status.phase, kBrokerStopped);
}

}  // namespace
}  // namespace host
