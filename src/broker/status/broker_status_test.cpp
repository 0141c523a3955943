#include "broker/status/broker_status.h"
#include "foundation/platform/error_testing.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(BrokerStatusText, NamesAndReasons) {
    EXPECT_STREQ(brokerPhaseName(0), "waiting_registration");
    EXPECT_STREQ(brokerPhaseName(3), "online");
    EXPECT_STREQ(brokerPhaseName(6), "stopped");
    EXPECT_STREQ(brokerPhaseName(7), "unknown");
    EXPECT_STREQ(brokerPhaseName(0xFFFFFFFF), "unknown");
    EXPECT_TRUE(isBrokerStatusReason(""));
    EXPECT_TRUE(isBrokerStatusReason("service_unknown"));
    EXPECT_FALSE(isBrokerStatusReason("Service_unknown"));
    EXPECT_FALSE(isBrokerStatusReason("broker_tls_failed"));
}

TEST(BrokerStatusText, SnapshotHasFixedMemberOrder) {
    BrokerStatus zero;
    EXPECT_EQ(brokerStatusSnapshotJson(zero, 42),
              "{\"version\":1,\"phase\":\"waiting_registration\",\"reason\":\"\",\"readyUtc\":0,\"heartbeatUtc\":0,"
              "\"verifiedTick\":0,\"heartbeatTick\":0,\"attemptTick\":0,\"sampleTick\":42}");
    BrokerStatus odd{3, "made_up", 1, 2, 3, 4, 5};
    EXPECT_EQ(brokerStatusSnapshotJson(odd, 9),
              "{\"version\":1,\"phase\":\"online\",\"reason\":\"status_unavailable\",\"readyUtc\":1,\"heartbeatUtc\":2,"
              "\"verifiedTick\":3,\"heartbeatTick\":4,\"attemptTick\":5,\"sampleTick\":9}");
}

