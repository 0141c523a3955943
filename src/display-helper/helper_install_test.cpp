#include <gtest/gtest.h>

#include <stdexcept>

#include "display-helper/helper_install.h"
#include "display-helper/helper_system_testing.h"

namespace display_helper {
namespace {

constexpr char16_t kOwned[] = u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000";
constexpr std::uint32_t kAdapterNode = 1001;  // the second display-class device

// The owned adapter with two present monitors below it (through a child node) and one monitor
// of the console adapter.
FakeMachine namedMachine() {
    FakeMachine m;
    m.setValue(kOwnerKey, u"DeviceInstance", u"root\\zorvanevirtualdisplay\\0000");
    m.addDevice(u"PCI\\VEN_1234&DEV_1111\\0", false);
    m.addDevice(kOwned, true);
    m.addMonitor(u"DISPLAY\\QRV0001\\1&ab&0&UID1", 11, 20);
    m.addMonitor(u"DISPLAY\\DEL4100\\4&cd&0&UID0", 12, 1000);
    m.addMonitor(u"DISPLAY\\QRV0001\\1&ab&0&UID0", 13, kAdapterNode);
    m.parents[20] = kAdapterNode;
    m.parents[kAdapterNode] = 1;
    return m;
}

std::string failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

TEST(DisplayHelperNaming, NamesTheAdapterAndItsTwoMonitorsInIdOrder) {
    FakeMachine m = namedMachine();
    const NamingResult result = nameOwnedDisplays(m.system());
    EXPECT_TRUE(result.adapterNamed);
    EXPECT_EQ(result.monitorNamesApplied, 2u);
    EXPECT_EQ(result.ownedMonitorCount, 2u);
    EXPECT_EQ(result.reason, "");
    const std::map<std::u16string, std::u16string> expected = {
        {kOwned, u"Zorvane Virtual Display Adapter"},
        {u"DISPLAY\\QRV0001\\1&ab&0&UID0", u"Zorvane Display1"},
        {u"DISPLAY\\QRV0001\\1&ab&0&UID1", u"Zorvane Display2"},
    };
    EXPECT_EQ(m.friendlyNames, expected);
    const std::string json = namingJson(m.system(), result);
    EXPECT_TRUE(json.starts_with("{\"adapterNamed\":true,\"monitorNamesApplied\":2,\"ownedMonitorCount\":2,"
                                 "\"namingError\":0,\"reason\":\"\",\"state\":{"))
        << json;
}

TEST(DisplayHelperNaming, FaultsAndPartialResults) {
    struct Case {
        const char* name;
        void (*change)(FakeMachine&);
        std::string failure;
        std::string reason;
        std::uint64_t applied;
        std::uint64_t owned;
        std::uint32_t namingError;
        std::size_t namesWritten;
    };
    const Case cases[] = {
        {"not elevated", [](FakeMachine& m) { m.administrator = false; }, "administrator_required", "", 0, 0, 0, 0},
        {"no marker", [](FakeMachine& m) { m.values.clear(); }, "no_owned_virtual_display", "", 0, 0, 0, 0},
        {"marker names a missing device",
         [](FakeMachine& m) { m.setValue(kOwnerKey, u"DeviceInstance", u"ROOT\\ZORVANEVIRTUALDISPLAY\\0009"); },
         "owned_virtual_display_identity_mismatch", "", 0, 0, 0, 0},
        {"marker names a device without the driver",
         [](FakeMachine& m) { m.setValue(kOwnerKey, u"DeviceInstance", u"PCI\\VEN_1234&DEV_1111\\0"); },
         "owned_virtual_display_identity_mismatch", "", 0, 0, 0, 0},
        {"adapter name refused", [](FakeMachine& m) { m.namingRefused.insert(kOwned); }, "owned_device_naming_failed",
         "", 0, 0, 0, 0},
        {"one monitor below", [](FakeMachine& m) { m.parents[20] = 1; }, "", "owned_monitor_count_not_two", 0, 1, 0, 1},
        {"monitor list fails", [](FakeMachine& m) { m.monitors.createError = 5; }, "", "monitor_enumeration_failed", 0,
         0, 5, 1},
        {"monitor walk stops early", [](FakeMachine& m) { m.monitors.stopError = 13; }, "",
         "monitor_enumeration_failed", 0, 2, 13, 1},
        {"a loop in the tree", [](FakeMachine& m) { m.parents[20] = 11; }, "", "owned_monitor_count_not_two", 0, 1, 0,
         1},
        {"owner changed between the names",
         [](FakeMachine& m) {
             m.afterNaming = [](FakeMachine& mm) {
                 if (mm.friendlyNames.size() == 2) mm.setValue(kOwnerKey, u"DeviceInstance", u"ROOT\\DISPLAY\\0001");
             };
         },
         "monitor_ownership_changed", "", 0, 0, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m = namedMachine();
        c.change(m);
        NamingResult result;
        EXPECT_EQ(failureOf([&] { result = nameOwnedDisplays(m.system()); }), c.failure);
        EXPECT_EQ(m.friendlyNames.size(), c.namesWritten);
        if (!c.failure.empty()) continue;
        EXPECT_TRUE(result.adapterNamed);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(result.monitorNamesApplied, c.applied);
        EXPECT_EQ(result.ownedMonitorCount, c.owned);
        EXPECT_EQ(result.namingError, c.namingError);
    }
}

}  // namespace
}  // namespace display_helper
