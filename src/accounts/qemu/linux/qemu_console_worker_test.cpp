// The hand-off worker's topology change on the simulated display world: the world's own
// QueryDisplayConfig and SetDisplayConfig (which picks modes for a supplied topology as Windows
// does) over a machine with a QEMU standard VGA console, an owned virtual output and foreign
// monitors; display-v2.state, the authority and the clock are fakes that record their calls.
#include <gtest/gtest.h>

#include <algorithm>

#include "accounts/qemu/qemu_console_worker.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"
#include "display/topology/linux/simulated_ccd_testing.h"
#include "display/topology/topology_access.h"
#include "display/v2/v2_state.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kForeignAdapter;
using testing::kVirtualAdapter;

constexpr DisplayConfigLuid kConsole{0x3000, 0};
constexpr DisplayConfigLuid kSecondForeign{0x1001, 0};
constexpr char kUuid[] = "4c4c4544-0042-3510-8052-b2c04f564e31";

NativeConsoleAdapterIdentity adapterIdentity(DisplayConfigLuid luid) {
    NativeConsoleAdapterIdentity a;
    a.adapterLuid = luid;
    a.present = a.started = true;
    a.classGuid = kDisplayClassGuid;
    a.enumerator = u"PCI";
    if (sameLuid(luid, kConsole)) {
        a.interfacePath = u"\\\\?\\PCI#VEN_1234&DEV_1111#3&1#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}";
        a.instanceId = u"PCI\\VEN_1234&DEV_1111\\3&1";
        a.hardwareIds = {u"PCI\\VEN_1234&DEV_1111"};
    } else {
        a.interfacePath = u"\\\\?\\PCI#VEN_10DE&DEV_1C82#4&1#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}";
        a.instanceId = u"PCI\\VEN_10DE&DEV_1C82\\4&1";
        a.hardwareIds = {u"PCI\\VEN_10DE&DEV_1C82"};
    }
    return a;
}

// The world and everything the worker reaches besides it.
struct World {
    SimulatedDisplays displays;
    std::vector<NativeDisplayTarget> owned = {testing::ownedTarget(0, 1920, 1080)};
    std::optional<std::string> stateFile;
    std::vector<std::string> stateWrites;
    std::uint64_t clock = 1000;
    std::uint32_t authorityCalls = 0;
    std::uint32_t refuseAuthorityAfter = 1000;
    bool remote = false;
    std::uint32_t applies = 0;

    World() {
        displays.schema = 2;
        displays.adapters = {{kConsole, SimulatedAdapterKind::Console, "PCI\\VEN_1234&DEV_1111", "", "", ""},
                             {kVirtualAdapter, SimulatedAdapterKind::Virtual, "", "", "", ""},
                             {kForeignAdapter, SimulatedAdapterKind::Foreign, "", "", "", ""},
                             {kSecondForeign, SimulatedAdapterKind::Foreign, "", "", "", ""}};
        SimulatedTarget console;
        console.adapter = kConsole;
        console.modes = {{1024, 768, 60}};
        SimulatedTarget second;
        second.adapter = kSecondForeign;
        second.modes = {{1280, 1024, 60}};
        displays.targets = {console, second};
    }
    void set(const CcdBuilder& b) { displays.ccd = SimulatedCcd{b.data.paths, b.data.modes}; }

    NativeCcdQueryAccess queryAccess() { return testing::memoryCcdQueryAccess(displays); }
    NativeCcdData query() {
        NativeCcdData d = queryNativeCcd(queryAccess(), kQueryAllPaths);
        unpackVirtualModeIndices(d.paths, d.modes);
        return d;
    }

    QemuConsoleWorkerAccess access() {
        QemuConsoleWorkerAccess a;
        a.display = defaultDisplayV2Access();
        a.display.queryCcd = [this] { return query(); };
        a.display.configure = nativeCcdWireConfigure(
            [this] { return queryNativeCcd(queryAccess(), kQueryActivePaths); },
            [this](const NativeCcdData& d, std::uint32_t flags) {
                if (flags & kSdcApply) ++applies;
                return simulatedSetDisplayConfig(displays, {d.paths, d.modes}, flags);
            });
        a.display.readTargets = [this] { return owned; };
        a.display.store.read = [this] { return stateFile; };
        a.display.store.write = [this](const std::string& text) {
            stateWrites.push_back(text);
            stateFile = text;
            return true;
        };
        a.display.store.remove = [this] {
            stateFile.reset();
            return true;
        };
        a.display.continueCheck = [] { return true; };
        a.display.now = [this] { return clock; };
        a.display.sleep = [this] { clock += 50; };
        a.proof = {kUuid, "std"};
        a.machineUuid = [] { return std::string("4C4C4544-0042-3510-8052-B2C04F564E31"); };
        a.remoteSession = [this] { return remote; };
        a.adapterIdentity = [](DisplayConfigLuid luid) { return std::optional(adapterIdentity(luid)); };
        a.authority = [this] { return ++authorityCalls <= refuseAuthorityAfter; };
        a.deadline = clock + 18000;
        return a;
    }

