// The topology engine against the simulated display world: the world's query and
// SetDisplayConfig on a desktop held in memory, its faults, and a seeded property test from
// generated topologies through plan, validate and apply to verification.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"
#include "display/topology/foreign_binding.h"
#include "display/topology/linux/simulated_ccd_testing.h"
#include "display/topology/path_fingerprints.h"
#include "display/topology/topology_apply.h"
#include "display/topology/topology_baseline.h"
#include "display/topology/topology_plan.h"
#include "display/topology/topology_verification.h"
#include "foundation/platform/build_dirs_testing.h"
#include "foundation/platform/linux/machine/simulated_display_config.h"
#include "foundation/platform/linux_root_testing.h"

namespace host {
namespace {

using testing::ownedTarget;

// The world's calls on an in-memory desktop, as the Linux binding makes them on the file.
struct MemoryWorld {
    // The whole state of the world; queries and configure calls from the same MemoryWorld work on
    // this one object, faults included.
    SimulatedDisplays displays;
    std::uint64_t clock = 0;

    NativeCcdQueryAccess queryAccess() { return testing::memoryCcdQueryAccess(displays); }

    // The functions in the table capture this object's address, so the table must not outlive the
    // MemoryWorld, and a copied world needs a table from its own access().
    NativeTopologyAccess access() {
        NativeTopologyAccess a;
        a.query = [this] {
            NativeCcdData d = queryNativeCcd(queryAccess(), kQueryAllPaths);
            // A world may report mode indices in the packed shape, as the generated topologies do,
            // so they are unpacked before the engine sees the snapshot.
            unpackVirtualModeIndices(d.paths, d.modes);
            return d;
        };
        // The configure call gets its own query of the active paths, made when it needs one,
        // beside the setter that changes the world.
        a.configure = nativeCcdWireConfigure([this] { return queryNativeCcd(queryAccess(), kQueryActivePaths); },
                                             [this](const NativeCcdData& d, std::uint32_t flags) {
                                                 return simulatedSetDisplayConfig(displays, {d.paths, d.modes}, flags);
                                             });
        a.interactive = [] { return true; };
        a.now = [this] { return clock; };
        // Time moves only here, by 50 a sleep, so a wait of 5000 on this clock ends after 100
        // sleeps and takes no real time.
        a.sleep = [this] { clock += 50; };
        return a;
    }
};

// Describes a monitor by its left edge and size; one that starts at 0 is marked primary, so a
// caller placing several at 0 must clear the mark itself.
SimulatedMonitor monitor(std::string name, std::int32_t left, std::int32_t width, std::int32_t height) {
    SimulatedMonitor m;
    m.name = std::move(name);
    m.deviceId = "PCI\\VEN_1234&DEV_1111";
    m.deviceKey = "\\Registry\\Machine\\Video\\" + m.name;
    m.left = left;
    m.width = width;
    m.height = height;
    m.primary = left == 0;
    return m;
}

// One foreign monitor and the virtual adapter's two targets, not shown.
MemoryWorld consoleWithVirtualDisplay() {
    MemoryWorld w;
    w.displays.monitors.push_back(monitor("\\\\.\\DISPLAY1", 0, 1920, 1080));
    for (std::uint32_t n = 0; n < 2; ++n) {
        SimulatedMonitor v = monitor("\\\\.\\DISPLAY" + std::to_string(n + 2), 0, 1920, 1080);
        v.hostMonitor = std::to_string(n);
        v.primary = false;  // the desktop's primary monitor follows the paths
        w.displays.monitors.push_back(v);
    }
    // The path and modes are derived from a world with the console alone, so that the virtual
    // monitors get no active path.
    SimulatedDisplays console;
    console.monitors = {w.displays.monitors[0]};
    SimulatedCcd ccd = simulatedCcd(console);
    // The path's two ends and both modes must name the same adapter, so all four ids change
    // together.
    ccd.paths.front().targetInfo.adapterId = ccd.paths.front().sourceInfo.adapterId = {0x1000, 0};
    ccd.modes[0].adapterId = ccd.modes[1].adapterId = {0x1000, 0};
    // Two targets by two sources make four paths without modes, so with the console's path the
    // world has five.
    for (std::uint32_t t = 0; t < 2; ++t)
        for (std::uint32_t s = 0; s < 2; ++s) {
            DisplayConfigPath p;
            p.sourceInfo.adapterId = p.targetInfo.adapterId = {kSimulatedVirtualAdapterLow, 0};
            p.sourceInfo.id = s;
            p.targetInfo.id = t;
            p.sourceInfo.modeInfoIdx = p.targetInfo.modeInfoIdx = kNoIndex;
            p.targetInfo.targetAvailable = 1;
            ccd.paths.push_back(p);
        }
    w.displays.ccd = ccd;
    return w;
}

// The machine command packs the records from wingdi.h's layout in Python; the host reads them
// through its own mirror, and writes them back byte for byte.
TEST(SimulatedTopology, MachineCommandsWorldReadsAsWindowsRecords) {
    // Gives the test a machine root of its own; the tool writes the displays under this path and
    // readSimulatedDisplays reads them back from there.
    ScopedLinuxRoot machine;
    const std::string tool =
        "python3 -c \"import sys; sys.path.insert(0, '" + std::string(ZORVANE_SOURCE_DIR) +
        "/tools'); import simulated_displays as s; "
        "s.write_displays(sys.argv[1], s.with_virtual_display(s.with_qemu_console("
        "s.default_displays())))\" '" + machine.path().string() + "'";
    // Everything below reads what the tool wrote, so the test stops here if python3 is not found
    // or the tool fails.
    ASSERT_EQ(std::system(tool.c_str()), 0);
    const SimulatedDisplays world = readSimulatedDisplays();
    ASSERT_TRUE(world.ccd.has_value());
    const SimulatedCcd& ccd = *world.ccd;
    // One console path and the 2 x 2 virtual paths make five; the two modes are the console's
    // source and target, at indices 0 and 1.
    ASSERT_EQ(ccd.paths.size(), 5u);
    ASSERT_EQ(ccd.modes.size(), 2u);
    const DisplayConfigPath& console = ccd.paths[0];
    EXPECT_EQ(console.flags, kPathActive);
    EXPECT_EQ(console.sourceInfo.adapterId.LowPart, 0x1000u);
    EXPECT_EQ(console.targetInfo.modeInfoIdx, 1u);
    EXPECT_EQ(console.targetInfo.refreshRate.Numerator, 60u);
    EXPECT_EQ(console.targetInfo.refreshRate.Denominator, 1u);
    EXPECT_EQ(console.targetInfo.scanLineOrdering, 1);
    EXPECT_EQ(console.targetInfo.targetAvailable, 1);
    EXPECT_EQ(ccd.modes[0].infoType, kModeSource);
    EXPECT_EQ(ccd.modes[0].sourceMode.width, 1920u);
    EXPECT_EQ(ccd.modes[0].sourceMode.pixelFormat, 4);
    EXPECT_EQ(ccd.modes[1].targetMode.targetVideoSignalInfo.activeSize.cy, 1080u);
    EXPECT_EQ(ccd.modes[1].targetMode.targetVideoSignalInfo.vSyncFreq.Numerator, 60u);
    EXPECT_EQ(ccd.modes[1].targetMode.targetVideoSignalInfo.scanLineOrdering, 1);
    // The virtual adapter's four paths are there but inactive: no flags and no mode index.
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(ccd.paths[i].flags, 0u);
        EXPECT_EQ(ccd.paths[i].targetInfo.adapterId.LowPart, kSimulatedVirtualAdapterLow);
        EXPECT_EQ(ccd.paths[i].sourceInfo.modeInfoIdx, kNoIndex);
        EXPECT_EQ(ccd.paths[i].targetInfo.outputTechnology, 16);
    }
    // Of the five paths one is active, so the GDI view has a single monitor, and its empty
    // hostMonitor marks it as foreign.
    const auto gdi = simulatedGdiMonitors(world);
    ASSERT_EQ(gdi.size(), 1u);
    EXPECT_EQ(gdi[0].deviceId, "PCI\\VEN_1234&DEV_1111");
    EXPECT_TRUE(gdi[0].hostMonitor.empty());
    ASSERT_EQ(world.adapters.size(), 2u);
    EXPECT_EQ(world.adapters[0].kind, SimulatedAdapterKind::Console);
    EXPECT_EQ(world.adapters[0].instanceId, "PCI\\VEN_1234&DEV_1111\\0");
    EXPECT_EQ(world.adapters[1].kind, SimulatedAdapterKind::Virtual);
    EXPECT_EQ(world.adapters[1].instanceId, "ROOT\\DISPLAY\\0000");
    const SimulatedDisplays again = parseSimulatedDisplays(formatSimulatedDisplays(world));
    ASSERT_TRUE(again.ccd.has_value());
    // Comparing raw memory also covers fields that the checks above do not name. The counts 5 and
    // 2 are the sizes asserted earlier, and a text form that lost a path would have to fail here.
    EXPECT_EQ(std::memcmp(again.ccd->paths.data(), ccd.paths.data(), 5 * sizeof(DisplayConfigPath)), 0);
    EXPECT_EQ(std::memcmp(again.ccd->modes.data(), ccd.modes.data(), 2 * sizeof(DisplayConfigMode)), 0);
}

// The second schema's tables: the GDI view takes each active path's name from its source, its
// identity from the adapter and its picture from the target, so a picture follows its monitor
// when a change swaps the sources; a target that lists its modes refuses any other size.
TEST(SimulatedTopology, TheWorldsTablesMakeTheDesktop) {
    ScopedLinuxRoot machine;
    const std::string tool = "python3 '" + std::string(ZORVANE_SOURCE_DIR) + "/tools/simulated_displays.py' '" +
                             machine.path().string() + "' --owned-monitor >/dev/null";
    ASSERT_EQ(std::system(tool.c_str()), 0);
    MemoryWorld w;
    w.displays = readSimulatedDisplays();
    // The rest of the test indexes the world's tables directly, so it stops if the tool wrote the
    // other form.
    ASSERT_TRUE(isSimulatedWorldTables(w.displays));
    std::vector<SimulatedMonitor> gdi = simulatedGdiMonitors(w.displays);
    ASSERT_EQ(gdi.size(), 1u) << "the console's monitor is attached, not shown";
    EXPECT_EQ(gdi[0].name, "\\\\.\\DISPLAY2");
    EXPECT_EQ(gdi[0].hostMonitor, "0");
    EXPECT_EQ(gdi[0].deviceId, "ROOT\\DISPLAY");
    EXPECT_TRUE(gdi[0].primary);

    // The owned target 0 now shown by source 1: the name moves, the picture stays with the target.
    w.displays.targets[1].picture = {SimulatedPictureKind::Solid, 0x123456, {}, false};
    SimulatedCcd change = simulatedCcd(w.displays);
    // The path and the mode entry it points to both carry the source id, so both change to 1.
    change.paths[0].sourceInfo.id = 1;
    change.modes[change.paths[0].sourceInfo.modeInfoIdx].id = 1;
    ASSERT_EQ(simulatedSetDisplayConfig(w.displays, change, 0xA0), 0);
    gdi = simulatedGdiMonitors(w.displays);
    ASSERT_EQ(gdi.size(), 1u);
    EXPECT_EQ(gdi[0].name, "\\\\.\\DISPLAY3");
    EXPECT_EQ(gdi[0].hostMonitor, "0");
    EXPECT_EQ(gdi[0].picture.rgb, 0x123456u);

    // The console's monitor shown again right of it: its target lists only 1920 x 1080.
    SimulatedCcd both = simulatedCcd(w.displays);
    // Points into both.paths. It stays valid through the edits below because they append to
    // both.modes and leave the paths vector at its size.
    DisplayConfigPath* console = nullptr;
    for (DisplayConfigPath& p : both.paths)
        if (p.targetInfo.adapterId.LowPart == 0x1000) console = &p;
    ASSERT_NE(console, nullptr);
    console->flags = kPathActive;
    // The index is taken before the append, so it names the entry that push_back adds below: with
    // n modes present, the new one lands at n.
    console->sourceInfo.modeInfoIdx = static_cast<std::uint32_t>(both.modes.size());
    // No target mode is supplied; the world has to find one for the source size, which is where
    // the target's list of modes comes in.
    console->targetInfo.modeInfoIdx = kNoIndex;
    DisplayConfigMode mode;
    mode.infoType = kModeSource;
    mode.adapterId = {0x1000, 0};
    mode.sourceMode.width = 1280;
    mode.sourceMode.height = 720;
    mode.sourceMode.position = {1920, 0};
    both.modes.push_back(mode);
    // The text form stands for the whole world, so one comparison shows that neither refused call
    // left anything behind.
    const std::string before = formatSimulatedDisplays(w.displays);
    EXPECT_EQ(simulatedSetDisplayConfig(w.displays, both, 0x60), 87);
    EXPECT_EQ(simulatedSetDisplayConfig(w.displays, both, 0xA0), 87);
    EXPECT_EQ(formatSimulatedDisplays(w.displays), before);
    // Only the size differs from the refused change, so the success shows that 1280 x 720 was the
    // reason for the 87.
    both.modes.back().sourceMode.width = 1920;
    both.modes.back().sourceMode.height = 1080;
    ASSERT_EQ(simulatedSetDisplayConfig(w.displays, both, 0xA0), 0);
    gdi = simulatedGdiMonitors(w.displays);
    ASSERT_EQ(gdi.size(), 2u);
    EXPECT_EQ(gdi[1].name, "\\\\.\\DISPLAY1");
    EXPECT_EQ(gdi[1].hostMonitor, "");
    EXPECT_EQ(gdi[1].deviceId, "SIMULATED\\DISPLAY_ADAPTER");
    EXPECT_EQ(gdi[1].left, 1920);
    // The owned monitor keeps the origin, so the console at 1920 is on the desktop without being
    // primary.
    EXPECT_FALSE(gdi[1].primary);

    // The world writes back in its tables and reads back the same.
    EXPECT_EQ(formatSimulatedDisplays(parseSimulatedDisplays(before)), before);
}

// A growth count of 2 still ends in a snapshot, while 3 makes the query give up with code 122.
// Either way the count is back at 0 afterwards, so no growth is left for a later query.
TEST(SimulatedTopology, QueryRetriesTheWorldsGrowth) {
    struct Case {
        std::uint32_t grow;
        std::int64_t code;  // -1: a snapshot
    };
    for (const Case c : {Case{2, -1}, Case{3, 122}}) {
        SCOPED_TRACE(c.grow);
        MemoryWorld w = consoleWithVirtualDisplay();
        w.displays.faults.grow = c.grow;
        if (c.code < 0) {
            const NativeCcdData d = queryNativeCcd(w.queryAccess(), kQueryAllPaths);
            EXPECT_EQ(d.paths.size(), 5u);
            // A snapshot taken after retries must also be consistent: compacting it follows the
            // mode indices of its active paths and must not throw.
            EXPECT_NO_THROW(compactActiveCcd(d));
        } else {
            try {
                queryNativeCcd(w.queryAccess(), kQueryAllPaths);
                // Reached only when the query returns instead of throwing; an exception of another
                // type leaves the test and fails it as well.
                ADD_FAILURE();
            } catch (const NativeTopologyWindowsError& e) {
                EXPECT_EQ(e.code, 122u);
            }
        }
        EXPECT_EQ(w.displays.faults.grow, 0u);
    }
}

// Lets a table row set one fault and keep the defaults for the others. It takes a plain function
// pointer, so the lambdas passed in cannot capture anything.
SimulatedDisplayFaults fault(void (*set)(SimulatedDisplayFaults&)) {
    SimulatedDisplayFaults f;
    set(f);
    return f;
}

TEST(SimulatedTopology, FaultsGetTheirReasonsAndAnUnverifiedChangeIsUndone) {
    struct Case {
        const char* name;
        SimulatedDisplayFaults faults;
        bool ok;
        const char* reason;
        std::uint32_t systemError;
    };
    const Case cases[] = {
        {"as planned", {}, true, "", 0},
        {"late apply", fault([](SimulatedDisplayFaults& f) { f.applyDelay = 5; }), true, "", 0},
        {"refused validation", fault([](SimulatedDisplayFaults& f) { f.rejectValidate = 31; }), false, "native_topology_validate_failed", 31},
        {"59.94 Hz", fault([](SimulatedDisplayFaults& f) { f.refresh59 = 1; }), false, "native_topology_refresh_mismatch", 0},
        {"foreign monitor moved", fault([](SimulatedDisplayFaults& f) { f.foreignMoveDy = 10; }), false, "native_topology_foreign_changed", 0},
    };
    // The two targets have different widths, so the checks below can tell which monitor ended up
    // where.
    const NativeDisplayTarget targets[] = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1280, 720)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryWorld w = consoleWithVirtualDisplay();
        w.displays.faults = c.faults;
        // Copied after the faults are set and before the apply, as the state that a rollback has
        // to bring back.
        const SimulatedDisplays before = w.displays;
        const NativeTopologyResult r = applyNativeTopology(targets, w.access(), 5000, {}, nullptr, {}, {});
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.systemError, c.systemError);
        const auto gdi = simulatedGdiMonitors(w.displays);
        // The two branches below look at the desktop after a success and after a rollback; the
        // other failing cases are judged by their result alone.
        if (c.ok) {
            ASSERT_EQ(gdi.size(), 3u);
            EXPECT_EQ(gdi[1].name, "\\\\.\\DISPLAY2");
            // The owned monitors line up to the right of the console: it ends at 1920, where the
            // first starts, and the second starts at 1920 + 1920 = 3840.
            EXPECT_EQ(gdi[1].left, 1920);
            EXPECT_EQ(gdi[2].left, 3840);
            EXPECT_EQ(gdi[2].width, 1280);
        } else if (std::string_view(c.name) == "59.94 Hz") {
            // Restored: the world's tables are the same bytes as before the change.
            EXPECT_TRUE(r.rollbackSucceeded);
            // Both sides go through simulatedCcd and then the same compaction, so the comparison
            // is about the active topology.
            const SimulatedCcd now = simulatedCcd(w.displays), was = simulatedCcd(before);
            const NativeCcdData a{now.paths, now.modes}, b{was.paths, was.modes};
            EXPECT_TRUE(compactActiveCcd(a) == compactActiveCcd(b));
            EXPECT_EQ(gdi.size(), 1u);
        }
    }
}

