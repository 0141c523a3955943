#include "host/service/display_inventory_duty.h"

#include <gtest/gtest.h>

#include "display/virtual/driver/adapter_cleanup.h"

namespace host {
namespace {

TEST(DisplayInventoryDuty, RunsOnceAMinuteAndLogsEachNewOutcomeOnce) {
    std::int64_t now = 1000;
    std::optional<std::vector<NativeConsoleAdapterIdentity>> nodes = std::vector<NativeConsoleAdapterIdentity>{};
    int inventories = 0;
    DisplayDeviceAccess devices;
    devices.inventory = [&] {
        ++inventories;
        return nodes;
    };
    devices.readRecorded = [] { return std::vector<std::u16string>{}; };
    devices.record = [](const std::u16string&) {};
    devices.forget = [](const std::u16string&) {};
    std::vector<std::vector<OperationalEventValue>> logged;
    DisplayInventoryDuty duty(
        devices, [&] { return now; }, [](std::u16string&) -> bool { throw std::runtime_error("untrusted"); },
        [] { return false; }, [&](const std::vector<OperationalEventValue>& v) { logged.push_back(v); });

    ASSERT_TRUE(duty.run(true));
    EXPECT_FALSE(duty.run(true)) << "not again within the minute";
    now += kDisplayInventoryIntervalMs;
    ASSERT_TRUE(duty.run(true));
    EXPECT_EQ(inventories, 2);
    EXPECT_EQ(logged.size(), 1u) << "the same outcome is logged once";

    NativeConsoleAdapterIdentity stale;
    stale.instanceId = u"ROOT\\DISPLAY\\0000";
    stale.enumerator = u"ROOT";
    stale.hardwareIds = {u"Root\\LarkspurVirtualDisplay"};
    stale.classGuid = kDisplayClassGuid;
    nodes->push_back(stale);
    now += kDisplayInventoryIntervalMs;
    const std::optional<DisplayInventoryPass> pass = duty.run(true);
    ASSERT_TRUE(pass && pass->summary);
    EXPECT_EQ(pass->summary->unproven, 1u) << "an unreadable configuration selects no provider";
    ASSERT_EQ(logged.size(), 2u);
    const auto value = [&](const char* key) {
        for (const OperationalEventValue& v : logged[1])
            if (std::string(v.key) == key) return static_cast<std::int64_t>(v.value);
        return std::int64_t{-1};
    };
    EXPECT_EQ(value("action"), 273);
    EXPECT_EQ(value("ok"), 0);
    EXPECT_EQ(value("fallback"), 1);

    nodes.reset();
    now += kDisplayInventoryIntervalMs;
    EXPECT_EQ(duty.run(true)->outcome, "inventory_unavailable");
    EXPECT_EQ(logged.size(), 2u) << "a failed inventory logs nothing";
}

// The machine of an automatic clean-up: the provider's current node started, and a node it
// replaced still recorded. Removing a node takes it off the machine unless the test says
// otherwise.
struct StaleNodeMachine {
    std::int64_t now = 1000;
    std::vector<NativeConsoleAdapterIdentity> nodes;
    std::vector<std::u16string> recorded = {u"ROOT\\DISPLAY\\0000", u"ROOT\\DISPLAY\\0001"};
    DisplayAdapterCleanup removal = DisplayAdapterCleanup::removed;
    int removals = 0;
    std::vector<std::string> reports;
    std::vector<std::vector<OperationalEventValue>> logged;
    std::vector<std::string> bridgeCalls;

    static NativeConsoleAdapterIdentity node(const char16_t* id) {
        NativeConsoleAdapterIdentity n;
        n.instanceId = id;
        n.enumerator = u"ROOT";
        n.hardwareIds = {u"Root\\LarkspurVirtualDisplay"};
        n.classGuid = kDisplayClassGuid;
        n.present = n.started = true;
        return n;
    }
    StaleNodeMachine() { nodes = {node(u"ROOT\\DISPLAY\\0001"), node(u"ROOT\\DISPLAY\\0000")}; }

