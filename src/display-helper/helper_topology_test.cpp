#include <gtest/gtest.h>

#include <stdexcept>

#include "display-helper/helper_system_testing.h"
#include "display-helper/helper_topology.h"

namespace display_helper {
namespace {

constexpr char16_t kOwned[] = u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000";
constexpr char16_t kConsole[] = u"\\\\.\\DISPLAY1";
constexpr char16_t kFirst[] = u"\\\\.\\DISPLAY2";
constexpr char16_t kSecond[] = u"\\\\.\\DISPLAY3";

std::string failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

TEST(DisplayHelperTopology, PlanKeepsActiveOwnedDisplaysAndAppendsNewOnes) {
    const std::vector<std::u16string> owned = {kFirst, kSecond};
    struct Case {
        const char* name;
        std::vector<AttachedDisplay> displays;
        int count;
        std::vector<AttachedDisplay> plan;
        std::string failure;
    };
    const AttachedDisplay primary{kConsole, 0, 100, 2560, 1440, true, 60};
    const Case cases[] = {
        {"nothing owned active", {primary}, 2,
         {{kFirst, 2560, 100, 1920, 1080, false, 60}, {kSecond, 4480, 100, 1920, 1080, false, 60}}, ""},
        {"first owned active", {primary, {kFirst, 2560, 0, 1280, 1024, false, 75}}, 2,
         {{kFirst, 2560, 0, 1280, 1024, false, 75}, {kSecond, 3840, 100, 1920, 1080, false, 60}}, ""},
        {"one of two kept: the leftmost",
         {{kConsole, 0, 0, 1280, 1024, true, 60}, {kSecond, 2560, 0, 1280, 1024, false, 60},
          {kFirst, 1280, 0, 1280, 1024, false, 60}},
         1, {{kFirst, 1280, 0, 1280, 1024, false, 60}}, ""},
        {"one of two kept: the primary",
         {{kSecond, 2560, 0, 1280, 1024, true, 60}, {kFirst, 1280, 0, 1280, 1024, false, 60}}, 1,
         {{kSecond, 2560, 0, 1280, 1024, true, 60}}, ""},
        {"no primary", {{kConsole, 0, 0, 1280, 1024, false, 60}}, 2, {}, "existing_primary_display_unavailable"},
        {"two primaries", {primary, {u"\\\\.\\DISPLAY9", 2560, 0, 800, 600, true, 60}}, 2, {},
         "existing_primary_display_unavailable"},
        {"right edge too far", {primary, {u"\\\\.\\DISPLAY9", 2147481000, 0, 800, 600, false, 60}}, 1, {},
         "display_layout_out_of_range"},
        {"count 3", {primary}, 3, {}, "invalid_owned_topology"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<AttachedDisplay> plan;
        EXPECT_EQ(failureOf([&] { plan = planOwnedTopology(c.displays, owned, c.count); }), c.failure);
        EXPECT_EQ(plan, c.plan);
    }
    EXPECT_EQ(failureOf([&] { planOwnedTopology({primary}, {kFirst, kFirst}, 2); }), "invalid_owned_topology");
    EXPECT_EQ(failureOf([&] { planOwnedTopology({primary}, {u"", u""}, 2); }), "invalid_owned_topology");
}

// The owned device ready with its two sources offering 1920 x 1080 at 60 Hz, beside a primary
// console display at (0, 100); attachedOwned of them on the desktop.
FakeMachine topologyMachine(int attachedOwned) {
    FakeMachine m;
    m.setValue(kOwnerKey, u"DeviceInstance", kOwned);
    m.addDevice(kOwned, true);
    m.addPath(kOwned, kSecond, 2);
    m.addPath(kOwned, kFirst, 1);
    m.attach(kConsole, 0, 100, 2560, 1440, true);
    if (attachedOwned >= 1) m.attach(kFirst, 2560, 100, 1920, 1080);
    if (attachedOwned >= 2) m.attach(kSecond, 4480, 100, 1920, 1080);
    for (const char16_t* name : {kFirst, kSecond}) {
        if (!m.displayNamed(name)) m.desktop.push_back(DisplayDevice{name, 0, std::nullopt});
        m.modes[name] = {DisplaySettings{0, 0, 1920, 1080, 32, 60}};
    }
    return m;
}

std::size_t appliedChanges(const FakeMachine& m) {
    std::size_t count = 0;
    for (const FakeMachine::Change& change : m.changes) count += (change.flags & kChangeTest) == 0 ? 1 : 0;
    return count;
}

TEST(DisplayHelperTopology, ApplyAttachesDetachesAndRollsBack) {
    struct Case {
        const char* name;
        int attached;
        int count;
        void (*change)(FakeMachine&);
        std::string failure;
        std::size_t applied;  // roll-back included
        std::vector<std::u16string> ownedAfter;
    };
    const auto failSecondApply = [](FakeMachine& m) {
        m.failChange = [](const FakeMachine::Change& c, std::size_t) -> std::optional<std::int32_t> {
            if (c.name == kSecond && c.flags == kChangeUpdateRegistry && c.mode.settings.width == 1920) return kChangeFailed;
            return std::nullopt;
        };
    };
    const Case cases[] = {
        {"both already active", 2, 2, nullptr, "", 0, {kFirst, kSecond}},
        {"attach both", 0, 2, nullptr, "", 2, {kFirst, kSecond}},
        {"detach the second", 2, 1, nullptr, "", 1, {kFirst}},
        {"second attach fails: the first is detached again", 0, 2, failSecondApply, "virtual_display_topology_failed",
         4, {}},
        {"the restore fails too", 0, 2,
         [](FakeMachine& m) {
             m.failChange = [](const FakeMachine::Change& c, std::size_t) -> std::optional<std::int32_t> {
                 if (c.flags == kChangeTest) return std::nullopt;
                 if (c.name == kSecond || c.mode.settings.width == 0) return kChangeFailed;
                 return std::nullopt;
             };
         },
         "topology_rollback_incomplete", 4, {kFirst}},
        {"a foreign display moved during the apply", 0, 2,
         [](FakeMachine& m) {
             m.afterApply = [](FakeMachine& mm) {
                 if (mm.changes.size() == 3) mm.desktop[0].current->left = 10;
             };
         },
         "topology_rollback_incomplete", 4, {}},
        {"locked desktop", 0, 2, [](FakeMachine& m) { m.desktopDefault = false; }, "interactive_desktop_locked", 0, {}},
        {"remote session", 0, 2, [](FakeMachine& m) { m.remote = true; }, "interactive_console_required", 0, {}},
        {"mode not offered", 0, 2, [](FakeMachine& m) { m.modes[kSecond] = {DisplaySettings{0, 0, 1280, 720, 32, 60}}; },
         "virtual_display_mode_not_supported", 0, {}},
        {"test refused", 0, 2,
         [](FakeMachine& m) {
             m.failChange = [](const FakeMachine::Change& c, std::size_t) -> std::optional<std::int32_t> {
                 return c.flags == kChangeTest ? std::optional<std::int32_t>(-2) : std::nullopt;
             };
         },
         "virtual_display_topology_not_supported", 0, {}},
        {"one owned source", 0, 2, [](FakeMachine& m) { m.pathAnswers[0].paths.pop_back(); },
         "owned_virtual_sources_unavailable", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m = topologyMachine(c.attached);
        if (c.change) c.change(m);
        const std::vector<AttachedDisplay> before = listAttachedDisplays(m.system());
        std::string out;
        EXPECT_EQ(failureOf([&] { out = applyOwnedTopology(m.system(), c.count, false); }), c.failure);
        EXPECT_EQ(appliedChanges(m), c.applied);
        std::vector<std::u16string> ownedAfter;
        for (const AttachedDisplay& d : listAttachedDisplays(m.system())) {
            if (d.deviceName != kConsole) ownedAfter.push_back(d.deviceName);
        }
        EXPECT_EQ(ownedAfter, c.ownedAfter);
        if (c.failure.empty()) {
            EXPECT_TRUE(out.starts_with("{\"topologyApplied\":true,\"activeDisplayCountRequested\":" +
                                        std::to_string(c.count) + ",\"configurationPending\":false,\"state\":{"))
                << out;
        } else if (c.failure != "topology_rollback_incomplete") {
            EXPECT_EQ(listAttachedDisplays(m.system()), before);
        }
    }
    // The detached source keeps its place.
    FakeMachine m = topologyMachine(2);
    applyOwnedTopology(m.system(), 1, false);
    EXPECT_EQ(m.changes.back().mode.fields, 0x180020u);
    EXPECT_EQ(m.changes.back().mode.settings.left, 4480);
}

// The rollback asks before each restore whether the source is still the owned device's; an
// answer that fails (a device whose identity cannot be read) counts as "no" for that source
// alone: the walk goes on to the others and the run reports the incomplete rollback.
TEST(DisplayHelperTopology, ARollbackWalksOnPastASourceWhoseOwnerCannotBeRead) {
    FakeMachine m = topologyMachine(0);
    bool armed = false;
    // Both attaches take effect, then the console display moves: the check after them fails.
    m.afterApply = [&armed](FakeMachine& mm) {
        if (mm.changes.size() == 4) {
            mm.desktop[0].current->left = 10;
            armed = true;
        }
    };
    HelperSystem system = m.system();
    system.displayClassDevices = [&armed, real = system.displayClassDevices] {
        DeviceList list = real();
        // The first status the rollback collects (for the second source, restored first).
        if (armed) {
            armed = false;
            list.devices[0].instanceId.reset();
        }
        return list;
    };
    EXPECT_EQ(failureOf([&] { applyOwnedTopology(system, 2, false); }), "topology_rollback_incomplete");
    // The first source was still restored: only the second stays attached.
    std::vector<std::u16string> ownedAfter;
    for (const AttachedDisplay& d : listAttachedDisplays(m.system())) {
        if (d.deviceName != kConsole) ownedAfter.push_back(d.deviceName);
    }
    EXPECT_EQ(ownedAfter, std::vector<std::u16string>{kSecond});
    EXPECT_EQ(appliedChanges(m), 3u);
}

TEST(DisplayHelperTopology, ProbeChangesNothing) {
    struct Case {
        const char* name;
        int attached;
        void (*change)(FakeMachine&);
        std::string failure;
    };
    const Case cases[] = {
        {"both active", 2, nullptr, ""},
        {"one active", 1, nullptr, ""},
        {"none active", 0, nullptr, "virtual_display_not_active_in_session"},
        {"locked desktop", 2, [](FakeMachine& m) { m.desktopDefault = false; }, "interactive_desktop_locked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine m = topologyMachine(c.attached);
        if (c.change) c.change(m);
        std::string out;
        EXPECT_EQ(failureOf([&] { out = applyOwnedTopology(m.system(), 2, true); }), c.failure);
        EXPECT_EQ(appliedChanges(m), 0u);
        if (c.failure.empty()) {
            EXPECT_TRUE(out.starts_with(
                "{\"topologySupported\":true,\"ownedSourceCount\":2,\"displayModesApplied\":false,\"state\":{"))
                << out;
        }
    }
}

TEST(DisplayHelperTopology, SelfTestsPrintTheirObjects) {
    FakeMachine m;
    EXPECT_EQ(runTopologyTests(m.system()),
              "{\"topologyPlanTestsPassed\":true,\"operatingSystemChanged\":false,\"virtualDisplayRuntimeTest\":false}\n");
    // A pending viewport journal of the registered package shows in the in-memory status too.
    m.setValue(kOwnerKey, u"PackagePath", u"C:\\Zorvane\\driver");
    m.files.insert(u"C:\\Zorvane\\driver\\zorvane-viewport-pending.txt");
    EXPECT_EQ(failureOf([&] { runTopologyTests(m.system()); }), "single_active_source_misreported_pending");

    EXPECT_EQ(runWarpTest(m.system()), "{\"warpDeviceCreated\":true,\"featureLevel\":45056,\"virtualDisplayRuntimeTest\":false}\n");
    m.warpLevel.reset();
    EXPECT_EQ(failureOf([&] { runWarpTest(m.system()); }), "warp_unavailable");
}

}  // namespace
}  // namespace display_helper