// A call kind's error fault answers that call once, with its code.
TEST(SimulatedTopology, ErrorFaultsAnswerTheNextCallOfTheirKind) {
    struct Case {
        const char* kind;
        std::uint32_t code;
        const char* reason;
        // Whether the engine got as far as a real apply: an error in sizes, query or validate
        // comes before it, one in apply does not.
        bool attempted;
    };
    const Case cases[] = {
        {"sizes", 31, "native_topology_query_failed", false},
        {"query", 1167, "native_topology_query_failed", false},
        {"validate", 5, "native_topology_validate_failed", false},
        {"apply", 1359, "native_topology_apply_failed", true},
    };
    const NativeDisplayTarget targets[] = {ownedTarget(0, 1920, 1080)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        MemoryWorld w = consoleWithVirtualDisplay();
        // Each pass starts with a fresh world and one fault, so a fault left over by one kind
        // cannot change the outcome of the next.
        w.displays.faults.errors[c.kind] = c.code;
        const NativeTopologyResult r = applyNativeTopology(targets, w.access(), 5000, {}, nullptr, {}, {});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.reason, c.reason);
        EXPECT_EQ(r.systemError, c.code);
        EXPECT_EQ(r.attempted, c.attempted);
        // Had the fault stayed, the second apply at the end of this pass would fail with the same
        // code.
        EXPECT_TRUE(w.displays.faults.errors.empty()) << "used up";
        EXPECT_EQ(simulatedGdiMonitors(w.displays).size(), 1u) << "nothing changed";
        // Used up: the same change now goes through.
        EXPECT_TRUE(applyNativeTopology(targets, w.access(), 5000, {}, nullptr, {}, {}).ok);
    }
    // The file keeps the fault, and refuses an unknown kind.
    MemoryWorld w = consoleWithVirtualDisplay();
    w.displays.faults.errors["apply"] = 1359;
    EXPECT_EQ(parseSimulatedDisplays(formatSimulatedDisplays(w.displays)).faults.errors, w.displays.faults.errors);
    // This adds a second entry beside the valid "apply", and the unknown kind alone is enough to
    // make formatting throw.
    w.displays.faults.errors["configure"] = 5;
    EXPECT_THROW(formatSimulatedDisplays(w.displays), std::runtime_error);
}

