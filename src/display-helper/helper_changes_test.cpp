#include <gtest/gtest.h>

#include <stdexcept>

#include "display-helper/helper_changes.h"
#include "display-helper/helper_system_testing.h"
#include "foundation/text/json.h"

namespace display_helper {
namespace {

constexpr char16_t kOwned[] = u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000";
constexpr char16_t kConsole[] = u"\\\\.\\DISPLAY1";
constexpr char16_t kFirst[] = u"\\\\.\\DISPLAY2";
constexpr char16_t kSecond[] = u"\\\\.\\DISPLAY3";
constexpr char16_t kPackage[] = u"C:\\Program Files\\Zorvane\\Display\\driver";

// An owned, started device whose two sources are not attached yet, beside a 2560 x 1440
// primary console display, in the console session.
FakeMachine freshMachine() {
    FakeMachine m;
    m.setValue(kOwnerKey, u"DeviceInstance", kOwned);
    m.setValue(kOwnerKey, u"PackagePath", kPackage);
    m.setValue(kVendorKey, u"VDDPATH", kPackage);
    m.addDevice(u"PCI\\VEN_1234&DEV_1111\\0", false);
    m.addDevice(kOwned, true);
    m.addPath(kOwned, kSecond, 2);
    m.addPath(kOwned, kFirst, 1);
    m.addPath(u"PCI\\VEN_1234&DEV_1111\\0", kConsole, 0);
    m.attach(kConsole, 0, 0, 2560, 1440, true);
    m.desktop.push_back(DisplayDevice{kFirst, 0, std::nullopt});
    m.desktop.push_back(DisplayDevice{kSecond, 0, std::nullopt});
    m.registryModes[kFirst] = DisplaySettings{0, 0, 1024, 768, 32, 60};
    m.registryModes[kSecond] = DisplaySettings{0, 0, 1024, 768, 32, 60};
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

std::size_t appliedChanges(const FakeMachine& m) {
    std::size_t count = 0;
    for (const FakeMachine::Change& change : m.changes) count += (change.flags & kChangeTest) == 0 ? 1 : 0;
    return count;
}

TEST(DisplayHelperConfigure, PutsTheOwnedDisplaysRightOfThePrimary) {
    FakeMachine m = freshMachine();
    const HelperSystem system = m.system();
    const ConfigureResult result = configureVirtualDisplays(system);
    EXPECT_TRUE(result.configured);
    EXPECT_FALSE(result.configurationPending);
    EXPECT_EQ(result.reason, "");
    const std::vector<AttachedDisplay> now = listAttachedDisplays(system);
    const std::vector<AttachedDisplay> expected = {
        {kConsole, 0, 0, 2560, 1440, true, 60},
        {kFirst, 2560, 0, 1920, 1080, false, 60},
        {kSecond, 4480, 0, 1920, 1080, false, 60},
    };
    EXPECT_EQ(now, expected);
    // Every mode is tested before the first one is applied.
    ASSERT_EQ(m.changes.size(), 4u);
    EXPECT_EQ(m.changes[0].flags, kChangeTest);
    EXPECT_EQ(m.changes[1].flags, kChangeTest);
    EXPECT_EQ(m.changes[0].mode.fields, 0x5C0020u);
    EXPECT_EQ(m.changes[2].flags, kChangeUpdateRegistry);

    const host::Json object = host::parseControlJson(configureJson(system, result, false));
    EXPECT_TRUE(host::jsonBool(&host::jsonMember(&object, "configured"), false));
    EXPECT_EQ(host::jsonMemberUint32(object, "displayCountRequested"), 2u);
    EXPECT_TRUE(host::jsonMember(&object, "state").isObject());
}

TEST(DisplayHelperConfigure, NothingElseAttachedMakesTheFirstPrimary) {
    FakeMachine m = freshMachine();
    m.desktop.erase(m.desktop.begin());
    const HelperSystem system = m.system();
    EXPECT_TRUE(configureVirtualDisplays(system).configured);
    const DisplayDevice* first = m.displayNamed(kFirst);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->stateFlags & kPrimaryDevice, 0u);
    EXPECT_EQ(first->current->left, 0);
    EXPECT_EQ(m.changes[2].flags, kChangeUpdateRegistry | kChangeSetPrimary);
}

TEST(DisplayHelperConfigure, PendingReasonsChangeNothing) {
    struct Case {
        const char* name;
        void (*change)(FakeMachine&);
        std::string reason;
    };
    const Case cases[] = {
        {"restart needed", [](FakeMachine& m) { m.devices.devices[1].statusFlags |= 0x100; }, "reboot_required"},
        {"remote session", [](FakeMachine& m) { m.remote = true; }, "interactive_console_required"},
        {"other session", [](FakeMachine& m) { m.consoleSession = 2; }, "interactive_console_required"},
        {"not started", [](FakeMachine& m) { m.devices.devices[1].statusFlags = 0; }, "virtual_display_device_not_ready"},
        {"one source", [](FakeMachine& m) { m.pathAnswers[0].paths.erase(m.pathAnswers[0].paths.begin()); },
         "virtual_display_count_not_two"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m = freshMachine();
        c.change(m);
        const ConfigureResult result = configureVirtualDisplays(m.system());
        EXPECT_FALSE(result.configured);
        EXPECT_TRUE(result.configurationPending);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_TRUE(m.changes.empty());
    }
}

TEST(DisplayHelperConfigure, FailuresRollBackWhatWasApplied) {
    struct Case {
        const char* name;
        void (*change)(FakeMachine&);
        std::string failure;
        std::size_t applied;  // changes that reached the machine, roll-back included
    };
    const Case cases[] = {
        {"not elevated", [](FakeMachine& m) { m.administrator = false; }, "administrator_required", 0},
        {"journal pending", [](FakeMachine& m) { m.files.insert(std::u16string(kPackage) + u"\\zorvane-viewport-pending.txt"); },
         "viewport_recovery_required", 0},
        {"foreign device", [](FakeMachine& m) { m.addDevice(u"ROOT\\DISPLAY\\0001", true); },
         "no_exclusive_owned_virtual_display", 0},
        {"no primary among two existing",
         [](FakeMachine& m) {
             m.desktop[0].stateFlags &= ~kPrimaryDevice;
             m.attach(u"\\\\.\\DISPLAY9", -1280, 0, 1280, 1024);
         },
         "existing_primary_display_unavailable", 0},
        {"no mode to start from", [](FakeMachine& m) { m.registryModes.erase(kSecond); },
         "virtual_display_mode_unavailable", 0},
        {"second mode refused by the test",
         [](FakeMachine& m) {
             m.failChange = [](const FakeMachine::Change& c, std::size_t) -> std::optional<std::int32_t> {
                 if (c.name == kSecond && c.flags == kChangeTest) return -2;
                 return std::nullopt;
             };
         },
         "virtual_display_mode_not_supported", 0},
        {"second apply fails",
         [](FakeMachine& m) {
             m.failChange = [](const FakeMachine::Change& c, std::size_t) -> std::optional<std::int32_t> {
                 if (c.name == kSecond && c.flags != kChangeTest) return kChangeFailed;
                 return std::nullopt;
             };
         },
         "virtual_display_configure_failed", 3},
        {"console display moved",
         [](FakeMachine& m) { m.afterApply = [](FakeMachine& mm) { mm.desktop[0].current->left = 5; }; },
         "existing_display_changed", 4},
        {"59 Hz shown",
         [](FakeMachine& m) {
             m.afterApply = [](FakeMachine& mm) {
                 if (mm.desktop[2].current) mm.desktop[2].current->refreshRate = 59;
             };
         },
         "virtual_display_configuration_not_applied", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m = freshMachine();
        c.change(m);
        const std::vector<DisplayDevice> before = m.desktop;
        m.afterApply = m.afterApply ? m.afterApply : nullptr;
        const HelperSystem system = m.system();
        EXPECT_EQ(failureOf([&] { configureVirtualDisplays(system); }), c.failure);
        EXPECT_EQ(appliedChanges(m), c.applied);
        if (c.applied == 0) continue;
        // The owned sources are detached again; the console display is what the machine shows.
        EXPECT_EQ(m.displayNamed(kFirst)->stateFlags & kAttachedToDesktop, 0u);
        EXPECT_EQ(m.displayNamed(kSecond)->stateFlags & kAttachedToDesktop, 0u);
        const FakeMachine::Change& last = m.changes.back();
        EXPECT_EQ(last.mode.fields, 0x180020u);
        EXPECT_EQ(last.flags, kChangeUpdateRegistry);
    }
}

// Two owned displays side by side at (0, 0) and (1920, 0), the right one offering 2560 x 1440.
FakeMachine configuredMachine() {
    FakeMachine m = freshMachine();
    m.desktop.erase(m.desktop.begin());
    m.desktop.clear();
    m.attach(kFirst, 0, 0, 1920, 1080, true);
    m.attach(kSecond, 1920, 0, 1920, 1080);
    m.modes[kSecond].push_back(DisplaySettings{0, 0, 2560, 1440, 32, 60});
    m.modes[kFirst].push_back(DisplaySettings{0, 0, 2560, 1440, 32, 60});
    return m;
}

TEST(DisplayHelperResize, ChangesOneOwnedDisplayOrRestoresIt) {
    struct Case {
        const char* name;
        std::u16string display;
        RequestedMode mode;
        void (*change)(FakeMachine&);
        std::string failure;
        std::size_t applied;
    };
    const Case cases[] = {
        {"right display grows", u"\\\\.\\display3", {2560, 1440, 60}, nullptr, "", 1},
        {"left display would overlap", kFirst, {2560, 1440, 60}, nullptr, "resize_would_overlap_existing_display", 0},
        {"mode not offered", kSecond, {1280, 720, 144}, nullptr, "unsupported_display_mode", 0},
        {"odd width", kSecond, {1921, 1080, 60}, nullptr, "invalid_resize_arguments", 0},
        {"not an owned display", u"\\\\.\\DISPLAY9", {2560, 1440, 60}, nullptr, "monitor_not_available", 0},
        {"remote session", kSecond, {2560, 1440, 60}, [](FakeMachine& m) { m.remote = true; },
         "interactive_console_required", 0},
        {"test refused", kSecond, {2560, 1440, 60},
         [](FakeMachine& m) {
             m.failChange = [](const FakeMachine::Change& c, std::size_t) -> std::optional<std::int32_t> {
                 return c.flags == kChangeTest ? std::optional<std::int32_t>(-2) : std::nullopt;
             };
         },
         "unsupported_display_mode", 0},
        {"apply refused", kSecond, {2560, 1440, 60},
         [](FakeMachine& m) {
             m.failChange = [](const FakeMachine::Change& c, std::size_t) -> std::optional<std::int32_t> {
                 return c.flags != kChangeTest ? std::optional<std::int32_t>(kChangeFailed) : std::nullopt;
             };
         },
         "display_change_failed", 1},
        {"59 Hz shown", kSecond, {2560, 1440, 60},
         [](FakeMachine& m) {
             m.afterApply = [](FakeMachine& mm) {
                 if (mm.changes.size() == 2) mm.desktop[1].current->refreshRate = 59;
             };
         },
         "display_change_not_applied", 2},
        {"other display moved", kSecond, {2560, 1440, 60},
         [](FakeMachine& m) {
             m.afterApply = [](FakeMachine& mm) {
                 if (mm.changes.size() == 2) mm.desktop[0].current->top = 10;
             };
         },
         "existing_display_changed", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m = configuredMachine();
        if (c.change) c.change(m);
        const std::vector<AttachedDisplay> before = listAttachedDisplays(m.system());
        std::string out;
        const std::string failure = failureOf([&] { out = resizeOwnedDisplay(m.system(), c.display, c.mode); });
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(appliedChanges(m), c.applied);
        if (c.failure.empty()) {
            EXPECT_TRUE(out.starts_with("{\"resized\":true,\"width\":2560,\"height\":1440,\"refreshRate\":60,\"state\":{"))
                << out;
            EXPECT_TRUE(out.ends_with("}\n"));
            const DisplayDevice* second = m.displayNamed(kSecond);
            EXPECT_EQ(second->current->width, 2560u);
            EXPECT_EQ(second->current->left, 1920);
            EXPECT_EQ(m.changes.back().mode.fields, 0x580000u);
        } else if (c.applied == 2) {
            // The saved mode went back; the fake's own change stays as the test made it.
            EXPECT_EQ(m.changes.back().mode.settings.width, 1920u);
            EXPECT_EQ(m.displayNamed(kSecond)->current->width, 1920u);
        } else if (c.applied == 0) {
            EXPECT_EQ(listAttachedDisplays(m.system()), before);
        }
    }
}

TEST(DisplayHelperRemove, RemovesTheOwnedDeviceAndItsRecords) {
    struct Case {
        const char* name;
        void (*change)(FakeMachine&);
        std::string failure;
        bool vddPathStays;
        bool ownerKeyStays;
    };
    const Case cases[] = {
        {"owned and pointing at the package", nullptr, "", false, false},
        {"not present at the moment", [](FakeMachine& m) { m.devices.devices[1].statusQueryResult = 0x0D; }, "", false,
         false},
        {"vendor path elsewhere", [](FakeMachine& m) { m.setValue(kVendorKey, u"VDDPATH", u"D:\\other"); }, "", true,
         false},
        {"vendor path differs in case",
         [](FakeMachine& m) { m.setValue(kVendorKey, u"VDDPATH", u"c:\\program files\\zorvane\\display\\driver"); }, "",
         true, false},
        {"not elevated", [](FakeMachine& m) { m.administrator = false; }, "administrator_required", true, true},
        {"nothing owned", [](FakeMachine& m) { m.values.erase(std::u16string(kOwnerKey) + u"|DeviceInstance"); },
         "no_owned_virtual_display", true, true},
        {"device list fails", [](FakeMachine& m) { m.devices.createError = 5; }, "device_list_unavailable", true, true},
        {"only a foreign device with the hardware id",
         [](FakeMachine& m) {
             m.devices.devices.resize(1);
             m.addDevice(u"ROOT\\DISPLAY\\0001", true);
         },
         "owned_virtual_display_not_found", true, true},
        {"Windows refuses", [](FakeMachine& m) { m.removeRefused = true; }, "virtual_display_remove_failed", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m = freshMachine();
        if (c.change) c.change(m);
        std::string out;
        EXPECT_EQ(failureOf([&] { out = removeVirtualDisplay(m.system()); }), c.failure);
        if (c.failure.empty()) {
            EXPECT_EQ(out, kRemovedObject);
            EXPECT_EQ(m.removedDevices, std::vector<std::u16string>{kOwned});
            // A second run finds nothing registered.
            EXPECT_EQ(failureOf([&] { removeVirtualDisplay(m.system()); }), "no_owned_virtual_display");
        } else {
            EXPECT_TRUE(m.removedDevices.empty());
        }
        EXPECT_EQ(m.hasValue(kVendorKey, u"VDDPATH"), c.vddPathStays);
        EXPECT_EQ(m.hasKey(kOwnerKey), c.ownerKeyStays);
    }
}

}  // namespace
}  // namespace display_helper
