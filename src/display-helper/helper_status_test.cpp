/*
 * Checks status collection, the choice of reason, path comparison, owned source lookup, mode
 * filtering and the status JSON against a FakeMachine instead of real hardware. The device tests
 * start from readyMachine, whose state gives an empty reason, and change one aspect of it. The
 * FakeMachine then hands out a HelperSystem, collectVirtualDisplayStatus turns that into a
 * snapshot, and statusReason or virtualDisplayStatusJson works from the snapshot. A later change
 * to the machine therefore needs a new collection before it shows. The two pure path functions are
 * tested from tables without a machine.
 */
#include <gtest/gtest.h>

#include "display-helper/helper_output.h"
#include "display-helper/helper_status.h"
#include "display-helper/helper_system_testing.h"
#include "foundation/text/json.h"

namespace display_helper {
namespace {

constexpr char16_t kOwned[] = u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000";

// An owned, started device with two sources attached at (1920, 0) and (0, 0) on a machine in
// its console session.
FakeMachine readyMachine() {
    // The order of the calls below matters, because tests reach entries by index: device 0 is the
    // PCI adapter and device 1 the owned one, path 0 is DISPLAY3 and path 1 DISPLAY2, and the
    // first desktop entry is DISPLAY1. Adding something in front would make those tests alter the
    // wrong entry.
    FakeMachine m;
    // Lower case on purpose next to the upper-case kOwned: the baseline is only owned if instance
    // ids are compared without regard to case.
    m.setValue(kOwnerKey, u"DeviceInstance", u"root\\zorvanevirtualdisplay\\0000");
    m.setValue(kOwnerKey, u"PackagePath", u"C:\\Program Files\\Zorvane\\Display\\driver");
    // Differs from PackagePath in case and by a trailing separator, yet must count as the same
    // folder, or the baseline would report a vendor path conflict.
    m.setValue(kVendorKey, u"VDDPATH", u"c:\\program files\\zorvane\\display\\driver\\");
    m.addDevice(u"PCI\\VEN_1234&DEV_1111\\0", false);
    m.addDevice(kOwned, true);
    // Connector order is the reverse of name order, 7 for DISPLAY3 and 9 for DISPLAY2, so a result
    // sorted by the wrong key is noticed.
    m.addPath(kOwned, u"\\\\.\\DISPLAY3", 7);
    m.addPath(kOwned, u"\\\\.\\DISPLAY2", 9);
    m.addPath(u"PCI\\VEN_1234&DEV_1111\\0", u"\\\\.\\DISPLAY1", 1);
    // Attached and primary, but on the PCI adapter's path, so it must stay out of the status's
    // display list.
    m.attach(u"\\\\.\\DISPLAY1", -1920, 0, 1920, 1080, true);
    m.attach(u"\\\\.\\DISPLAY3", 1920, 0, 1920, 1080);
    m.attach(u"\\\\.\\DISPLAY2", 0, 0, 1920, 1080);
    return m;
}

// Collects anew on each call, so it reflects whatever the test has changed on the machine up to
// that point.
std::string reasonOf(FakeMachine& m, bool interactive) {
    const HelperSystem system = m.system();
    return statusReason(system, collectVirtualDisplayStatus(system), interactive);
}

TEST(DisplayHelperStatus, ReasonRules) {
    struct Case {
        const char* name;
        void (*change)(FakeMachine&);
        bool interactive;
        std::string reason;
    };
    // The number in a name is the place of the rule being tested. Case 3 shows why order counts:
    // with the marker on ...0009, the device at ...0000 is present but not owned, so rule 5 would
    // fit too, and rule 3 has to win. Cases 12 and 13 cut the desktop to DISPLAY1, which is not on
    // the owned adapter, and differ only in the interactive flag.
    const Case cases[] = {
        {"1 enumeration failed", [](FakeMachine& m) { m.devices.createError = 5; }, true, "device_enumeration_failed"},
        {"1 enumeration stopped early", [](FakeMachine& m) { m.devices.stopError = 13; }, true,
         "device_enumeration_failed"},
        {"2 owner key unreadable", [](FakeMachine& m) { m.setValue(kOwnerKey, u"DeviceInstance", u"", 5); }, true,
         "ownership_registry_unavailable"},
        {"3 marker names a missing device",
         [](FakeMachine& m) { m.setValue(kOwnerKey, u"DeviceInstance", u"ROOT\\ZORVANEVIRTUALDISPLAY\\0009"); }, true,
         "owned_virtual_display_device_missing"},
        {"4 not installed", [](FakeMachine& m) {
             // Both steps are needed: clearing the registry values alone leaves a matching device
             // without an owner, which is case 5. Keeping one device leaves just the PCI adapter.
             m.values.clear();
             m.devices.devices.resize(1);
         }, true, "virtual_display_not_installed"},
        {"5 not owned", [](FakeMachine& m) { m.values.clear(); }, true, "virtual_display_not_owned"},
        {"6 foreign device", [](FakeMachine& m) { m.addDevice(u"ROOT\\DISPLAY\\0001", true); }, true,
         "existing_virtual_display_requires_review"},
        {"7 vendor path elsewhere", [](FakeMachine& m) { m.setValue(kVendorKey, u"VDDPATH", u"D:\\other\\driver"); },
         true, "shared_vendor_path_conflict"},
        {"8 reboot", [](FakeMachine& m) { m.devices.devices[1].statusFlags |= 0x100; }, true, "reboot_required"},
        {"9 pending journal",
         [](FakeMachine& m) { m.files.insert(u"C:\\Program Files\\Zorvane\\Display\\driver\\zorvane-viewport-pending.txt"); },
         true, "viewport_recovery_required"},
        {"10 not started", [](FakeMachine& m) { m.devices.devices[1].statusFlags = 0; }, true,
         "virtual_display_device_not_ready"},
        {"11 paths unavailable", [](FakeMachine& m) { m.pathAnswers[0].status = 87; }, true,
         "display_topology_unavailable"},
        {"12 no display, console", [](FakeMachine& m) { m.desktop.resize(1); }, true,
         "virtual_display_not_active_in_session"},
        {"13 no display, elsewhere", [](FakeMachine& m) { m.desktop.resize(1); }, false, "interactive_console_required"},
        {"14 two displays", [](FakeMachine&) {}, true, ""},
        {"15 three displays",
         [](FakeMachine& m) {
             // The display needs a path on the owned adapter as well as a place on the desktop;
             // attached alone it would be left out, as DISPLAY1 is.
             m.addPath(kOwned, u"\\\\.\\DISPLAY4", 11);
             m.attach(u"\\\\.\\DISPLAY4", 3840, 0, 1920, 1080);
         },
         true, "virtual_display_count_not_supported"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh machine per case keeps one change from leaking into the next.
        FakeMachine m = readyMachine();
        c.change(m);
        EXPECT_EQ(reasonOf(m, c.interactive), c.reason);
    }
}

TEST(DisplayHelperStatus, VendorPathState) {
    struct Case {
        const char* name;
        MachineValue deviceInstance, vddPath, packagePath;
        std::string state;
        bool conflict;
    };
    // Status 2 is the Win32 code for a value that does not exist, as opposed to 5, where it exists
    // but access is denied. The table treats the two differently.
    const MachineValue missing{u"", 2};
    // Conflict is true only where a readable, non-empty VDDPATH is known not to be ours: another
    // folder, or no marker, even if the folders match. Doubt is not a conflict: an unreadable
    // marker or a missing package path gives ownership_unknown. For VDDPATH itself, 2, 3 and empty
    // mean unset, while 5 and 234 mean unavailable. The last row has no marker either, so a failed
    // VDDPATH read is judged before ownership.
    const Case cases[] = {
        {"owned, trailing separator and case", {u"ROOT\\X\\0", 0}, {u"C:\\Program Files\\App\\driver\\", 0},
         {u"c:\\program files\\app\\driver", 0}, "owned", false},
        {"different folder", {u"ROOT\\X\\0", 0}, {u"C:\\a\\driver2", 0}, {u"C:\\a\\driver", 0}, "different", true},
        {"no marker", missing, {u"C:\\a", 0}, {u"C:\\a", 0}, "unowned", true},
        {"empty marker", {u"", 0}, {u"C:\\a", 0}, {u"C:\\a", 0}, "unowned", true},
        {"marker unreadable", {u"", 5}, {u"C:\\a", 0}, {u"C:\\a", 0}, "ownership_unknown", false},
        {"package path missing", {u"ROOT\\X\\0", 0}, {u"C:\\a", 0}, missing, "ownership_unknown", false},
        {"vddpath missing", {u"ROOT\\X\\0", 0}, missing, {u"C:\\a", 0}, "unset", false},
        {"vddpath key missing", {u"ROOT\\X\\0", 0}, {u"", 3}, {u"C:\\a", 0}, "unset", false},
        {"vddpath empty", {u"ROOT\\X\\0", 0}, {u"", 0}, {u"C:\\a", 0}, "unset", false},
        {"vddpath unreadable", {u"ROOT\\X\\0", 0}, {u"", 5}, {u"C:\\a", 0}, "unavailable", false},
        {"vddpath too long", missing, {u"", 234}, missing, "unavailable", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VendorPathState state = vendorPathState(c.deviceInstance, c.vddPath, c.packagePath);
        EXPECT_EQ(state.state, c.state);
        EXPECT_EQ(state.conflict, c.conflict);
    }
}

TEST(DisplayHelperStatus, SamePackagePath) {
    struct Case {
        std::u16string a, b;
        bool same;
    };
    // In the second row "." is dropped and ".." cancels "b", which leaves C:\a\driver. In C:\..\a
    // the ".." cannot climb above the root, so C:\a remains. driver against driver2 shows that a
    // shared prefix is not enough.
    const Case cases[] = {
        {u"C:\\Program Files\\App\\driver\\", u"c:\\program files\\app\\driver", true},
        {u"C:\\a\\.\\b\\..\\driver", u"C:\\a\\driver", true},
        {u"C:/a//driver", u"C:\\a\\driver", true},
        {u"C:\\a\\driver", u"C:\\a\\driver2", false},
        {u"C:\\", u"c:\\", true},
        {u"C:\\..\\a", u"C:\\a", true},
        {u"", u"", false},
        {u"C:\\a", u"", false},
    };
    for (const Case& c : cases) {
        // Copying char16_t to char one by one only suits the ASCII paths of this table; the text
        // is used for the failure trace alone.
        SCOPED_TRACE(std::string(c.a.begin(), c.a.end()) + " | " + std::string(c.b.begin(), c.b.end()));
        EXPECT_EQ(samePackagePath(c.a, c.b), c.same);
    }
}

TEST(DisplayHelperStatus, SeventyAdaptersListSixtyFourAndCountAll) {
    FakeMachine m = readyMachine();
    // The 68 devices share 26 ids, since the letter repeats, so the totals below also require that
    // devices are counted by entry and not by distinct id.
    for (int i = 0; i < 68; ++i) m.addDevice(u"PCI\\OTHER\\" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)), false);
    const HelperSystem system = m.system();
    const VirtualDisplayStatus status = collectVirtualDisplayStatus(system);
    EXPECT_EQ(status.adapters.size(), 64u);
    EXPECT_TRUE(status.truncated);
    // 68 added devices plus the PCI adapter from readyMachine; the owned device is not among them.
    // The count goes on past the 64 listed entries.
    EXPECT_EQ(status.otherAdapterCount, 69u);
    EXPECT_EQ(status.deviceCount, 1u);
    const std::string json = virtualDisplayStatusJson(system, status);
    EXPECT_NE(json.find("\"truncated\":true"), std::string::npos);
}

TEST(DisplayHelperStatus, DeviceChoiceAndNodeStatus) {
    {
        SCOPED_TRACE("second matching device owned");
        FakeMachine m = readyMachine();
        // The copy keeps the matching hardware id and takes index 0, so the owned device now comes
        // later. Taking the first match would choose the wrong one; the marker has to decide.
        m.devices.devices.insert(m.devices.devices.begin(), m.devices.devices[1]);
        m.devices.devices[0].instanceId = u"ROOT\\DISPLAY\\0001";
        const VirtualDisplayStatus s = collectVirtualDisplayStatus(m.system());
        EXPECT_TRUE(s.owned);
        EXPECT_EQ(s.foreignDeviceCount, 1u);
        EXPECT_EQ(s.chosenInstanceId, kOwned);
    }
    {
        SCOPED_TRACE("problem 14");
        FakeMachine m = readyMachine();
        // Bit 0x100, which raises the reboot in ReasonRules, is not set here, so restartRequired
        // has to come from problem number 14. The started bit 0x8 is set, but a device with a
        // problem must not count as started.
        m.devices.devices[1].statusFlags = 0x400 | 0x8;
        m.devices.devices[1].problemNumber = 14;
        const VirtualDisplayStatus s = collectVirtualDisplayStatus(m.system());
        EXPECT_FALSE(s.adapters[1].started);
        EXPECT_TRUE(s.adapters[1].restartRequired);
        EXPECT_EQ(s.adapters[1].problemCode, 14u);
        EXPECT_TRUE(s.rebootRequired);
        EXPECT_EQ(reasonOf(m, true), "reboot_required");
    }
    {
        SCOPED_TRACE("status query failed");
        FakeMachine m = readyMachine();
        // The flags still hold the started value from readyMachine, but after a failed query they
        // must not be used. The device is then not ready, and whether a reboot is needed is
        // unknown rather than false.
        m.devices.devices[1].statusQueryResult = 0x0D;
        const VirtualDisplayStatus s = collectVirtualDisplayStatus(m.system());
        EXPECT_FALSE(s.adapters[1].statusAvailable);
        EXPECT_FALSE(s.deviceReady);
        EXPECT_FALSE(s.rebootStatusAvailable);
    }
    {
        SCOPED_TRACE("unreadable instance id");
        FakeMachine m = readyMachine();
        // This is the unrelated PCI adapter, not the owned device: one unreadable id fails the
        // whole collection, since that device could not be ruled out as the owned one.
        m.devices.devices[0].instanceId.reset();
        try {
            collectVirtualDisplayStatus(m.system());
            ADD_FAILURE() << "collected";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "device_identity_unavailable");
        }
    }
    {
        SCOPED_TRACE("hardware id list read up to its first empty entry");
        FakeMachine m = readyMachine();
        // The matching id stands behind the empty entry, so it must not be found. The second list
        // shows that a match need not come first.
        m.devices.devices[1].hardwareIds = std::vector<std::u16string>{u"ROOT\\OTHER", u"", u"QrvVDD"};
        EXPECT_FALSE(collectVirtualDisplayStatus(m.system()).installed);
        m.devices.devices[1].hardwareIds = std::vector<std::u16string>{u"ROOT\\OTHER", u"qrvvdd"};
        EXPECT_TRUE(collectVirtualDisplayStatus(m.system()).installed);
    }
}

TEST(DisplayHelperStatus, DisplaysSortedAndOwnedSourcesByConnector) {
    FakeMachine m = readyMachine();
    const HelperSystem system = m.system();
    const VirtualDisplayStatus status = collectVirtualDisplayStatus(system);
    ASSERT_EQ(status.displays.size(), 2u);
    EXPECT_EQ(status.displays[0].deviceName, u"\\\\.\\DISPLAY2");
    EXPECT_EQ(status.displays[0].left, 0);
    EXPECT_EQ(status.displays[1].left, 1920);
    EXPECT_EQ(status.availableSourceCount, 2u);
    // Connector order gives DISPLAY3 (7) before DISPLAY2 (9), the opposite of the display list
    // above.
    const auto sources = ownedVirtualSources(system, kOwned);
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_EQ(sources[0].connectorInstance, 7u);
    EXPECT_EQ(sources[0].deviceName, u"\\\\.\\DISPLAY3");

    const std::string json = virtualDisplayStatusJson(system, status);
    // Requires printable ASCII throughout, which also rules out a line end. Where char is signed,
    // bytes from 0x80 up are negative and fail the lower bound.
    for (const char c : json) ASSERT_TRUE(c >= 0x20 && c <= 0x7E) << json;
    const host::Json parsed = host::parseControlJson(json);
    const host::Json& displays = host::jsonMember(&parsed, "displays");
    ASSERT_TRUE(displays.isArray());
    const auto& list = std::get<host::JsonArray>(displays);
    ASSERT_EQ(list.size(), 2u);
    // DISPLAY2 sits on connector 9, the second owned source.
    EXPECT_EQ(host::jsonString(&host::jsonMember(&list[0], "id")), "1");
    // DISPLAY3 on connector 7 is the first owned source. Ids follow connector order, not the
    // position in this list, so they run 1, 0 here.
    EXPECT_EQ(host::jsonString(&host::jsonMember(&list[1], "id")), "0");
    EXPECT_EQ(host::jsonString(&host::jsonMember(&parsed, "reason")), "");
    EXPECT_EQ(host::jsonString(&host::jsonMember(&parsed, "error")), "");
    // The second argument is the opposite of the expected answer here and in the next check, so
    // neither can pass by merely getting it back.
    EXPECT_FALSE(host::jsonBool(&host::jsonMember(&parsed, "configurationPending"), true));
    EXPECT_TRUE(host::jsonBool(&host::jsonMember(&parsed, "activeDisplay"), false));
    // The first listed display is named, not the desktop's primary one, which is DISPLAY1.
    EXPECT_EQ(host::jsonString(&host::jsonMember(&parsed, "displayDeviceName")), "\\\\.\\DISPLAY2");
    EXPECT_EQ(host::jsonString(&host::jsonMember(&host::jsonMember(&parsed, "diagnostics"), "vendorPathState")),
              "owned");
    // Searching backwards from position 0 can only match at the start, so this pins the order of
    // the leading members and the version text. A new helper version has to be entered here too.
    EXPECT_EQ(json.rfind("{\"helperVersion\":\"0.1.6\",\"sessionId\":1,\"remoteSession\":false,\"installed\":true,", 0),
              0u);
}

TEST(DisplayHelperStatus, OwnedSourceFaults) {
    struct Case {
        const char* name;
        void (*change)(FakeMachine&);
        std::string error;  // empty: two sources listed
    };
    // Source and connector must pair one to one. DISPLAY3 on 7 and 8, or DISPLAY2 and DISPLAY5
    // both on 9, is ambiguous, while an exact repeat of a pair is merged. A path whose target is
    // unavailable is skipped, which leaves one source where two are required.
    const Case cases[] = {
        {"same pair twice is listed once", [](FakeMachine& m) { m.addPath(kOwned, u"\\\\.\\DISPLAY3", 7); }, ""},
        {"one source on two connectors", [](FakeMachine& m) { m.addPath(kOwned, u"\\\\.\\DISPLAY3", 8); },
         "viewport_connector_identity_ambiguous"},
        {"one connector for two sources", [](FakeMachine& m) { m.addPath(kOwned, u"\\\\.\\DISPLAY5", 9); },
         "viewport_connector_identity_ambiguous"},
        {"source name unreadable", [](FakeMachine& m) { m.pathAnswers[0].paths[0].sourceName.reset(); },
         "viewport_connector_identity_unavailable"},
        {"source is not a display name", [](FakeMachine& m) { m.pathAnswers[0].paths[0].sourceName = u"\\\\.\\DISPLA"; },
         "viewport_connector_identity_unavailable"},
        {"one source only", [](FakeMachine& m) { m.pathAnswers[0].paths[1].targetAvailable = false; },
         "owned_virtual_sources_unavailable"},
        {"query fails", [](FakeMachine& m) { m.pathAnswers[0].status = 31; }, "viewport_sources_unavailable"},
        {"list keeps growing", [](FakeMachine& m) { m.pathAnswers[0].status = 122; }, "viewport_sources_unavailable"},
        {"grows twice, then answers",
         [](FakeMachine& m) {
             // The good answer comes on the third query, the last attempt allowed, so this case
             // sits right at the limit.
             const PathQuery good = m.pathAnswers[0];
             m.pathAnswers = {PathQuery{122, {}}, PathQuery{122, {}}, good};
         },
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m = readyMachine();
        c.change(m);
        try {
            const auto sources = ownedVirtualSources(m.system(), kOwned);
            // Reached only when nothing was thrown, so a case that expects an error fails here. An
            // unexpected error fails in the catch block, where its text is compared with the empty
            // string.
            EXPECT_EQ(c.error, "");
            EXPECT_EQ(sources.size(), 2u);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

TEST(DisplayHelperStatus, SupportedModesFilterAndDeduplicate) {
    FakeMachine m;
    // Kept are the first, fourth and last modes, in the order they were met. The others drop out
    // for 16-bit colour, a repeat, the odd width 1365, the size 4096x2160, refresh rate 0 and the
    // odd height 1081.
    m.modes[u"D"] = {
        {0, 0, 1920, 1080, 32, 60}, {0, 0, 1920, 1080, 16, 60}, {0, 0, 1920, 1080, 32, 60},
        {0, 0, 1366, 768, 32, 60},  {0, 0, 1365, 768, 32, 60},  {0, 0, 4096, 2160, 32, 60},
        {0, 0, 1920, 1080, 32, 0},  {0, 0, 1920, 1081, 32, 60}, {0, 0, 2560, 1440, 32, 240},
    };
    const auto modes = supportedDisplayModes(m.system(), u"D");
    const std::vector<SupportedMode> expected = {{1920, 1080, 60}, {1366, 768, 60}, {2560, 1440, 240}};
    EXPECT_EQ(modes, expected);
    m.modes[u"D"].clear();
    // Widths run from 320 to 458 in steps of two, so the modes are distinct and none has an odd
    // size. Only the cap can bring 70 down to 64.
    for (std::uint32_t i = 0; i < 70; ++i) m.modes[u"D"].push_back({0, 0, 320 + 2 * i, 180, 32, 60});
    EXPECT_EQ(supportedDisplayModes(m.system(), u"D").size(), 64u);
}

TEST(DisplayHelperStatus, RecoveryPendingNeedsAnExclusiveOwner) {
    FakeMachine m = readyMachine();
    m.files.insert(u"C:\\Program Files\\Zorvane\\Display\\driver\\zorvane-viewport-pending.txt");
    EXPECT_TRUE(viewportRecoveryPending(m.system(), collectVirtualDisplayStatus(m.system())));
    // The journal file is still in place; the conflicting vendor path alone turns the answer to
    // false. Status is collected again because the earlier snapshot would not show the change.
    m.setValue(kVendorKey, u"VDDPATH", u"D:\\elsewhere");
    EXPECT_FALSE(viewportRecoveryPending(m.system(), collectVirtualDisplayStatus(m.system())));
}

}  // namespace
}  // namespace display_helper