// What the settings side shows when there is no snapshot to read: a record of the phase and
// reason only, whatever the time.
TEST(BrokerStatusText, MadeRecordsCarryOnlyPhaseAndReason) {
    struct Case {
        std::uint32_t phase;
        const char* reason;
        const char* json;
    } cases[] = {
        {6, "service_stopped",
         "{\"state\":\"stopped\",\"online\":false,\"lastReadyAt\":null,\"lastHeartbeatAt\":null,"
         "\"heartbeatAgeSeconds\":null,\"failureReason\":\"service_stopped\"}"},
        {7, "service_unknown",
         "{\"state\":\"unknown\",\"online\":false,\"lastReadyAt\":null,\"lastHeartbeatAt\":null,"
         "\"heartbeatAgeSeconds\":null,\"failureReason\":\"service_unknown\"}"},
        {7, "status_unavailable",
         "{\"state\":\"unknown\",\"online\":false,\"lastReadyAt\":null,\"lastHeartbeatAt\":null,"
         "\"heartbeatAgeSeconds\":null,\"failureReason\":\"status_unavailable\"}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        const BrokerStatus made = makeBrokerStatus(c.phase, c.reason);
        EXPECT_EQ(made.phase, c.phase);
        EXPECT_EQ(made.reason, c.reason);
        EXPECT_EQ(made.readyUtc + made.heartbeatUtc + made.verifiedTick + made.heartbeatTick + made.attemptTick, 0u);
        EXPECT_EQ(brokerStatusJson(made, 123456789), c.json);
    }
}

TEST(BrokerStatusText, SettingsObject) {
    EXPECT_EQ(brokerStatusJson(BrokerStatus{}, 1000),
              "{\"state\":\"waiting_registration\",\"online\":false,\"lastReadyAt\":null,\"lastHeartbeatAt\":null,"
              "\"heartbeatAgeSeconds\":null,\"failureReason\":\"\"}");
    BrokerStatus online{3, "", 1700000000000, 1700000005000, 90000, 88500, 80000};
    EXPECT_EQ(brokerStatusJson(online, 100000),
              "{\"state\":\"online\",\"online\":true,\"lastReadyAt\":1700000000000,\"lastHeartbeatAt\":1700000005000,"
              "\"heartbeatAgeSeconds\":11,\"failureReason\":\"\"}");
    // The settings object is aged: 30001 ms of silence is stale.
    EXPECT_EQ(brokerStatusJson(online, 120001),
              "{\"state\":\"stale\",\"online\":false,\"lastReadyAt\":1700000000000,\"lastHeartbeatAt\":1700000005000,"
              "\"heartbeatAgeSeconds\":31,\"failureReason\":\"heartbeat_timeout\"}");
    BrokerStatus future{4, "odd", 0, 0, 0, 5000, 0};
    EXPECT_EQ(brokerStatusJson(future, 1000),
              "{\"state\":\"reconnecting\",\"online\":false,\"lastReadyAt\":null,\"lastHeartbeatAt\":null,"
              "\"heartbeatAgeSeconds\":null,\"failureReason\":\"status_unavailable\"}");
    EXPECT_EQ(decimalOrNull(0), "null");
    EXPECT_EQ(decimalOrNull(18446744073709551615ull), "18446744073709551615");
}

TEST(BrokerStatusAgeing, Table) {
    struct Case {
        const char* name;
        BrokerStatus status;
        std::uint64_t now;
        std::uint32_t phase;
        const char* reason;
    } cases[] = {
        {"online fresh at 30000", {3, "", 1, 0, 10000, 0, 0}, 40000, 3, ""},
        {"online stale at 30001", {3, "", 1, 0, 10000, 0, 0}, 40001, 5, "heartbeat_timeout"},
        {"online verified in future", {3, "", 1, 0, 50000, 0, 0}, 40000, 5, "clock_changed"},
        {"online never verified", {3, "", 1, 0, 0, 0, 0}, 40000, 5, "clock_changed"},
        {"awaiting fresh", {2, "", 0, 0, 0, 0, 10000}, 40000, 2, ""},
        {"awaiting stale", {2, "", 0, 0, 0, 0, 10000}, 40001, 5, "heartbeat_timeout"},
        {"awaiting future", {2, "", 0, 0, 0, 0, 50000}, 40000, 5, "clock_changed"},
        {"reconnecting untouched", {4, "tls_failed", 0, 0, 0, 0, 1}, 999999, 4, "tls_failed"},
        {"stopped untouched", {6, "service_stopped", 0, 0, 0, 0, 0}, 1, 6, "service_stopped"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BrokerStatus aged = ageBrokerStatus(c.status, c.now);
        EXPECT_EQ(aged.phase, c.phase);
        EXPECT_EQ(aged.reason, c.reason);
    }
}

std::string snapshot(const std::string& phase, const std::string& reason, const std::string& numbers,
                     const std::string& version = "1") {
    return "{\"version\":" + version + ",\"phase\":\"" + phase + "\",\"reason\":\"" + reason + "\"," + numbers + "}";
}

TEST(BrokerStatusSnapshot, ClientChecks) {
    const std::string zeros =
        "\"readyUtc\":0,\"heartbeatUtc\":0,\"verifiedTick\":0,\"heartbeatTick\":0,\"attemptTick\":0,\"sampleTick\":10000";
    const std::string online =
        "\"readyUtc\":5,\"heartbeatUtc\":6,\"verifiedTick\":9000,\"heartbeatTick\":9000,\"attemptTick\":8000,"
        "\"sampleTick\":10000";
    struct Case {
        const char* name;
        std::string text;
        std::uint64_t now;
        const char* error;
    } cases[] = {
        {"fresh", snapshot("waiting_registration", "unregistered", zeros), 10000, ""},
        {"exactly 2000 ms old", snapshot("waiting_registration", "", zeros), 12000, ""},
        {"2001 ms old", snapshot("waiting_registration", "", zeros), 12001, "Stale local broker status"},
        {"from the future", snapshot("waiting_registration", "", zeros), 9999, "Stale local broker status"},
        {"online", snapshot("online", "", online), 10500, ""},
        {"online without readyUtc", snapshot("online", "", "\"readyUtc\":0" + online.substr(online.find(','))), 10500,
         "Invalid local broker evidence"},
        {"tick after sample", snapshot("connecting", "", online.substr(0, online.find("\"sampleTick")) + "\"sampleTick\":8500"),
         8500, "Invalid local broker evidence"},
        {"version text", snapshot("stopped", "", zeros, "\"1\""), 10000, "Invalid local broker status"},
        {"version 1.5", snapshot("stopped", "", zeros, "1.5"), 10000, "Invalid local broker status"},
        {"version 2", snapshot("stopped", "", zeros, "2"), 10000, "Invalid local broker status"},
        {"unknown phase", snapshot("unknown", "", zeros), 10000, "Invalid local broker status"},
        {"stale phase accepted", snapshot("stale", "heartbeat_timeout", zeros), 10000, ""},
        {"unknown reason", snapshot("stopped", "whatever", zeros), 10000, "Invalid local broker status"},
        {"negative number", snapshot("stopped", "", "\"readyUtc\":-1" + zeros.substr(zeros.find(','))), 10000,
         "Invalid local broker status"},
        {"fraction", snapshot("stopped", "", "\"readyUtc\":0.5" + zeros.substr(zeros.find(','))), 10000,
         "Invalid local broker status"},
        {"above 2^53", snapshot("stopped", "", "\"readyUtc\":9007199254740992" + zeros.substr(zeros.find(','))), 10000,
         "Invalid local broker status"},
        {"missing member", snapshot("stopped", "", zeros.substr(zeros.find(',') + 1)), 10000, "Invalid local broker status"},
        {"not json", "{", 10000, "Truncated control JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { parseBrokerStatusSnapshot(c.text, c.now); }), c.error);
    }
    // A fresh snapshot of an old verification is aged by the client.
    const std::string old =
        "\"readyUtc\":5,\"heartbeatUtc\":6,\"verifiedTick\":9000,\"heartbeatTick\":9000,\"attemptTick\":8000,"
        "\"sampleTick\":40000";
    BrokerStatus status = parseBrokerStatusSnapshot(snapshot("online", "", old), 40001);
    EXPECT_EQ(status.phase, kBrokerStale);
    EXPECT_EQ(status.reason, "heartbeat_timeout");
}

TEST(BrokerStatusSnapshot, RoundTripThroughTheWriter) {
    BrokerStatus status{3, "", 1700000000000, 1700000001000, 5000, 5000, 4000};
    BrokerStatus back = parseBrokerStatusSnapshot(brokerStatusSnapshotJson(status, 5100), 5200);
    EXPECT_EQ(back.phase, status.phase);
    EXPECT_EQ(back.readyUtc, status.readyUtc);
    EXPECT_EQ(back.heartbeatUtc, status.heartbeatUtc);
    EXPECT_EQ(back.verifiedTick, status.verifiedTick);
    EXPECT_EQ(back.heartbeatTick, status.heartbeatTick);
    EXPECT_EQ(back.attemptTick, status.attemptTick);
}

TEST(BrokerStatusTrackerUpdates, ResetAndStop) {
    BrokerStatusTracker tracker;
    tracker.status = BrokerStatus{3, "", 1, 2, 3, 4, 5};
    tracker.channelOpen = true;
    resetBrokerStatus(tracker, "unregistered");
    EXPECT_EQ(tracker.status.phase, kBrokerWaitingRegistration);
    EXPECT_EQ(tracker.status.reason, "unregistered");
    EXPECT_EQ(tracker.status.readyUtc + tracker.status.heartbeatUtc + tracker.status.verifiedTick +
                  tracker.status.heartbeatTick + tracker.status.attemptTick,
              0u);
    EXPECT_FALSE(tracker.channelOpen);
    EXPECT_EQ(tracker.epoch, 1u);
    resetBrokerStatus(tracker, "something else");
    EXPECT_EQ(tracker.status.reason, "credentials_unavailable");
    tracker.status.verifiedTick = 7;
    markBrokerStopped(tracker);
    EXPECT_EQ(tracker.status.phase, kBrokerStopped);
    EXPECT_EQ(tracker.status.reason, "service_stopped");
    EXPECT_EQ(tracker.status.verifiedTick, 0u);
    EXPECT_EQ(tracker.epoch, 3u);
}

}  // namespace
}  // namespace host
