#include "host/service/service_duties.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <tuple>

#include "foundation/diagnostics/sampling.h"
#include "host/service/service_duties_testing.h"

namespace host {
namespace {

using testing::RecordingDutyTargets;
using Strings = std::vector<std::string>;

struct Report {
  std::uint32_t index;
  bool ok;
  std::uint32_t count;
  bool operator==(const Report&) const = default;
};

struct DutiesFixture : ::testing::Test {
  ServiceDuties duties;
  std::vector<Report> reports;
  RecordingDutyTargets targets;
  DutiesFixture() {
    duties.reportCallback = [this](std::uint32_t i, bool ok, std::uint32_t c) {
      reports.push_back({i, ok, c});
    };
  }
};

TEST_F(DutiesFixture, AFailingDutyIsReportedFirstThenOncePerIntervalThenOnRecovery) {
  const std::function<void()> failing = [] { throw std::runtime_error("display busy"); };
  for (std::uint64_t pass = 0; pass < 125; ++pass) {
    EXPECT_FALSE(duties.run(kDutyProfileRecovery, failing, 10000 + pass * 1000));
  }
  EXPECT_EQ(reports, (std::vector<Report>{{4, false, 1}, {4, false, 61}, {4, false, 121}}));
  EXPECT_TRUE(duties.run(kDutyProfileRecovery, [] {}, 200000));
  EXPECT_EQ(reports.back(), (Report{4, true, 125}));
  EXPECT_EQ(duties.records[4].failureCount, 0u);
  EXPECT_EQ(duties.records[4].lastReportTick, 0u);
  reports.clear();
  EXPECT_TRUE(duties.run(kDutyProfileRecovery, [] {}, 201000));
  EXPECT_TRUE(reports.empty()) << "a healthy duty reports nothing";
}

TEST_F(DutiesFixture, FailureCountSaturatesAndDutiesAreIndependent) {
  duties.records[6].failureCount = 0xFFFFFFFEu;
  duties.records[6].lastReportTick = 0;
  const std::function<void()> failing = [] { throw 42; };  // not even a std::exception
  duties.run(kDutyCapabilityRefresh, failing, 70000);
  duties.run(kDutyCapabilityRefresh, failing, 140000);
  EXPECT_EQ(duties.records[6].failureCount, 0xFFFFFFFFu);
  EXPECT_EQ(reports, (std::vector<Report>{{6, false, 0xFFFFFFFFu}, {6, false, 0xFFFFFFFFu}}));
  EXPECT_EQ(duties.records[5].failureCount, 0u);
}

TEST_F(DutiesFixture, NumbersOutsideOneToEightDoNothing) {
  for (std::uint32_t n : {0u, 9u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(n);
    bool ran = false;
    EXPECT_FALSE(duties.run(n, [&] { ran = true; }, 0));
    EXPECT_FALSE(ran);
    EXPECT_FALSE(runProfileRecoveryDuty(duties, n, targets, 0));
  }
  EXPECT_TRUE(targets.calls.empty());
  EXPECT_TRUE(reports.empty());
}

TEST(ServiceDutiesReport, WritesHostAction219WithoutACallback) {
  ServiceDuties duties;
  std::vector<std::tuple<std::string, std::string, std::uint64_t>> written;
  duties.appendEvent = [&](const char* event, std::vector<OperationalEventValue> values) {
    for (const auto& v : values) written.emplace_back(event, v.key, v.value);
  };
  duties.run(kDutyNativeDisplayNodes, [] { throw std::runtime_error("x"); }, 5);
  using T = std::tuple<std::string, std::string, std::uint64_t>;
  EXPECT_EQ(written, (std::vector<T>{T{"hostAction", "action", 219}, T{"hostAction", "stage", 8},
                                     T{"hostAction", "ok", 0}, T{"hostAction", "error", 1}}));
}

TEST_F(DutiesFixture, SessionEventsAndReloadActInOrder) {
  const std::vector<SessionChange> changes = {{5, 1}, {6, 0xFFFFFFFFu}};
  EXPECT_TRUE(runSessionEventsDuty(duties, kDutySessionEvents, targets, changes, 1));
  EXPECT_EQ(targets.calls, (Strings{"catalogCancelOperation", "bridgeHandleSessionChanges"}));
  EXPECT_EQ(targets.lastChanges, changes);

  targets.calls.clear();
  targets.bridge = false;
  targets.catalog = false;
  EXPECT_TRUE(runSessionEventsDuty(duties, kDutySessionEvents, targets, changes, 2));
  EXPECT_TRUE(targets.calls.empty());

  targets.catalog = true;
  EXPECT_TRUE(runReloadDuty(duties, kDutyReload, targets, 3));
  EXPECT_EQ(targets.calls, (Strings{"markRegistrationInactive", "catalogCancelOperation",
                                    "stopAgentUnderRegistrationMutex", "releaseServiceObjects"}));
}

TEST_F(DutiesFixture, AThrowingBridgeCallIsCountedNotRethrown) {
  targets.throwIn = "bridgeHandleSessionChanges";
  EXPECT_FALSE(runSessionEventsDuty(duties, kDutySessionEvents, targets, {{1, 1}}, 1));
  EXPECT_EQ(reports, (std::vector<Report>{{1, false, 1}}));
}

TEST_F(DutiesFixture, CatalogChangeIsConsumedEvenWithoutABridge) {
  targets.bridge = false;
  targets.catalogChanged = true;
  runCatalogChangeDuty(duties, kDutyCatalogChange, targets, 1);
  EXPECT_EQ(targets.calls, (Strings{"catalogTakeChanged"}));
  EXPECT_FALSE(targets.catalogChanged);
  targets.bridge = true;
  runCatalogChangeDuty(duties, kDutyCatalogChange, targets, 2);
  EXPECT_EQ(targets.calls.size(), 2u) << "nothing raised: no invalidation";
  targets.catalogChanged = true;
  runCatalogChangeDuty(duties, kDutyCatalogChange, targets, 3);
  EXPECT_EQ(targets.calls.back(), "bridgeInvalidateDisplayState");
}

TEST_F(DutiesFixture, BridgeDutiesNeedABridge) {
  targets.bridge = false;
  runProfileRecoveryDuty(duties, kDutyProfileRecovery, targets, 1);
  runDisplayV2RestoreDuty(duties, kDutyDisplayV2Restore, targets, 1);
  runNativeDisplayNodesDuty(duties, kDutyNativeDisplayNodes, targets, 1);
  runCapabilityRefreshDuty(duties, kDutyCapabilityRefresh, targets, 1);
  EXPECT_TRUE(targets.calls.empty());
  targets.bridge = true;
  runProfileRecoveryDuty(duties, kDutyProfileRecovery, targets, 1);
  runDisplayV2RestoreDuty(duties, kDutyDisplayV2Restore, targets, 1);
  runNativeDisplayNodesDuty(duties, kDutyNativeDisplayNodes, targets, 1);
  EXPECT_EQ(targets.calls, (Strings{"bridgeConsiderProfileRecovery",
                                    "bridgeScheduleDisplayV2Restore", "recordNativeDisplayNodes"}));
}

TEST_F(DutiesFixture, CapabilityRefreshFollowsFlagsHostCheckAndTheStartupWindow) {
  struct Case {
    const char* name;
    bool dirty, maintenance, hostCheck, ready;
    std::uint64_t now;
    Strings expected;
  };
  const std::string refresh = "bridgeScheduleDisplayStatusRefresh(3,true)";
  const Case cases[] = {
      {"quiet, within ten minutes", false, false, false, false, 5000, {refresh}},
      {"clock before start", false, false, false, false, 10, {refresh}},
      {"ready", false, false, false, true, 5000, {}},
      {"after ten minutes", false, false, false, false, 1000 + 600000, {}},
      {"dirty", true, false, false, true, 5000, {"agentRefreshCapabilities"}},
      {"maintenance", false, true, false, true, 5000, {"agentRefreshCapabilities"}},
      {"host check",
       false, false, true, true, 5000,
       {"bridgeClearDriveAvailabilityCheckTime", "requestPrintReadinessRefresh",
        "bridgeRaiseDisplayChange", "agentRefreshCapabilities"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDutyTargets t;
    t.capabilitiesDirty = c.dirty;
    t.maintenanceChanged = c.maintenance;
    t.hostCheck = c.hostCheck;
    t.ready = c.ready;
    EXPECT_TRUE(runCapabilityRefreshDuty(duties, kDutyCapabilityRefresh, t, c.now));
    EXPECT_EQ(t.calls, c.expected);
    EXPECT_FALSE(t.capabilitiesDirty || t.maintenanceChanged || t.hostCheck) << "all taken";
  }
  RecordingDutyTargets noAgent;
  noAgent.agent = false;
  noAgent.hostCheck = true;
  runCapabilityRefreshDuty(duties, kDutyCapabilityRefresh, noAgent, 5000);
  EXPECT_TRUE(noAgent.calls.empty());
  EXPECT_TRUE(noAgent.hostCheck) << "left for a pass that has an agent";
}

TEST_F(DutiesFixture, GpuObservationLogsNewPairsAndClearsWhenAStreamStarts) {
  std::vector<std::vector<OperationalEventValue>> events;
  duties.appendEvent = [&](const char*, std::vector<OperationalEventValue> values) {
    events.push_back(values);
  };
  std::int64_t t = 0;
  AdapterChangeWatch watch(
      [&] {
        t += 100;
        return std::vector<GpuEngineSample>{{7, 0x5, 0, 0, t}};
      },
      [] { return 7u; }, 30000);
  runGpuObservationDuty(duties, kDutyGpuObservation, targets, watch, 0);
  runGpuObservationDuty(duties, kDutyGpuObservation, targets, watch, 30000);
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  ASSERT_EQ(e.size(), 6u);
  EXPECT_STREQ(e[0].key, "action");
  EXPECT_EQ(e[0].value, 211u);
  EXPECT_STREQ(e[1].key, "ok");
  EXPECT_EQ(e[1].value, 0u) << "lookup failed: vendor 1 is not a known GPU vendor";
  EXPECT_STREQ(e[2].key, "stage");
  EXPECT_STREQ(e[5].key, "missing");
  runGpuObservationDuty(duties, kDutyGpuObservation, targets, watch, 60000);
  EXPECT_EQ(events.size(), 1u) << "same pair again";
  targets.streaming = true;
  runGpuObservationDuty(duties, kDutyGpuObservation, targets, watch, 90000);
  EXPECT_EQ(events.size(), 2u) << "a stream turning active clears the findings";
  EXPECT_TRUE(watch.sessionActive);
  runGpuObservationDuty(duties, kDutyGpuObservation, targets, watch, 120000);
  EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace host
