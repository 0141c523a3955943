#include "foundation/diagnostics/diagnostics_fragments.h"

#include <gtest/gtest.h>

#include <functional>

#include "foundation/diagnostics/start_stages.h"

namespace host {
namespace {

Json validReadiness() {
  JsonObject o;
  o["reason"] = Json("");
  o["ready"] = Json(true);
  o["eligible"] = Json(false);
  o["complete"] = Json(true);
  o["configuredIdentity"] = Json(false);
  o["consoleIdentityKnown"] = Json(true);
  o["consoleOccupied"] = Json(false);
  o["activeRdpSessions"] = Json(0);
  o["disconnectedRdpSessions"] = Json(1);
  o["disconnectedConsoleSessions"] = Json(2);
  o["unknownSessions"] = Json(3);
  o["lockedSessions"] = Json(64);
  return Json(std::move(o));
}

TEST(ConsoleRecoveryFragment, RendersAllMembersInFixedOrder) {
  EXPECT_EQ(consoleRecoveryFragment(validReadiness()),
            R"(,"consoleRecovery":{"reason":"","ready":true,"eligible":false,"complete":true,)"
            R"("configuredIdentity":false,"consoleIdentityKnown":true,"consoleOccupied":false,)"
            R"("activeRdpSessions":0,"disconnectedRdpSessions":1,"disconnectedConsoleSessions":2,)"
            R"("unknownSessions":3,"lockedSessions":64})");
  Json withReason = validReadiness();
  std::get<JsonObject>(withReason)["reason"] = Json("console_busy");
  EXPECT_NE(consoleRecoveryFragment(withReason).find(R"("reason":"console_busy")"),
            std::string::npos);
}

TEST(ConsoleRecoveryFragment, RefusesAnyInvalidMemberWhole) {
  struct Case {
    const char* name;
    std::function<void(JsonObject&)> spoil;
  };
  const Case cases[] = {
      {"thirteenth member", [](JsonObject& o) { o["extra"] = Json(true); }},
      {"count 65", [](JsonObject& o) { o["lockedSessions"] = Json(65); }},
      {"count 2.5", [](JsonObject& o) { o["unknownSessions"] = Json(2.5); }},
      {"negative count", [](JsonObject& o) { o["activeRdpSessions"] = Json(-1); }},
      {"count as text", [](JsonObject& o) { o["activeRdpSessions"] = Json("1"); }},
      {"missing boolean", [](JsonObject& o) { o.erase("ready"); o["other"] = Json(true); }},
      {"boolean as number", [](JsonObject& o) { o["complete"] = Json(1); }},
      {"unknown reason", [](JsonObject& o) { o["reason"] = Json("console_exploded"); }},
      {"reason not text", [](JsonObject& o) { o["reason"] = Json(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json value = validReadiness();
    c.spoil(std::get<JsonObject>(value));
    EXPECT_EQ(consoleRecoveryFragment(value), "");
  }
  EXPECT_EQ(consoleRecoveryFragment(Json(JsonArray{})), "");
}

DisplayMonitor monitor(std::string id, std::int32_t left, std::int32_t top, std::uint32_t width,
                       std::uint32_t height, bool primary) {
  return DisplayMonitor{std::move(id), "\\\\.\\DISPLAY1", left, top, width, height, primary};
}

TEST(MonitorsFragment, RendersValidOwnedMonitors) {
  DisplayState state;
  state.owned = 1;
  state.monitors = {monitor("0", 0, 0, 1920, 1080, true)};
  EXPECT_EQ(monitorsFragment(state, true),
            R"(,"monitors":[{"id":"0","width":1920,"height":1080,"left":0,"top":0,"primary":true}])");
  state.monitors.push_back(monitor("1", -1280, -32768, 1280, 720, false));
  EXPECT_EQ(monitorsFragment(state, true),
            R"(,"monitors":[{"id":"0","width":1920,"height":1080,"left":0,"top":0,"primary":true},)"
            R"({"id":"1","width":1280,"height":720,"left":-1280,"top":-32768,"primary":false}])");
  state.monitors.clear();
  EXPECT_EQ(monitorsFragment(state, true), R"(,"monitors":[])");
}

TEST(MonitorsFragment, RefusesInvalidStates) {
  struct Case {
    const char* name;
    std::vector<DisplayMonitor> monitors;
    bool owned;
    bool observed;
  };
  const DisplayMonitor good = monitor("0", 0, 0, 1920, 1080, true);
  const Case cases[] = {
      {"three monitors", {good, monitor("1", 1920, 0, 800, 600, false), monitor("1", 0, 600, 8, 8, false)}, true, true},
      {"id 2", {monitor("2", 0, 0, 800, 600, true)}, true, true},
      {"duplicate id", {good, monitor("0", 1920, 0, 800, 600, false)}, true, true},
      {"width 0", {monitor("0", 0, 0, 0, 600, true)}, true, true},
      {"width 16385", {monitor("0", 0, 0, 16385, 600, true)}, true, true},
      {"left -32769", {good, monitor("1", -32769, 0, 800, 600, false)}, true, true},
      {"primary away from 0,0", {monitor("0", 1920, 0, 800, 600, true)}, true, true},
      {"non-primary at 0,0", {monitor("0", 0, 0, 800, 600, false)}, true, true},
      {"two primaries", {good, monitor("1", 0, 0, 800, 600, true)}, true, true},
      {"not owned", {good}, false, true},
      {"not observed", {good}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DisplayState state;
    state.owned = c.owned ? 1 : 0;
    state.monitors = c.monitors;
    EXPECT_EQ(monitorsFragment(state, c.observed), "");
  }
}

TEST(ViewportReason, KnownReasonsPassOthersBecomeProbeFailed) {
  EXPECT_EQ(viewportReasonOrDefault("viewport_probe_timeout"), "viewport_probe_timeout");
  EXPECT_EQ(viewportReasonOrDefault(""), "");
  EXPECT_EQ(viewportReasonOrDefault("native_topology_recovery_required"),
            "native_topology_recovery_required");
  EXPECT_EQ(viewportReasonOrDefault("timeout"), "viewport_probe_failed");
  EXPECT_EQ(viewportReasonOrDefault("viewport_probe_timeouts"), "viewport_probe_failed");
}

TEST(SessionStartTimeline, MeasuresNeighbouringPointsOnly) {
  SessionStartTimeline t;
  EXPECT_EQ(t.stagesJson(), "{}");
  t.set(0, 1'000'000'000);
  t.set(1, 1'002'500'000);
  t.set(2, 1'005'000'000);
  auto stages = t.stageDurations();
  ASSERT_EQ(stages.size(), 2u);
  EXPECT_STREQ(stages[0].first, "admitMs");
  EXPECT_EQ(stages[0].second, 2u);
  EXPECT_STREQ(stages[1].first, "workerMs");
  EXPECT_EQ(t.stagesJson(), R"({"admitMs":2,"workerMs":2})");
  t.set(4, 2'000'000'000);  // point 3 missing: neither displayMs nor mediaMs
  EXPECT_EQ(t.stagesJson(), R"({"admitMs":2,"workerMs":2})");
}

TEST(SessionStartTimeline, CapsLongStagesAndDropsBackwardsOnes) {
  SessionStartTimeline t;
  t.set(2, 0);
  t.set(3, 11LL * 60 * 1000 * 1000000);  // 11 minutes
  t.set(4, 11LL * 60 * 1000 * 1000000 - 1);  // clock ran backwards
  t.set(7, 5);  // ignored
  EXPECT_EQ(t.stagesJson(), R"({"displayMs":600000})");
  t.set(0, 5);
  t.set(1, 5);
  EXPECT_EQ(t.stagesJson(), R"({"admitMs":0,"displayMs":600000})");
}

}  // namespace
}  // namespace host