// An owned output that an apply takes off the desktop stays on it, and in the queries, for
// `linger` more queries.
TEST(SimulatedTopology, ARemovedOwnedOutputLingersForItsQueries) {
    const NativeDisplayTarget both[] = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1280, 720)};
    // Counts the active paths that end on the virtual adapter; each comparison adds 0 or 1.
    const auto ownedShown = [](const NativeCcdData& d) {
        std::size_t n = 0;
        for (const DisplayConfigPath& p : d.paths)
            n += pathActive(p) && p.targetInfo.adapterId.LowPart == kSimulatedVirtualAdapterLow;
        return n;
    };
    MemoryWorld w = consoleWithVirtualDisplay();
    ASSERT_TRUE(applyNativeTopology(both, w.access(), 5000, {}, nullptr, {}, {}).ok);
    // Set after the first apply, so that the queries made while setting up cannot count against
    // it.
    w.displays.faults.linger = 2;
    // The same topology without owned target 1.
    const NativeCcdData now = w.access().query();
    // All modes are kept, also those of the removed path, because the remaining paths refer to
    // them by index.
    SimulatedCcd without{{}, now.modes};
    for (const DisplayConfigPath& p : now.paths)
        if (pathActive(p) && !(p.targetInfo.adapterId.LowPart == kSimulatedVirtualAdapterLow && p.targetInfo.id == 1))
            without.paths.push_back(p);
    // The console and owned target 0 remain.
    ASSERT_EQ(without.paths.size(), 2u);
    // Goes to the world directly; applyNativeTopology would make queries of its own and use up the
    // linger before the checks below.
    ASSERT_EQ(simulatedSetDisplayConfig(w.displays, without, kConfigureApply), 0);
    // Looking at the GDI view does not count as a query: both queries of the linger are still to
    // come after it.
    EXPECT_EQ(simulatedGdiMonitors(w.displays).size(), 3u) << "still on the desktop";
    // The order of these calls is the test: with a linger of 2, the first and second snapshot
    // still hold both outputs and the third has one.
    EXPECT_EQ(ownedShown(w.access().query()), 2u);
    EXPECT_EQ(ownedShown(w.access().query()), 2u);
    EXPECT_EQ(ownedShown(w.access().query()), 1u);
    EXPECT_EQ(simulatedGdiMonitors(w.displays).size(), 2u);
    EXPECT_EQ(w.displays.faults, SimulatedDisplayFaults{}) << "used up";
    // Without the fault the same removal shows at once.
    MemoryWorld plain = consoleWithVirtualDisplay();
    ASSERT_TRUE(applyNativeTopology(both, plain.access(), 5000, {}, nullptr, {}, {}).ok);
    // The topology taken from the first world fits this one because both were built and applied in
    // the same way.
    ASSERT_EQ(simulatedSetDisplayConfig(plain.displays, without, kConfigureApply), 0);
    EXPECT_EQ(ownedShown(plain.access().query()), 1u);
}