    DisplayInventoryDuty duty() {
        DisplayDeviceAccess devices;
        devices.inventory = [this] { return std::optional(nodes); };
        devices.readRecorded = [this] { return recorded; };
        devices.record = [](const std::u16string&) {};
        devices.forget = [this](const std::u16string& id) { std::erase(recorded, id); };
        devices.openNode = [this](const std::u16string& id, DisplayAdapterCleanup& why) -> std::optional<NativeConsoleAdapterIdentity> {
            for (const NativeConsoleAdapterIdentity& n : nodes)
                if (n.instanceId == id) return n;
            why = DisplayAdapterCleanup::removed;
            return std::nullopt;
        };
        devices.removeNode = [this](const std::u16string& id) {
            ++removals;
            if (removal == DisplayAdapterCleanup::removed)
                std::erase_if(nodes, [&](const NativeConsoleAdapterIdentity& n) { return n.instanceId == id; });
            return removal;
        };
        DisplayInventoryDuty d(
            devices, [this] { return now; },
            [](std::u16string& id) {
                id = u"ROOT\\DISPLAY\\0001";
                return true;
            },
            [] { return false; }, [this](const std::vector<OperationalEventValue>& v) { logged.push_back(v); });
        d.onReport = [this](const std::string& report) { reports.push_back(report); };
        return d;
    }
    AdapterCleanupBridge bridge(const void* identity) {
        AdapterCleanupBridge b;
        b.identity = identity;
        b.setMaintenanceBusy = [this](bool busy) { bridgeCalls.push_back(busy ? "busy" : "free"); };
        b.announce = [this] { bridgeCalls.push_back("announce"); };
        return b;
    }
    std::size_t runsOf(std::uint64_t action, std::uint64_t stage) const {
        std::size_t n = 0;
        for (const std::vector<OperationalEventValue>& values : logged) {
            bool a = false, s = false;
            for (const OperationalEventValue& v : values) {
                a = a || (std::string(v.key) == "action" && v.value == action);
                s = s || (std::string(v.key) == "stage" && v.value == stage);
            }
            n += a && s ? 1 : 0;
        }
        return n;
    }
};

TEST(DisplayInventoryDuty, AnIdlePassRemovesTheDuplicateAndTheNextPassSeesItGone) {
    StaleNodeMachine m;
    DisplayInventoryDuty duty = m.duty();
    const int bridge = 0;
    const std::optional<DisplayInventoryPass> pass = duty.run(true, m.bridge(&bridge));
    ASSERT_TRUE(pass && pass->summary);
    EXPECT_EQ(pass->summary->duplicate, 1u);
    EXPECT_EQ(pass->outcome, "");
    duty.joinCleanup();
    EXPECT_EQ(m.bridgeCalls, (std::vector<std::string>{"busy", "announce", "free"}));
    EXPECT_EQ(m.recorded, std::vector<std::u16string>{u"ROOT\\DISPLAY\\0001"}) << "the removed duplicate is forgotten";
    EXPECT_EQ(m.runsOf(273, 1), 1u);

    // The clean-up asks for the next pass at once, within the minute.
    const std::optional<DisplayInventoryPass> next = duty.run(true, m.bridge(&bridge));
    ASSERT_TRUE(next && next->summary);
    EXPECT_EQ(next->summary->duplicate, 0u);
    ASSERT_FALSE(m.reports.empty());
    EXPECT_NE(m.reports.back().find("\"cleanup\":\"removed\""), std::string::npos) << m.reports.back();
    EXPECT_FALSE(duty.run(true, m.bridge(&bridge))) << "then once a minute again";
}

TEST(DisplayInventoryDuty, NoCleanUpStartsWhileTheDisplayIsHeldOrWithoutABridge) {
    for (const bool idle : {false, true}) {
        SCOPED_TRACE(idle);
        StaleNodeMachine m;
        DisplayInventoryDuty duty = m.duty();
        const std::optional<DisplayInventoryPass> pass = idle ? duty.run(true) : duty.run(false, m.bridge(&m));
        ASSERT_TRUE(pass);
        EXPECT_EQ(pass->outcome, idle ? "" : "busy");
        duty.joinCleanup();
        EXPECT_EQ(m.removals, 0);
        EXPECT_TRUE(m.bridgeCalls.empty());
    }
}

TEST(DisplayInventoryDuty, AMachineTakenBeforeTheCleanUpClaimsItIsLeftAloneAndCountsNoAttempt) {
    StaleNodeMachine m;
    DisplayInventoryDuty duty = m.duty();
    const int bridge = 0;
    AdapterCleanupBridge lost = m.bridge(&bridge);
    int claims = 0;
    lost.claimMaintenance = [&] {
        ++claims;
        return false;  // a session started after the idle test
    };
    for (int pass = 0; pass < 3; ++pass) {
        m.now += kDisplayInventoryIntervalMs;
        ASSERT_TRUE(duty.run(true, lost));
        duty.joinCleanup();
    }
    EXPECT_EQ(claims, 3);
    EXPECT_EQ(m.removals, 0);
    EXPECT_TRUE(m.bridgeCalls.empty()) << "nothing to announce or free";
    // Once the bridge is free again the same bridge still has its attempts.
    AdapterCleanupBridge free = m.bridge(&bridge);
    free.claimMaintenance = [&] {
        m.bridgeCalls.push_back("claimed");
        return true;
    };
    m.now += kDisplayInventoryIntervalMs;
    ASSERT_TRUE(duty.run(true, free));
    duty.joinCleanup();
    EXPECT_EQ(m.removals, 1);
    EXPECT_EQ(m.bridgeCalls, (std::vector<std::string>{"claimed", "announce", "free"}));
}

TEST(DisplayInventoryDuty, ThreeFailedCleanUpsAreTheLastOnABridgeAndAnythingElseEndsThem) {
    struct Case {
        DisplayAdapterCleanup removal;
        int removals;  // over five passes on one bridge
    };
    for (const Case c : {Case{DisplayAdapterCleanup::failed, 3}, Case{DisplayAdapterCleanup::pendingRestart, 1}}) {
        SCOPED_TRACE(displayAdapterCleanupName(c.removal));
        StaleNodeMachine m;
        m.removal = c.removal;
        DisplayInventoryDuty duty = m.duty();
        const int bridge = 0;
        for (int pass = 0; pass < 5; ++pass) {
            m.now += kDisplayInventoryIntervalMs;
            ASSERT_TRUE(duty.run(true, m.bridge(&bridge)));
            duty.joinCleanup();
        }
        EXPECT_EQ(m.removals, c.removals);
        // A new bridge starts its attempts again.
        const int other = 0;
        m.now += kDisplayInventoryIntervalMs;
        ASSERT_TRUE(duty.run(true, m.bridge(&other)));
        duty.joinCleanup();
        EXPECT_EQ(m.removals, c.removals + 1);
    }
}

}  // namespace
}  // namespace host
