#include "host/service/display_inventory_duty.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace host
