#include "display/virtual/driver/device_inventory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace host {
namespace {

NativeConsoleAdapterIdentity node(const char16_t* id, std::vector<std::u16string> hardwareIds, bool started = true) {
    NativeConsoleAdapterIdentity n;
    n.instanceId = id;
    n.enumerator = u"ROOT";
    n.hardwareIds = std::move(hardwareIds);
    n.classGuid = kDisplayClassGuid;
    n.present = started;
    n.started = started;
    return n;
}

const std::u16string kNative = u"Root\\LarkspurVirtualDisplay";
const std::u16string kLegacy = u"ROOT\\QRVVDD";

// A registry record and device list the test sets; records what the inventory wrote.
struct FakeDevices {
    std::optional<std::vector<NativeConsoleAdapterIdentity>> nodes = std::vector<NativeConsoleAdapterIdentity>{};
    std::vector<std::u16string> recorded;
    std::vector<std::u16string> written, forgotten;
    std::u16string helper;

    DisplayDeviceAccess access() {
        DisplayDeviceAccess a;
        a.inventory = [this] { return nodes; };
        a.readRecorded = [this] { return recorded; };
        a.record = [this](const std::u16string& id) { written.push_back(id); };
        a.forget = [this](const std::u16string& id) { forgotten.push_back(id); };
        a.helperDeviceInstance = [this] { return helper; };
        return a;
    }
};

TEST(DisplayDeviceInventory, NodesAreClassifiedByShapeHardwareAndRecord) {
    ExpectedDisplayNodes expected;
    expected.currentId = u"ROOT\\DISPLAY\\0001";
    expected.helperDeviceInstance = u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000";
    expected.recordedIds = {u"ROOT\\DISPLAY\\0000"};
    NativeConsoleAdapterIdentity pci = node(u"PCI\\VEN_1234&DEV_1111\\3&1", {u"PCI\\VEN_1234"});
    pci.enumerator = u"PCI";
    struct Case {
        const char* name;
        NativeConsoleAdapterIdentity node;
        DisplayAdapterKind kind;
    } cases[] = {
        {"the current native node", node(u"ROOT\\DISPLAY\\0001", {kNative}), DisplayAdapterKind::current},
        {"the current node in other letter case", node(u"root\\display\\0001", {u"ROOT\\LARKSPURVIRTUALDISPLAY"}),
         DisplayAdapterKind::current},
        {"a recorded earlier node", node(u"ROOT\\DISPLAY\\0000", {kNative}), DisplayAdapterKind::duplicate},
        {"an unrecorded native node", node(u"ROOT\\DISPLAY\\00AF", {kNative}), DisplayAdapterKind::unproven},
        {"a second hardware id", node(u"ROOT\\DISPLAY\\0000", {kNative, u"Root\\Other"}), DisplayAdapterKind::foreign},
        {"nine hexadecimal digits", node(u"ROOT\\DISPLAY\\000000001", {kNative}), DisplayAdapterKind::foreign},
        {"the helper's node", node(u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000", {kLegacy}), DisplayAdapterKind::legacy},
        {"another helper node", node(u"ROOT\\ZORVANEVIRTUALDISPLAY\\0001", {kLegacy}), DisplayAdapterKind::unproven},
        {"a helper-shaped node without its hardware id", node(u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000", {u"Root\\X"}),
         DisplayAdapterKind::foreign},
        {"a real adapter", pci, DisplayAdapterKind::foreign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(classifyDisplayDevice(c.node, expected), c.kind);
    }
    expected.helperDeviceInstance.clear();
    EXPECT_EQ(classifyDisplayDevice(node(u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000", {kLegacy}), expected),
              DisplayAdapterKind::unproven)
        << "without the helper's record its node cannot be proven";
}

TEST(DisplayDeviceInventory, TheCurrentNodeIsRecordedAndVanishedNodesForgotten) {
    FakeDevices f;
    f.helper = u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000";
    f.recorded = {u"ROOT\\DISPLAY\\0000", u"root\\display\\0002", u"ROOT\\DISPLAY\\0003"};
    f.nodes = std::vector<NativeConsoleAdapterIdentity>{
        node(u"ROOT\\DISPLAY\\0001", {kNative}), node(u"ROOT\\DISPLAY\\0000", {kNative}, false),
        node(u"ROOT\\DISPLAY\\0002", {kNative}), node(u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000", {kLegacy}, false)};
    const DisplayDeviceAccess access = f.access();
    const ExpectedDisplayNodes expected = buildExpectedDisplayNodes(true, u"ROOT\\DISPLAY\\0001", access);
    const DisplayInventoryPass pass = runDisplayInventory(expected, true, true, false, access);
    ASSERT_TRUE(pass.summary);
    EXPECT_EQ(displayInventoryKey(*pass.summary), "1:1:1:2:0:0");
    EXPECT_TRUE(pass.summary->currentStarted);
    EXPECT_EQ(pass.outcome, "") << "idle, with something to clean";
    EXPECT_EQ(f.written, std::vector<std::u16string>{u"ROOT\\DISPLAY\\0001"});
    EXPECT_EQ(f.forgotten, std::vector<std::u16string>{u"ROOT\\DISPLAY\\0003"}) << "a node not present stays recorded";
    ASSERT_EQ(pass.summary->extras.size(), 3u);
    EXPECT_EQ(pass.summary->extras[0], (DisplayAdapterExtra{u"ROOT\\DISPLAY\\0000", DisplayAdapterKind::duplicate, false, false}));
    EXPECT_EQ(pass.summary->extras[2].kind, DisplayAdapterKind::legacy);
}

TEST(DisplayDeviceInventory, TheOutcomeSaysWhyNothingIsCleaned) {
    const auto with = [](std::vector<NativeConsoleAdapterIdentity> nodes) {
        return std::optional<std::vector<NativeConsoleAdapterIdentity>>(std::move(nodes));
    };
    struct Case {
        const char* name;
        std::optional<std::vector<NativeConsoleAdapterIdentity>> nodes;
        bool providerSelected;
        bool idle;
        bool v2Pending;
        const char* outcome;
        std::size_t written;
    } cases[] = {
        {"no inventory", std::nullopt, true, true, false, "inventory_unavailable", 0},
        {"nothing to clean", with({node(u"ROOT\\DISPLAY\\0001", {kNative})}), true, false, false, "", 1},
        {"busy", with({node(u"ROOT\\DISPLAY\\0001", {kNative}), node(u"ROOT\\DISPLAY\\0000", {kNative})}), true, false,
         false, "busy", 1},
        {"a display v2 state waits", with({node(u"ROOT\\DISPLAY\\0001", {kNative}), node(u"ROOT\\DISPLAY\\0000", {kNative})}),
         true, true, true, "display_state_pending", 1},
        {"two current nodes",
         with({node(u"ROOT\\DISPLAY\\0001", {kNative}), node(u"root\\DISPLAY\\0001", {kNative}),
               node(u"ROOT\\DISPLAY\\0000", {kNative})}),
         true, true, false, "current_not_ready", 0},
        {"the current node not started",
         with({node(u"ROOT\\DISPLAY\\0001", {kNative}, false), node(u"ROOT\\DISPLAY\\0000", {kNative})}), true, true,
         false, "current_not_ready", 1},
        {"the provider not selected", with({node(u"ROOT\\DISPLAY\\0000", {kNative})}), false, true, false,
         "current_not_ready", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDevices f;
        f.nodes = c.nodes;
        f.recorded = {u"ROOT\\DISPLAY\\0000"};
        const DisplayDeviceAccess access = f.access();
        const ExpectedDisplayNodes expected = buildExpectedDisplayNodes(c.providerSelected, u"ROOT\\DISPLAY\\0001", access);
        const DisplayInventoryPass pass = runDisplayInventory(expected, c.providerSelected, c.idle, c.v2Pending, access);
        EXPECT_EQ(pass.outcome, c.outcome);
        EXPECT_EQ(f.written.size(), c.written);
        EXPECT_EQ(pass.summary.has_value(), c.nodes.has_value());
        if (!c.nodes) {
            EXPECT_TRUE(f.forgotten.empty()) << "a failed inventory prunes nothing";
        }
    }
}

// The retired-adapter answer the display v2 plans use to leave the helper's old display out.
TEST(DisplayDeviceInventory, OnlyTheHelpersOwnNodeIsARetiredAdapter) {
    const std::u16string helper = u"ROOT\\ZORVANEVIRTUALDISPLAY\\0003";
    const DisplayConfigLuid legacyAdapter{0x3000, 0}, otherAdapter{0x4000, 0}, unknownAdapter{0x5000, 0}, failing{0x6000, 0};
    NativeConsoleAdapterResolver lookup = [&](DisplayConfigLuid luid) -> std::optional<NativeConsoleAdapterIdentity> {
        if (luid.LowPart == legacyAdapter.LowPart) return node(u"root\\zorvanevirtualdisplay\\0003", {kLegacy});
        if (luid.LowPart == otherAdapter.LowPart) return node(u"ROOT\\DISPLAY\\0003", {kNative});
        if (luid.LowPart == failing.LowPart) throw std::runtime_error("device query failed");
        return std::nullopt;
    };
    std::u16string expected = helper;
    const auto resolver = legacyRetiredResolver(lookup, [&] { return expected; });
    struct Case {
        const char* name;
        DisplayConfigLuid adapter;
        bool retired;
    } cases[] = {
        {"the helper's node, in other letter case", legacyAdapter, true},
        {"the native provider's node", otherAdapter, false},
        {"an adapter without a device node", unknownAdapter, false},
        {"a lookup that fails", failing, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resolver(c.adapter), c.retired);
    }
    expected = u"ROOT\\ZORVANEVIRTUALDISPLAY\\0004";
    EXPECT_FALSE(resolver(legacyAdapter)) << "another helper instance is not proven";
    expected.clear();
    EXPECT_FALSE(resolver(legacyAdapter)) << "without the helper's record";
    EXPECT_FALSE(legacyRetiredResolver(lookup, nullptr)(legacyAdapter));
    EXPECT_FALSE(legacyRetiredResolver(nullptr, [&] { return helper; })(legacyAdapter));
    EXPECT_FALSE(legacyRetiredResolver(lookup, []() -> std::u16string { throw std::runtime_error("registry"); })(legacyAdapter));
}

}  // namespace
}  // namespace host