// The count change from two owned monitors to one plans only once Windows has taken the departed
// monitor off; the world does so when the driver lets its output go, and an output created on
// that target again brings the monitor back where it was (a resize's rollback relies on it).
TEST(SimulatedTopology, ADepartedOwnedOutputLeavesTheDesktopUntilItsTargetIsUsedAgain) {
    const NativeDisplayTarget both[] = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1280, 720)};
    const NativeDisplayTarget one[] = {both[0]};
    MemoryWorld w = consoleWithVirtualDisplay();
    ASSERT_TRUE(applyNativeTopology(both, w.access(), 5000, {}, nullptr, {}, {}).ok);
    // The baseline is taken while both owned monitors are shown; the later count change, and the
    // return to two, are applied against it.
    const NativeTopologyBaseline baseline = validateTopologyBaseline(w.access().query(), both, "1");
    // Captures the baseline and the target list by reference, so both must outlive the applies
    // that use it.
    const auto planner = [&](const NativeCcdData& ccd) { return planNativeCount(baseline, ccd, one); };
    // Target 1's monitor is still on the desktop, so the change to one cannot be planned yet.
    EXPECT_EQ(applyNativeTopology(one, w.access(), 2000, {}, &baseline, {}, planner).reason,
              "native_topology_departure_pending");

    const SimulatedDisplays before = w.displays;
    // Compares the desktops as GDI shows them, in order: names, places, sizes, owners and refresh
    // rates. Pictures, device ids and the primary mark are left out.
    const auto sameDesktop = [](const SimulatedDisplays& a, const SimulatedDisplays& b) {
        const std::vector<SimulatedMonitor> x = simulatedGdiMonitors(a), y = simulatedGdiMonitors(b);
        bool same = x.size() == y.size();
        // The loop runs only while the lists agree, so lists of different lengths are never
        // indexed past the shorter one.
        for (std::size_t i = 0; same && i < x.size(); ++i)
            same = x[i].name == y[i].name && x[i].left == y[i].left && x[i].top == y[i].top &&
                   x[i].width == y[i].width && x[i].height == y[i].height && x[i].hostMonitor == y[i].hostMonitor &&
                   x[i].refreshHz == y[i].refreshHz;
        return same;
    };
    // False means there was nothing to do: an unknown target, an arrival without a departure, or a
    // second departure of the same target.
    EXPECT_FALSE(simulatedOwnedOutputDeparted(w.displays, 2)) << "no such target";
    EXPECT_FALSE(simulatedOwnedOutputArrived(w.displays, 1)) << "nothing departed yet";
    EXPECT_TRUE(simulatedOwnedOutputDeparted(w.displays, 1));
    EXPECT_FALSE(simulatedOwnedOutputDeparted(w.displays, 1)) << "already gone";
    const std::vector<SimulatedMonitor> shown = simulatedGdiMonitors(w.displays);
    // The console and owned monitor 0 are left of the three.
    ASSERT_EQ(shown.size(), 2u);
    for (const SimulatedMonitor& m : shown) {
        SCOPED_TRACE(m.name);
        EXPECT_NE(m.hostMonitor, "1");
        // Looks for the same name at the same place and width in the desktop before the departure,
        // so a remaining monitor that moved up to close a gap would fail.
        bool kept = false;
        for (const SimulatedMonitor& b : simulatedGdiMonitors(before))
            kept = kept || (b.name == m.name && b.left == m.left && b.top == m.top && b.width == m.width);
        EXPECT_TRUE(kept) << "the others keep their places";
    }
    // What the file keeps reads back as it was written.
    const SimulatedDisplays reread = parseSimulatedDisplays(formatSimulatedDisplays(w.displays));
    ASSERT_TRUE(reread.departedCcd.has_value());
    // The record holds the one path that was taken off, which is what an arrival needs to put it
    // back.
    EXPECT_EQ(reread.departedCcd->paths.size(), 1u);
    EXPECT_TRUE(sameDesktop(reread, w.displays));

    // Recreated before anything else changed: the desktop is as it was, and the record is used up.
    MemoryWorld again = w;
    // Works on a copy, so that w stays in the departed state for the last part of the test. The
    // refused arrival must leave target 1's record alone, as the next line uses it.
    EXPECT_FALSE(simulatedOwnedOutputArrived(again.displays, 0)) << "monitor \"0\" never left";
    EXPECT_TRUE(simulatedOwnedOutputArrived(again.displays, 1));
    EXPECT_TRUE(sameDesktop(again.displays, before));
    EXPECT_FALSE(again.displays.departedCcd.has_value());
    EXPECT_FALSE(simulatedOwnedOutputArrived(again.displays, 1));
    // Returning to both targets against the old baseline is the step a rollback takes, and it must
    // succeed on the restored desktop.
    const NativeTopologyResult restored = applyNativeTopology(both, again.access(), 5000, {}, &baseline, {}, {});
    EXPECT_TRUE(restored.ok) << restored.reason;

    // The same planner and baseline that gave the pending answer above now succeed, since target 1
    // has left this world.
    const NativeTopologyResult r = applyNativeTopology(one, w.access(), 5000, {}, &baseline, {}, planner);
    EXPECT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(simulatedGdiMonitors(w.displays).size(), 2u);
}

