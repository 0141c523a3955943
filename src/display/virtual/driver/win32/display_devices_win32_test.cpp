#include <gtest/gtest.h>

#include <algorithm>

#include "display/virtual/driver/device_inventory.h"

namespace host {
namespace {

bool contains(const std::vector<std::u16string>& ids, const std::u16string& id) {
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

TEST(DisplayDevicesWin32, TheRecordOfNativeNodesLivesInTheRegistry) {
    const DisplayDeviceAccess access = platformDisplayDeviceAccess();
    const std::u16string id = u"ROOT\\DISPLAY\\00A1";
    access.record(id);
    access.record(u"ROOT\\DISPLAY\\000000001");  // not a native node id: never written
    const std::vector<std::u16string> recorded = access.readRecorded();
    EXPECT_TRUE(contains(recorded, id));
    EXPECT_FALSE(contains(recorded, u"ROOT\\DISPLAY\\000000001"));
    access.forget(id);
    EXPECT_FALSE(contains(access.readRecorded(), id));
}

TEST(DisplayDevicesWin32, TheDisplayClassIsListedAndAMissingNodeIsGone) {
    const DisplayDeviceAccess access = platformDisplayDeviceAccess();
    const std::optional<std::vector<NativeConsoleAdapterIdentity>> nodes = access.inventory();
    ASSERT_TRUE(nodes) << "the Display class could not be listed";
    for (const NativeConsoleAdapterIdentity& node : *nodes) {
        EXPECT_FALSE(node.instanceId.empty());
        EXPECT_LE(node.hardwareIds.size(), 16u);
        EXPECT_TRUE(node.present || !node.started);
    }
    DisplayAdapterCleanup why = DisplayAdapterCleanup::none;
    EXPECT_FALSE(access.openNode(u"ROOT\\DISPLAY\\FFFF", why));
    EXPECT_EQ(why, DisplayAdapterCleanup::removed) << "Windows knows no such node";
    EXPECT_EQ(access.removeNode(u"ROOT\\DISPLAY\\FFFF"), DisplayAdapterCleanup::removed);
}

}  // namespace
}  // namespace host
