#include "display/virtual/driver/adapter_cleanup.h"

#include <gtest/gtest.h>

namespace host {
namespace {

DisplayAdapterExtra extra(const char16_t* id, DisplayAdapterKind kind = DisplayAdapterKind::duplicate) {
    return {id, kind, true, false};
}

NativeConsoleAdapterIdentity nativeNode(const char16_t* id) {
    NativeConsoleAdapterIdentity n;
    n.instanceId = id;
    n.enumerator = u"ROOT";
    n.hardwareIds = {u"Root\\LarkspurVirtualDisplay"};
    n.classGuid = kDisplayClassGuid;
    return n;
}

NativeConsoleAdapterIdentity legacyNode(const char16_t* id) {
    NativeConsoleAdapterIdentity n = nativeNode(id);
    n.hardwareIds = {u"ROOT\\QRVVDD"};
    return n;
}

TEST(DisplayAdapterCleanup, OnlyExactlyTheConfirmedNodesAreRemoved) {
    DisplayAdapterInventory found;
    found.extras = {extra(u"ROOT\\DISPLAY\\000A"), extra(u"ROOT\\DISPLAY\\000B"), extra(u"ROOT\\DISPLAY\\000C")};
    struct Case {
        const char* name;
        std::optional<DisplayAdapterInventory> inventory;
        std::vector<std::u16string> confirmed;
        std::vector<DisplayAdapterCleanup> results;  // of the removals, in order
        const char* answer;
    } cases[] = {
        {"no inventory", std::nullopt, {u"ROOT\\DISPLAY\\000A"}, {}, "{\"error\":\"display_adapters_unavailable\"}"},
        {"a third node appeared", found, {u"ROOT\\DISPLAY\\000A", u"ROOT\\DISPLAY\\000B"}, {},
         "{\"error\":\"display_adapters_changed\"}"},
        {"nothing to clean", DisplayAdapterInventory{}, {u"ROOT\\DISPLAY\\000A"}, {},
         "{\"error\":\"display_adapters_changed\"}"},
        {"the confirmed three, in other letter case", found,
         {u"root\\display\\000c", u"ROOT\\DISPLAY\\000A", u"ROOT\\DISPLAY\\000b"},
         {DisplayAdapterCleanup::removed, DisplayAdapterCleanup::pendingRestart, DisplayAdapterCleanup::refused},
         "{\"error\":\"\",\"removed\":1,\"pending\":1,\"failed\":0,\"refused\":1}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::u16string> removed;
        AdapterCleanupAccess access;
        access.inventory = [&] { return c.inventory; };
        access.remove = [&](const DisplayAdapterExtra& e) {
            removed.push_back(e.id);
            return c.results.at(removed.size() - 1);
        };
        EXPECT_EQ(cleanDisplayAdapters(access, c.confirmed), c.answer);
        EXPECT_EQ(removed.size(), c.results.size());
    }
}

TEST(DisplayAdapterCleanup, ANodeIsRemovedOnlyWhileItStillHasAnAllowedKind) {
    ExpectedDisplayNodes expected;
    expected.currentId = u"ROOT\\DISPLAY\\0001";
    expected.recordedIds = {u"ROOT\\DISPLAY\\0000"};
    struct Case {
        const char* name;
        std::optional<NativeConsoleAdapterIdentity> node;
        DisplayAdapterCleanup openFailure;
        const char16_t* id;
        DisplayAdapterCleanup result;
        int removals;
    } cases[] = {
        {"a recorded duplicate", nativeNode(u"ROOT\\DISPLAY\\0000"), {}, u"ROOT\\DISPLAY\\0000", DisplayAdapterCleanup::removed, 1},
        {"gone since the inventory", std::nullopt, DisplayAdapterCleanup::removed, u"ROOT\\DISPLAY\\0000",
         DisplayAdapterCleanup::removed, 0},
        {"the list could not be opened", std::nullopt, DisplayAdapterCleanup::failed, u"ROOT\\DISPLAY\\0000",
         DisplayAdapterCleanup::failed, 0},
        {"it became the current node", nativeNode(u"ROOT\\DISPLAY\\0001"), {}, u"ROOT\\DISPLAY\\0001",
         DisplayAdapterCleanup::refused, 0},
        {"another node answered", nativeNode(u"ROOT\\DISPLAY\\0002"), {}, u"ROOT\\DISPLAY\\0000",
         DisplayAdapterCleanup::refused, 0},
        {"an unproven node where only duplicates may go", nativeNode(u"ROOT\\DISPLAY\\00FF"), {}, u"ROOT\\DISPLAY\\00FF",
         DisplayAdapterCleanup::refused, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int removals = 0;
        DisplayDeviceAccess devices;
        devices.openNode = [&](const std::u16string&, DisplayAdapterCleanup& why) {
            why = c.openFailure;
            return c.node;
        };
        devices.removeNode = [&](const std::u16string&) {
            ++removals;
            return DisplayAdapterCleanup::removed;
        };
        EXPECT_EQ(removeDisplayDevice(c.id, expected, {DisplayAdapterKind::duplicate}, devices), c.result);
        EXPECT_EQ(removals, c.removals);
    }
}

TEST(DisplayAdapterCleanup, TheReportsAreCappedAndTheDiagnosticsTakeOnlyWhatChecksOut) {
    DisplayAdapterInventory many;
    many.current = 1;
    many.currentStarted = true;
    many.foreign = 70;
    many.duplicate = 2;
    const std::string adapters = displayAdaptersJson(many, "busy", DisplayAdapterCleanup::pendingRestart);
    EXPECT_EQ(adapters,
              "{\"read\":true,\"current\":1,\"legacy\":0,\"duplicate\":2,\"unproven\":0,\"foreign\":64,"
              "\"currentStarted\":true,\"blocker\":\"busy\",\"cleanup\":\"pending_restart\"}");
    EXPECT_EQ(displayAdaptersJson(std::nullopt, "", DisplayAdapterCleanup::none), "{\"read\":false}");
    EXPECT_NE(displayAdaptersJson(many, "whatever", DisplayAdapterCleanup::none).find("\"blocker\":\"inventory_unavailable\""),
              std::string::npos)
        << "an outcome outside the five blockers";

    EXPECT_EQ(devicesDiagnosticsJson(devicesReportJson(adapters, "started")),
              ",\"devices\":{\"schema\":1,\"displayAdapters\":" + adapters + ",\"usbController\":\"started\"}");
    EXPECT_EQ(devicesDiagnosticsJson(devicesReportJson("", "none")),
              ",\"devices\":{\"schema\":1,\"displayAdapters\":{\"read\":false},\"usbController\":\"none\"}");
    struct Case {
        const char* name;
        std::string report;
    } bad[] = {
        {"65 foreign nodes", devicesReportJson(std::string(adapters).replace(adapters.find("64"), 2, "65"), "none")},
        {"an unknown blocker", devicesReportJson(std::string(adapters).replace(adapters.find("busy"), 4, "late"), "none")},
        {"an unknown controller state", devicesReportJson(adapters, "broken")},
        {"schema 2", "{\"schema\":2,\"displayAdapters\":{\"read\":false},\"usbController\":\"none\"}"},
        {"a fractional count", devicesReportJson(std::string(adapters).replace(adapters.find("\"current\":1"), 11,
                                                                               "\"current\":1.5"),
                                                 "none")},
        {"not JSON", "{"},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(devicesDiagnosticsJson(c.report), "");
    }
    EXPECT_EQ(displayAdapterExtrasJson({extra(u"ROOT\\DISPLAY\\000A", DisplayAdapterKind::unproven)}),
              "[{\"id\":\"ROOT\\\\DISPLAY\\\\000A\",\"kind\":\"unproven\",\"present\":true,\"started\":false}]");
}

// A machine of nodes for the automatic clean-up: each removal answers what the test says, and
// the registry side records what was forgotten.
struct CleanupMachine {
    std::vector<NativeConsoleAdapterIdentity> nodes;
    std::vector<DisplayAdapterCleanup> removals;  // the answers of removeNode, in order
    std::vector<std::u16string> removed, forgotten;
    int packageClears = 0;
    std::vector<std::vector<OperationalEventValue>> logged;

    DisplayDeviceAccess access() {
        DisplayDeviceAccess a;
        a.openNode = [this](const std::u16string& id, DisplayAdapterCleanup& why) -> std::optional<NativeConsoleAdapterIdentity> {
            for (const NativeConsoleAdapterIdentity& n : nodes)
                if (n.instanceId == id) return n;
            why = DisplayAdapterCleanup::removed;
            return std::nullopt;
        };
        a.removeNode = [this](const std::u16string& id) {
            removed.push_back(id);
            return removals.at(removed.size() - 1);
        };
        a.forget = [this](const std::u16string& id) { forgotten.push_back(id); };
        a.clearLegacyPackageKeys = [this] { ++packageClears; };
        return a;
    }
    std::function<void(const std::vector<OperationalEventValue>&)> log() {
        return [this](const std::vector<OperationalEventValue>& v) { logged.push_back(v); };
    }
};

std::string events(const std::vector<std::vector<OperationalEventValue>>& logged) {
    std::string text;
    for (const std::vector<OperationalEventValue>& values : logged) {
        text += "[";
        for (const OperationalEventValue& v : values) text += std::string(v.key) + "=" + std::to_string(v.value) + " ";
        text += "]";
    }
    return text;
}

TEST(AutomaticAdapterCleanup, RemovesWhatIsStillStaleAndLogsEachLegacyNodeAndTheRun) {
    ExpectedDisplayNodes expected;
    expected.currentId = u"ROOT\\DISPLAY\\0001";
    expected.helperDeviceInstance = u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000";
    expected.recordedIds = {u"ROOT\\DISPLAY\\0000", u"ROOT\\DISPLAY\\0002"};
    const DisplayAdapterExtra legacy = extra(u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000", DisplayAdapterKind::legacy);
    const DisplayAdapterExtra duplicate = extra(u"ROOT\\DISPLAY\\0000");
    const DisplayAdapterExtra second = extra(u"ROOT\\DISPLAY\\0002");
    // A second hardware id makes the node foreign.
    NativeConsoleAdapterIdentity changed = nativeNode(u"ROOT\\DISPLAY\\0000");
    changed.hardwareIds.push_back(u"PCI\\VEN_1234");
    struct Case {
        const char* name;
        std::vector<DisplayAdapterExtra> work;
        std::vector<NativeConsoleAdapterIdentity> nodes;
        std::vector<DisplayAdapterCleanup> removals;
        DisplayAdapterCleanup worst;
        std::vector<std::u16string> forgotten;
        int packageClears;
        const char* events;
    };
    const Case cases[] = {
        {"a legacy and a duplicate node removed", {legacy, duplicate},
         {legacyNode(u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000"), nativeNode(u"ROOT\\DISPLAY\\0000")},
         {DisplayAdapterCleanup::removed, DisplayAdapterCleanup::removed}, DisplayAdapterCleanup::removed,
         {u"ROOT\\DISPLAY\\0000"}, 1,
         "[action=217 ok=1 stage=1 ][action=273 stage=1 ok=1 items=2 missing=0 error=0 ]"},
        {"a node someone else removed counts as removed", {duplicate}, {}, {}, DisplayAdapterCleanup::removed,
         {u"ROOT\\DISPLAY\\0000"}, 0, "[action=273 stage=1 ok=1 items=1 missing=0 error=0 ]"},
        {"a node that changed since is refused, another waits for a restart", {duplicate, second},
         {changed, nativeNode(u"ROOT\\DISPLAY\\0002")}, {DisplayAdapterCleanup::pendingRestart},
         DisplayAdapterCleanup::refused, {}, 0, "[action=273 stage=1 ok=0 items=0 missing=1 error=1 ]"},
        {"a legacy node that waits for a restart, then a failure", {legacy, duplicate},
         {legacyNode(u"ROOT\\ZORVANEVIRTUALDISPLAY\\0000"), nativeNode(u"ROOT\\DISPLAY\\0000")},
         {DisplayAdapterCleanup::pendingRestart, DisplayAdapterCleanup::failed}, DisplayAdapterCleanup::failed, {}, 0,
         "[action=217 ok=0 stage=4 ][action=273 stage=1 ok=0 items=0 missing=1 error=1 ]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CleanupMachine machine;
        machine.nodes = c.nodes;
        machine.removals = c.removals;
        const AutomaticAdapterCleanup run = runAutomaticAdapterCleanup(expected, c.work, machine.access(), machine.log());
        EXPECT_EQ(run.worst, c.worst);
        EXPECT_EQ(machine.forgotten, c.forgotten);
        EXPECT_EQ(machine.packageClears, c.packageClears);
        EXPECT_EQ(events(machine.logged), c.events);
    }
}

}  // namespace
}  // namespace host
