/*
 * Drives the simulated display inventory, the record of native nodes, the adapter cleanup and the
 * worker's display table through their public access tables, with hand-written machine files as
 * input. Each test writes devices.json, and a registry where it needs one, before it asks for
 * anything. The files are read again on each query, so rewriting one in the middle of a test
 * changes the next answer. Results are checked both in the returned values and in the simulated
 * registry that the calls leave behind.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "display/virtual/driver/adapter_cleanup.h"
#include "display/virtual/driver/device_inventory.h"
#include "display/virtual/worker/worker_display_v2_access.h"
#include "foundation/platform/linux/machine/simulated_displays.h"
#include "foundation/platform/linux/machine/simulated_registry.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

class SimulatedDisplayDevices : public LinuxRootTest {};

TEST_F(SimulatedDisplayDevices, TheRecordKeepsOnlyNativeIdsAndThePassPrunesOnlyThose) {
    // The class GUID is in lower case here, so the node is found only if the comparison ignores
    // case. The second node has another class and must not be counted.
    root.writeFile("machine/devices.json",
                   R"({"nodes":[{"instanceId":"ROOT\\DISPLAY\\0001","class":"{4d36e968-e325-11ce-bfc1-08002be10318}",)"
                   R"("hardwareIds":["Root\\LarkspurVirtualDisplay"],"present":true,"started":true},)"
                   R"({"instanceId":"USB\\VID_1\\1","class":"{36FC9E60-C465-11CF-8056-444553540000}","hardwareIds":["x"]}]})");
    // Only the last value is a record. The first has nine digits in its id, the second a G among
    // them, and the third has a native id but holds 2 instead of 1.
    root.writeFile("machine/registry.json",
                   R"({"keys":{"HKLM\\SOFTWARE\\Zorvane\\Host\\NativeDisplayNodes":{)"
                   R"("ROOT\\DISPLAY\\000000001":{"type":"REG_DWORD","data":1},)"
                   R"("ROOT\\DISPLAY\\00G1":{"type":"REG_DWORD","data":1},)"
                   R"("ROOT\\DISPLAY\\0002":{"type":"REG_DWORD","data":2},)"
                   R"("ROOT\\DISPLAY\\0003":{"type":"REG_DWORD","data":1}}}})");
    const DisplayDeviceAccess access = platformDisplayDeviceAccess();
    const std::optional<std::vector<NativeConsoleAdapterIdentity>> nodes = access.inventory();
    ASSERT_TRUE(nodes);
    ASSERT_EQ(nodes->size(), 1u) << "only the Display class";
    EXPECT_EQ((*nodes)[0].enumerator, u"ROOT");
    EXPECT_TRUE((*nodes)[0].started);
    EXPECT_EQ(access.readRecorded(), std::vector<std::u16string>{u"ROOT\\DISPLAY\\0003"});

    // 0001 is the current node and has no record yet, while 0003 has a record but no node. One
    // pass therefore has to add the first and forget the second.
    const ExpectedDisplayNodes expected = buildExpectedDisplayNodes(true, u"ROOT\\DISPLAY\\0001", access);
    const DisplayInventoryPass pass = runDisplayInventory(expected, true, true, false, access);
    EXPECT_EQ(pass.outcome, "");
    const char* key = "HKLM\\SOFTWARE\\Zorvane\\Host\\NativeDisplayNodes";
    EXPECT_TRUE(readSimulatedRegistryValue(key, "ROOT\\DISPLAY\\0001")) << "the current node is recorded";
    EXPECT_FALSE(readSimulatedRegistryValue(key, "ROOT\\DISPLAY\\0003")) << "a vanished node is forgotten";
    // The pass can forget only what readRecorded returned, so values rejected on reading survive
    // it, even 0002, whose id alone would do.
    for (const char* kept : {"ROOT\\DISPLAY\\000000001", "ROOT\\DISPLAY\\00G1", "ROOT\\DISPLAY\\0002"}) {
        EXPECT_TRUE(readSimulatedRegistryValue(key, kept)) << kept << ": not a record, never pruned";
    }
}

TEST_F(SimulatedDisplayDevices, TooManyNodesOrAnUnreadableTreeIsNoInventory) {
    std::string nodes = R"({"nodes":[)";
    // Numbers the nodes 0 to 254, which fills the limit exactly. The array is left open, so the
    // closing brackets are added at each write and one more node can follow below.
    for (int i = 0; i < 255; ++i) {
        nodes += std::string(i ? "," : "") + R"({"instanceId":"PCI\\VEN_1\\)" + std::to_string(i) +
                 R"(","class":"{4D36E968-E325-11CE-BFC1-08002BE10318}","hardwareIds":["PCI\\VEN_1"]})";
    }
    root.writeFile("machine/devices.json", nodes + "]}");
    std::optional<std::vector<NativeConsoleAdapterIdentity>> read = platformDisplayDeviceAccess().inventory();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->size(), 255u);
    root.writeFile("machine/devices.json", nodes + R"(,{"instanceId":"PCI\\VEN_1\\255","class":"{4D36E968-E325-11CE-BFC1-08002BE10318}"}]})");
    EXPECT_FALSE(platformDisplayDeviceAccess().inventory()) << "the 256th node ends the inventory";
    // Broken JSON must give no inventory, not an empty one, which would read as a machine without
    // display nodes.
    root.writeFile("machine/devices.json", "{not json");
    EXPECT_FALSE(platformDisplayDeviceAccess().inventory());
}

TEST_F(SimulatedDisplayDevices, ARemovedLegacyNodeTakesTheHelpersPackageRecordWithIt) {
    // A single node, under the id that DeviceInstance holds below, so the cleanup has one legacy
    // extra to find and one to remove.
    root.writeFile("machine/devices.json",
                   R"({"nodes":[{"instanceId":"ROOT\\ZORVANEVIRTUALDISPLAY\\0000","class":"{4D36E968-E325-11CE-BFC1-08002BE10318}",)"
                   R"("hardwareIds":["Root\\QrvVDD"],"present":true,"started":true}]})");
    // VDDPATH sits under a different key and differs from PackagePath only in letter case. It must
    // be deleted because the two name the same folder.
    root.writeFile("machine/registry.json",
                   R"({"keys":{"HKLM\\SOFTWARE\\Zorvane\\Display":{)"
                   R"("DeviceInstance":{"type":"REG_SZ","data":"ROOT\\ZORVANEVIRTUALDISPLAY\\0000"},)"
                   R"("PackagePath":{"type":"REG_SZ","data":"C:\\Zorvane\\Driver"}},)"
                   R"("HKLM\\SOFTWARE\\Hollowquill\\VirtualDisplayDriver":{)"
                   R"("VDDPATH":{"type":"REG_SZ","data":"c:\\zorvane\\driver"}}}})");
    const AdapterCleanupAccess access = nativeAdapterCleanupAccess();
    const std::optional<DisplayAdapterInventory> found = access.inventory();
    ASSERT_TRUE(found);
    ASSERT_EQ(found->extras.size(), 1u);
    EXPECT_EQ(found->extras[0].kind, DisplayAdapterKind::legacy);
    // Covers the whole chain: the node is taken out of devices.json, and the helper's registry
    // values go with it, as the checks below confirm.
    EXPECT_EQ(cleanDisplayAdapters(access, {u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000"}),
              "{\"error\":\"\",\"removed\":1,\"pending\":0,\"failed\":0,\"refused\":0}");
    EXPECT_EQ(access.inventory()->legacy, 0u) << "the node is gone";
    EXPECT_FALSE(readSimulatedRegistryValue("HKLM\\SOFTWARE\\Zorvane\\Display", "DeviceInstance"));
    EXPECT_FALSE(readSimulatedRegistryValue("HKLM\\SOFTWARE\\Zorvane\\Display", "PackagePath"));
    EXPECT_FALSE(readSimulatedRegistryValue("HKLM\\SOFTWARE\\Hollowquill\\VirtualDisplayDriver", "VDDPATH"))
        << "the same package in other letter case";
    // The status is built apart from the access table used above, so it shows that the removal
    // reached the machine files and not just this table.
    EXPECT_NE(displayAdaptersStatusJson().find("\"extras\":[]"), std::string::npos) << displayAdaptersStatusJson();
}

// The worker's display v2 table leaves the display helper's retired display out once the
// native provider is selected.
TEST_F(SimulatedDisplayDevices, TheWorkerTableKnowsTheHelpersRetiredAdapter) {
    // Both nodes give their class as Display and not as the GUID that simulatedDisplayNodes looks
    // for, so that inventory would list neither. The expectations below can't rest on it.
    root.writeFile("machine/devices.json",
                   R"({"nodes":[{"instanceId":"ROOT\\ZORVANEVIRTUALDISPLAY\\0000","class":"Display",)"
                   R"("hardwareIds":["ROOT\\QRVVDD"],"present":true,"started":true},)"
                   R"({"instanceId":"ROOT\\DISPLAY\\0000","class":"Display",)"
                   R"("hardwareIds":["Root\\LarkspurVirtualDisplay"],"present":true,"started":true}]})");
    root.writeFile("machine/registry.json", R"({"keys":{"HKLM\\SOFTWARE\\Zorvane\\Display":{)"
                                            R"("DeviceInstance":{"type":"REG_SZ","data":"ROOT\\ZORVANEVIRTUALDISPLAY\\0000"}}}})");
    // The table is asked by LUID. The adapters added below tie 0x3000 to the helper's node and
    // 0x2000 to the provider's, through their instance ids.
    const DisplayConfigLuid helper{0x3000, 0}, native{0x2000, 0};
    SimulatedDisplays world;
    world.schema = 2;
    world.ccd = SimulatedCcd{};
    world.adapters.push_back({helper, SimulatedAdapterKind::Virtual, "", "", "ROOT\\ZORVANEVIRTUALDISPLAY\\0000",
                              "\\\\?\\ROOT#ZORVANEVIRTUALDISPLAY#0000#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}"});
    world.adapters.push_back({native, SimulatedAdapterKind::Virtual, "", "", "ROOT\\DISPLAY\\0000",
                              "\\\\?\\ROOT#DISPLAY#0000#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}"});
    writeSimulatedDisplays(world);
    // The binding keeps pointers to the flag and the mutex, so both are declared ahead of it and
    // outlive the tables made from it.
    std::atomic<bool> stop{false};
    std::mutex mutex;
    WorkerDisplayV2Binding binding;
    binding.stopFlag = &stop;
    binding.writeMutex = &mutex;
    // The callable itself is empty in this state, so a user of the table has to test it before
    // calling it.
    EXPECT_FALSE(workerDisplayV2Access(binding, std::nullopt).isRetiredAdapter) << "no native provider selected";

    // Written only now, so that the same displays are seen first without and then with a selected
    // provider.
    root.writeFile("ProgramData/Zorvane/Host/native-display.json",
                   R"({"enabled":true,"provider":"libvirtualdisplay-1.6.4","deviceInstanceId":"ROOT\\DISPLAY\\0000"})"
                   "\n");
    // Both ways of building a table, the full one and the one for counting, must give the same
    // answers.
    for (const DisplayV2Access& table : {workerDisplayV2Access(binding, std::nullopt),
                                         workerDisplayV2CountAccess(binding, [] { return true; }, 5000)}) {
        ASSERT_TRUE(table.isRetiredAdapter);
        EXPECT_TRUE(table.isRetiredAdapter(helper));
        EXPECT_FALSE(table.isRetiredAdapter(native)) << "the provider's own display";
        // 0x9000 belongs to no adapter of the simulated world. An adapter that can't be traced to
        // a node must not pass for retired.
        EXPECT_FALSE(table.isRetiredAdapter({0x9000, 0})) << "an adapter without a node";
    }
}

}  // namespace
}  // namespace host