// An owned output that departs while an apply waits to show leaves that apply too, and comes
// back into both; one whose source went to another path meanwhile stays off.
TEST(SimulatedTopology, ADepartureReachesAPendingApplyAndATakenSourceKeepsTheMonitorOff) {
    const NativeDisplayTarget both[] = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1280, 720)};
    // Collects the active owned target ids in path order, so the expected lists check the order of
    // the paths too: a monitor that comes back must be listed where it was.
    const auto ownedActive = [](const SimulatedCcd& ccd) {
        std::vector<std::uint32_t> ids;
        for (const DisplayConfigPath& p : ccd.paths)
            if ((p.flags & kPathActive) && p.targetInfo.adapterId.LowPart == kSimulatedVirtualAdapterLow)
                ids.push_back(p.targetInfo.id);
        return ids;
    };
    MemoryWorld w = consoleWithVirtualDisplay();
    ASSERT_TRUE(applyNativeTopology(both, w.access(), 5000, {}, nullptr, {}, {}).ok);
    const SimulatedCcd shown = *w.displays.ccd;
    ASSERT_EQ(ownedActive(shown), (std::vector<std::uint32_t>{0, 1}));
    // Set after the setup, so this apply is the one held back: the call answers 0 while the change
    // waits in pendingCcd.
    w.displays.faults.applyDelay = 5;
    ASSERT_EQ(simulatedSetDisplayConfig(w.displays, shown, kConfigureApply), 0);
    ASSERT_TRUE(w.displays.pendingCcd.has_value());

    // With an apply pending there are two topologies, the shown one and the waiting one, and the
    // departure has to reach both; otherwise the late apply would bring the monitor back.
    ASSERT_TRUE(simulatedOwnedOutputDeparted(w.displays, 0));
    EXPECT_EQ(ownedActive(*w.displays.ccd), std::vector<std::uint32_t>{1});
    EXPECT_EQ(ownedActive(*w.displays.pendingCcd), std::vector<std::uint32_t>{1});
    ASSERT_TRUE(simulatedOwnedOutputArrived(w.displays, 0));
    EXPECT_EQ(ownedActive(*w.displays.ccd), (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(ownedActive(*w.displays.pendingCcd), (std::vector<std::uint32_t>{0, 1}));

    // Target 1's source goes to target 0 while target 1 is away.
    ASSERT_TRUE(simulatedOwnedOutputDeparted(w.displays, 1));
    // Edits both topologies in place. Target 0 is the one active owned path while target 1 is
    // away, so it alone gets source 1.
    for (SimulatedCcd* ccd : {&*w.displays.ccd, &*w.displays.pendingCcd})
        for (DisplayConfigPath& p : ccd->paths)
            if ((p.flags & kPathActive) && p.targetInfo.adapterId.LowPart == kSimulatedVirtualAdapterLow)
                p.sourceInfo.id = 1;
    // The return value tells that a departure record was found and used, not that the monitor is
    // shown: the next check finds target 0 alone.
    ASSERT_TRUE(simulatedOwnedOutputArrived(w.displays, 1)) << "the record is used up";
    EXPECT_EQ(ownedActive(*w.displays.ccd), std::vector<std::uint32_t>{0});
    EXPECT_FALSE(w.displays.departedCcd.has_value());
}

// DisplayConfigGetDeviceInfo on the world: the device paths its monitor entries carry, and the
// "deviceInfo" error fault.
TEST(SimulatedTopology, ForeignPathsAreDescribedFromTheWorld) {
    ScopedLinuxRoot machine;
    MemoryWorld w = consoleWithVirtualDisplay();
    SimulatedMonitor& console = w.displays.monitors[0];
    // Must equal the adapter id that consoleWithVirtualDisplay gives the console's path, so that
    // the path leads to this monitor entry.
    console.adapter = DisplayConfigLuid{0x1000, 0};
    console.adapterPath = "\\\\?\\PCI#VEN_1234&DEV_1111#3&1#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}";
    console.monitorPath = "\\\\?\\DISPLAY#QEMU0001#4&2#UID0#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
    console.connector = 1;
    // describeForeignPath takes no world and reads the machine's file, so changes made in memory
    // have to be written before it can see them.
    writeSimulatedDisplays(w.displays);
    const DisplayConfigPath path = simulatedCcd(w.displays).paths[0];
    const NativeForeignBinding b = describeForeignPath(path);
    EXPECT_TRUE(b.complete);
    // Source and target sit on the same adapter, so both ends carry the adapter's path.
    EXPECT_EQ(b.sourcePath, console.adapterPath);
    EXPECT_EQ(b.targetPath, console.adapterPath);
    EXPECT_EQ(b.monitorPath, console.monitorPath);
    EXPECT_EQ(b.connector, 1u);
    EXPECT_TRUE(b == describeForeignPath(path));

    w.displays.faults.errors["deviceInfo"] = 31;
    writeSimulatedDisplays(w.displays);
    // A failed request shows as an incomplete binding, not as an exception.
    EXPECT_FALSE(describeForeignPath(path).complete);
    // The file is read again because the fault is used up there; the copy in w.displays still has
    // it.
    EXPECT_TRUE(readSimulatedDisplays().faults.errors.empty()) << "used up by one request";
    EXPECT_TRUE(describeForeignPath(path).complete);
}

// Seeded topologies: 1 to 4 foreign monitors in a row (some reported in the packed shape),
// 1 or 2 owned targets; each plan must pass validation, apply and verification in the world.
TEST(SimulatedTopology, GeneratedTopologiesPlanApplyAndVerify) {
    // The trace names the seed of a failing topology, so it can be run again alone. The standard
    // leaves the distribution's algorithm open, so another library may build a different topology
    // from the same seed.
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        // Every choice draws from the one generator, so an added or moved pick changes all later
        // choices of that seed.
        auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        MemoryWorld w;
        const int foreign = pick(1, 4);
        std::vector<std::int32_t> widths(static_cast<std::size_t>(foreign));
        // Doubling keeps the widths even, from 800 to 2560.
        for (auto& width : widths) width = 2 * pick(400, 1280);
        // One of them holds the desktop origin.
        const int origin = pick(0, foreign - 1);
        // The row starts left of 0 by the widths before the chosen monitor. With widths 800, 1000
        // and 1200 and origin 2, x starts at -1800 and the monitors stand at -1800, -1000 and 0.
        std::int32_t x = 0;
        for (int i = 0; i < origin; ++i) x -= widths[static_cast<std::size_t>(i)];
        SimulatedCcd ccd;
        for (int i = 0; i < foreign; ++i) {
            const std::int32_t width = widths[static_cast<std::size_t>(i)], height = 2 * pick(300, 720);
            SimulatedMonitor m = monitor("\\\\.\\DISPLAY" + std::to_string(i + 1), x, width, height);
            // Each foreign monitor has an adapter of its own, and the high half is sometimes -1,
            // so that code which compares or copies just the low half is put to the test.
            m.adapter = DisplayConfigLuid{static_cast<std::uint32_t>(0x1000 + i), pick(0, 1) ? 0 : -1};
            m.target = 0;
            w.displays.monitors.push_back(m);
            // The monitor is turned into a path and its two modes by itself, so the indices have
            // to be moved to where its modes land in the shared list.
            SimulatedDisplays alone;
            alone.monitors = {m};
            SimulatedCcd one = simulatedCcd(alone);
            DisplayConfigPath p = one.paths[0];
            // For the third monitor base is 4, giving indices 4 and 5. Packed, the index goes in
            // the high 16 bits over a low half of 0xFFFF: 0x0004FFFF and 0x0005FFFF.
            const auto base = static_cast<std::uint32_t>(ccd.modes.size());
            const bool packed = pick(0, 1) == 1;
            p.sourceInfo.modeInfoIdx = packed ? (base << 16 | 0xFFFF) : base;
            p.targetInfo.modeInfoIdx = packed ? ((base + 1) << 16 | 0xFFFF) : base + 1;
            ccd.modes.insert(ccd.modes.end(), one.modes.begin(), one.modes.end());
            ccd.paths.push_back(p);
            x += width;
        }
        const int owned = pick(1, 2);
        std::vector<NativeDisplayTarget> targets;
        for (int n = 0; n < owned; ++n) {
            SimulatedMonitor v = monitor("\\\\.\\DISPLAY" + std::to_string(10 + n), 0, 1920, 1080);
            v.hostMonitor = std::to_string(n);
            w.displays.monitors.push_back(v);
            // Both sources are offered for each owned target, without flags or modes, so the plan
            // has to choose which source shows which target.
            for (std::uint32_t s = 0; s < 2; ++s) {
                DisplayConfigPath p;
                p.sourceInfo.adapterId = p.targetInfo.adapterId = {kSimulatedVirtualAdapterLow, 0};
                p.sourceInfo.id = s;
                p.targetInfo.id = static_cast<std::uint32_t>(n);
                p.sourceInfo.modeInfoIdx = p.targetInfo.modeInfoIdx = kNoIndex;
                p.targetInfo.targetAvailable = 1;
                ccd.paths.push_back(p);
            }
            // Even sizes from 320 x 180 to 2560 x 1440.
            targets.push_back(ownedTarget(static_cast<std::uint32_t>(n), 2 * pick(160, 1280),
                                          2 * pick(90, 720)));
        }
        w.displays.ccd = ccd;
        const NativeTopologyResult r = applyNativeTopology(targets, w.access(), 5000, {}, nullptr, {}, {});
        ASSERT_TRUE(r.ok) << r.reason << " " << r.systemError;
        EXPECT_TRUE(r.attempted);
        const NativeCcdData now = w.access().query();
        // Planned again from the desktop that now has the change: such a plan must already hold
        // there, so the same snapshot serves as the state before and after.
        const NativeTopologyPlan plan = buildNativeTopologyPlan(now, targets, {});
        EXPECT_TRUE(verifyPlannedTopology(plan, now, now));
        // No foreign monitor was lost and every owned one is shown.
        EXPECT_EQ(simulatedGdiMonitors(w.displays).size(), static_cast<std::size_t>(foreign + owned));
    }
}

}  // namespace
}  // namespace host