    // The active paths as "adapter:target@x,y WxH", sorted.
    std::vector<std::string> layout() {
        const NativeCcdData d = query();
        std::vector<std::string> out;
        for (const DisplayConfigPath& p : d.paths) {
            if (!pathActive(p)) continue;
            const DisplayConfigSourceMode m = ccdSourceMode(d, p);
            out.push_back(std::to_string(p.targetInfo.adapterId.LowPart) + ":" + std::to_string(p.targetInfo.id) + "@" +
                          std::to_string(m.position.x) + "," + std::to_string(m.position.y) + " " +
                          std::to_string(m.width) + "x" + std::to_string(m.height));
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

// An owned output on at the origin, the console off, a foreign monitor to the right.
CcdBuilder inactiveConsole() {
    return CcdBuilder()
        .active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080)
        .foreign(0, 1920, 0, 1920, 1080)
        .inactive(kConsole, 0, 0)
        .inactive(kSecondForeign, 0, 0);
}

TEST(RestoreQemuConsole, AnInactiveConsoleIsActivatedAndItsStateRemovedOnceSettled) {
    World w;
    w.set(inactiveConsole());
    const QemuConsoleResult r = restoreQemuConsole(w.access());
    EXPECT_TRUE(r.ok);
    EXPECT_TRUE(r.attempted);
    EXPECT_EQ(r.reason, "qemu_console_restored");
    // The console at the origin, the owned output off, the foreign monitor beside the console.
    EXPECT_EQ(w.layout(), (std::vector<std::string>{"12288:0@0,0 1024x768", "4096:0@1024,0 1920x1080"}));
    // Activation, then the layout that puts the console at the origin.
    EXPECT_EQ(w.applies, 2u);
    ASSERT_EQ(w.stateWrites.size(), 1u);
    const DisplayV2State written = parseDisplayV2State(w.stateWrites[0]);
    EXPECT_EQ(written.session, "qemu-console");
    EXPECT_FALSE(written.console.has_value());
    EXPECT_EQ(written.owned.size(), 1u);
    EXPECT_EQ(written.topology.paths.size(), 2u);
    EXPECT_FALSE(w.stateFile.has_value());
    EXPECT_GT(w.authorityCalls, 5u);
}

TEST(RestoreQemuConsole, AConsoleAlreadyAtTheOriginIsLeftAlone) {
    World w;
    w.set(CcdBuilder().active(kConsole, 0, 0, 0, 0, 1024, 768).foreign(0, 1024, 0, 1920, 1080).inactive(kVirtualAdapter, 0, 0));
    const std::vector<std::string> before = w.layout();
    const QemuConsoleResult r = restoreQemuConsole(w.access());
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.attempted);
    EXPECT_EQ(r.reason, "qemu_console_active");
    EXPECT_TRUE(w.stateWrites.empty());
    EXPECT_EQ(w.applies, 0u);
    EXPECT_EQ(w.layout(), before);
}

TEST(RestoreQemuConsole, AnActiveConsoleAwayFromTheOriginIsMovedThere) {
    World w;
    w.set(CcdBuilder().active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kConsole, 0, 0, 1920, 0, 1024, 768));
    const QemuConsoleResult r = restoreQemuConsole(w.access());
    EXPECT_EQ(r.reason, "qemu_console_restored");
    EXPECT_EQ(w.layout(), (std::vector<std::string>{"12288:0@0,0 1024x768"}));
    ASSERT_EQ(w.stateWrites.size(), 1u);
    ASSERT_TRUE(parseDisplayV2State(w.stateWrites[0]).console.has_value());
    EXPECT_FALSE(w.stateFile.has_value());
}

TEST(RestoreQemuConsole, AStoredStateIsJudgedBeforeAnythingChanges) {
    // A state of adapters that are all gone is as if there were none; a state of another
    // console refuses the hand-off with nothing changed.
    World gone;
    DisplayV2State foreignMachine;
    foreignMachine.session = "s";
    foreignMachine.topology = CcdBuilder().foreign(9, 0, 0, 1920, 1080).data;
    foreignMachine.owned = gone.owned;
    gone.stateFile = displayV2StateJson(foreignMachine);
    gone.set(inactiveConsole());
    EXPECT_EQ(restoreQemuConsole(gone.access()).reason, "qemu_console_restored");
    EXPECT_FALSE(gone.stateFile.has_value());

    World other;
    other.set(inactiveConsole());
    DisplayV2State otherConsole;
    otherConsole.session = "qemu-console";
    otherConsole.topology = CcdBuilder().active(kConsole, 0, 1, 0, 0, 1024, 768).foreign(0, 1024, 0, 1920, 1080).data;
    otherConsole.owned = other.owned;
    otherConsole.console = DisplayV2Console{kConsole, kConsole, 0, 1};
    const std::string text = displayV2StateJson(otherConsole);
    other.stateFile = text;
    const std::vector<std::string> before = other.layout();
    const QemuConsoleResult r = restoreQemuConsole(other.access());
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.attempted);
    EXPECT_EQ(r.reason, "qemu_console_state_invalid");
    EXPECT_EQ(other.stateFile, text);
    EXPECT_EQ(other.layout(), before);
    EXPECT_EQ(other.applies, 0u);
}

TEST(RestoreQemuConsole, AForeignDisplaySwitchedOnMidwayRollsTheLayoutBack) {
    World w;
    w.set(inactiveConsole());
    const std::vector<std::string> before = w.layout();
    w.displays.faults.foreignOn = 1;  // with the activation
    const QemuConsoleResult r = restoreQemuConsole(w.access());
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.attempted);
    EXPECT_EQ(r.reason, "qemu_console_foreign_changed");
    EXPECT_EQ(w.layout(), before);
    EXPECT_FALSE(w.stateFile.has_value());
}

TEST(RestoreQemuConsole, RefusalsEndTheHandOffBeforeAChange) {
    struct Case {
        const char* name;
        std::function<void(World&, QemuConsoleWorkerAccess&)> arrange;
        const char* reason;
    };
    const Case cases[] = {
        {"authority refused at once", [](World& w, QemuConsoleWorkerAccess&) { w.refuseAuthorityAfter = 0; },
         "qemu_console_cancelled"},
        {"authority refused before the apply", [](World& w, QemuConsoleWorkerAccess&) { w.refuseAuthorityAfter = 2; },
         "qemu_console_cancelled"},
        {"a remote session", [](World& w, QemuConsoleWorkerAccess&) { w.remote = true; }, "qemu_console_identity_changed"},
        {"another machine", [](World&, QemuConsoleWorkerAccess& a) { a.machineUuid = [] { return std::string(kUuid).replace(0, 1, "5"); }; },
         "qemu_console_identity_changed"},
        {"deadline passed", [](World& w, QemuConsoleWorkerAccess& a) { a.deadline = w.clock; }, "qemu_console_cancelled"},
        {"no authority member", [](World&, QemuConsoleWorkerAccess& a) { a.authority = nullptr; }, "qemu_console_unavailable"},
        {"no state store", [](World&, QemuConsoleWorkerAccess& a) { a.display.store.write = nullptr; },
         "qemu_console_state_missing"},
        {"state cannot be written", [](World&, QemuConsoleWorkerAccess& a) {
             a.display.store.write = [](const std::string&) { return false; };
         }, "qemu_console_state_missing"},
        {"unreadable state", [](World& w, QemuConsoleWorkerAccess&) { w.stateFile = "{"; }, "qemu_console_state_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        World w;
        w.set(inactiveConsole());
        const std::vector<std::string> before = w.layout();
        QemuConsoleWorkerAccess a = w.access();
        c.arrange(w, a);
        const QemuConsoleResult r = restoreQemuConsole(a);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.attempted);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(w.applies, 0u);
        EXPECT_EQ(w.layout(), before);
        // A state this hand-off wrote does not stay behind.
        if (std::string(c.name) != "unreadable state") {
            EXPECT_FALSE(w.stateFile.has_value());
        }
    }
}

}  // namespace
}  // namespace host
