// The QEMU console's topology plans over small hand-built topologies.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "accounts/qemu/qemu_console_plans.h"
#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;

// The adapter differs from those of the foreign displays, which show up below as 0x1001 and
// 0x1002, so a match on the adapter is a real one.
constexpr DisplayConfigLuid kConsole{0x3000, 0};
// A nonzero target, so that a comparison which ignored the target id would not pass by matching
// the foreign displays' target 0.
constexpr std::uint32_t kConsoleTarget = 7;

// Returns a fresh value on each call, so a test can change one copy and compare it with an
// unchanged one.
VerifiedConsoleOutput binding() {
    VerifiedConsoleOutput b;
    b.machineUuid = "4C4C4544-0042-3510-8052-B2C04F564E31";
    b.model = "std";
    b.adapter.adapterLuid = kConsole;
    b.adapter.interfacePath = u"\\\\?\\PCI#VEN_1234&DEV_1111#3&1#{5b45201d-f2f2-4f3b-85bb-30ff1f953599}";
    b.adapter.instanceId = u"PCI\\VEN_1234&DEV_1111\\3&1";
    b.adapter.enumerator = u"PCI";
    b.adapter.hardwareIds = {u"PCI\\VEN_1234&DEV_1111&SUBSYS_11001AF4", u"PCI\\VEN_1234&DEV_1111"};
    b.target = kConsoleTarget;
    return b;
}

// The output on the virtual adapter that the tests treat as the host's own; paths built with that
// adapter and target 0 match it.
const std::vector<NativeDisplayTarget> kOwned = {testing::ownedTarget(0, 1920, 1080)};

// Turns a refusal into its reason code and a normal return into an empty string, so one table can
// hold both outcomes. An exception of another type is not caught and fails the test.
std::string reasonOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// Follows the path's index into the mode table, so it also proves that a plan's renumbered index
// points to a source mode of that path.
DisplayConfigSourceMode sourceOf(const NativeCcdData& data, std::size_t path) {
    return ccdSourceMode(data, data.paths.at(path));
}

TEST(QemuConsolePlans, ReadyWhenTheConsoleShowsTheOriginUncovered) {
    struct Case {
        const char* name;
        CcdBuilder topology;
        bool ready;
    };
    // The neighbours probe both edges of a console spanning x from 0 to 1024. The left one ends at
    // -1920 + 1920 = 0 and the right one starts at 1024, so both only touch it; the one at 1000
    // shares 24 columns. The owned output at 5000 is far away and still prevents readiness.
    const Case cases[] = {
        {"console alone", CcdBuilder().active(kConsole, 0, kConsoleTarget, 0, 0, 1024, 768), true},
        {"a display left of it", CcdBuilder().active(kConsole, 0, kConsoleTarget, 0, 0, 1024, 768).foreign(1, -1920, 0, 1920, 1080),
         true},
        {"a display over it", CcdBuilder().active(kConsole, 0, kConsoleTarget, 0, 0, 1024, 768).foreign(1, 1000, 0, 1920, 1080),
         false},
        {"a display right of it", CcdBuilder().active(kConsole, 0, kConsoleTarget, 0, 0, 1024, 768).foreign(1, 1024, 0, 1920, 1080),
         true},
        {"an owned output still active",
         CcdBuilder().active(kConsole, 0, kConsoleTarget, 0, 0, 1024, 768).active(kVirtualAdapter, 0, 0, 5000, 0, 1920, 1080),
         false},
        {"console away from the origin", CcdBuilder().active(kConsole, 0, kConsoleTarget, 10, 0, 1024, 768), false},
        {"console inactive", CcdBuilder().inactive(kConsole, 0, kConsoleTarget).foreign(1, 0, 0, 1920, 1080), false},
        {"no paths", CcdBuilder(), false},
        {"two console paths",
         CcdBuilder().active(kConsole, 0, kConsoleTarget, 0, 0, 1024, 768).active(kConsole, 1, kConsoleTarget, 0, 0, 1024, 768),
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qemuConsoleReady(c.topology.data, binding(), kOwned), c.ready);
    }
}

// Broken input must throw instead of reading as "not ready", so each case also checks which of the
// two reason codes comes out.
TEST(QemuConsolePlans, ReadyCheckRefusesBadModesAndBounds) {
    struct Case {
        const char* name;
        std::function<void(NativeCcdData&)> change;
        const char* reason;
    };
    // The table holds four modes: 0 and 1 are the console's source and target, 2 and 3 the
    // display's. Index 9 is therefore out of range, 0 belongs to another source and 1 is of the
    // wrong kind. A display at 0x7FFFFF00 has 255 columns left, too few for its 1920.
    const Case cases[] = {
        {"empty console", [](NativeCcdData& d) { d.modes[0].sourceMode.width = 0; }, "display_v2_layout_bounds"},
        {"negative console height", [](NativeCcdData& d) { d.modes[0].sourceMode.height = 0x80000000u; },
         "display_v2_layout_bounds"},
        {"empty display", [](NativeCcdData& d) { d.modes[2].sourceMode.height = 0; }, "display_v2_layout_bounds"},
        {"display past the desktop's edge", [](NativeCcdData& d) { d.modes[2].sourceMode.position.x = 0x7FFFFF00; },
         "display_v2_layout_bounds"},
        {"display's source mode out of the table", [](NativeCcdData& d) { d.paths[1].sourceInfo.modeInfoIdx = 9; },
         "native_topology_mode_invalid"},
        {"display's source mode of another source", [](NativeCcdData& d) { d.paths[1].sourceInfo.modeInfoIdx = 0; },
         "native_topology_mode_invalid"},
        {"console's source mode a target mode", [](NativeCcdData& d) { d.paths[0].sourceInfo.modeInfoIdx = 1; },
         "native_topology_mode_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The display starts at 2000, clear of the 1024 wide console, so without the change
        // nothing here would be refused.
        NativeCcdData topology = CcdBuilder().active(kConsole, 0, kConsoleTarget, 0, 0, 1024, 768).foreign(1, 2000, 0, 1920, 1080).data;
        c.change(topology);
        EXPECT_EQ(reasonOf([&] { qemuConsoleReady(topology, binding(), kOwned); }), c.reason);
    }
}

// Covers the choice of source as well as the shape of the plan: console first, kept displays after
// it, no owned output and no modes.
TEST(QemuConsolePlans, ActivationTakesTheLowestFreeConsoleSourceFirst) {
    struct Case {
        const char* name;
        CcdBuilder topology;
        std::uint32_t source;  // of the console path, or the reason below
        const char* reason;
    };
    // In the second case source 1 already feeds target 9 on the console's adapter, so the console
    // has to take source 3 although 1 is lower.
    const Case cases[] = {
        {"lowest source id",
         CcdBuilder().foreign(1, 0, 0, 1920, 1080).inactive(kConsole, 3, kConsoleTarget).inactive(kConsole, 1, kConsoleTarget),
         1, ""},
        {"a source another display uses is skipped",
         CcdBuilder().active(kConsole, 1, 9, 0, 0, 1280, 1024).inactive(kConsole, 1, kConsoleTarget).inactive(kConsole, 3, kConsoleTarget),
         3, ""},
        {"the console already active", CcdBuilder().active(kConsole, 0, kConsoleTarget, 0, 0, 1024, 768), 0,
         "qemu_console_identity_changed"},
        {"only a source of another adapter",
         CcdBuilder().foreign(1, 0, 0, 1920, 1080).inactive(DisplayConfigLuid{0x1001, 0}, 2, kConsoleTarget), 0,
         "qemu_console_unavailable"},
        {"no console path", CcdBuilder().foreign(1, 0, 0, 1920, 1080), 0, "qemu_console_unavailable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the owned output's path is appended, without its modes. That is enough because the
        // activation plan does not read the mode table.
        NativeCcdData topology = c.topology.data;
        // The owned output is left out of the plan.
        topology.paths.push_back(CcdBuilder().active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).data.paths[0]);
        NativeCcdData plan;
        EXPECT_EQ(reasonOf([&] { plan = planQemuConsoleActivation(topology, binding(), kOwned); }), c.reason);
        // A refused case leaves the plan empty, so there is nothing further to look at.
        if (*c.reason != '\0') continue;
        ASSERT_FALSE(plan.paths.empty());
        EXPECT_TRUE(sameLuid(plan.paths[0].sourceInfo.adapterId, kConsole));
        EXPECT_EQ(plan.paths[0].targetInfo.id, kConsoleTarget);
        EXPECT_EQ(plan.paths[0].sourceInfo.id, c.source);
        EXPECT_TRUE(pathActive(plan.paths[0]));
        EXPECT_TRUE(plan.modes.empty());
        // Counts the paths the plan must carry besides the console, using the topology itself, so
        // each case needs no count of its own.
        std::size_t kept = 0;
        for (const DisplayConfigPath& p : topology.paths) kept += pathActive(p) && !pathEndsAtTarget(p, kOwned);
        ASSERT_EQ(plan.paths.size(), kept + 1);
        for (const DisplayConfigPath& p : plan.paths) {
            EXPECT_FALSE(pathEndsAtTarget(p, kOwned));
            EXPECT_EQ(p.sourceInfo.modeInfoIdx, kNoIndex);
            EXPECT_EQ(p.targetInfo.modeInfoIdx, kNoIndex);
        }
    }
}

// Walks one layout with the features that interact: a console off the origin in the base, a
// display at a negative position, an owned output to drop and a clone to keep on its source.
TEST(QemuConsolePlans, LayoutPutsTheConsoleAtTheOriginAndTheOthersToItsRight) {
    // The console stands at 300, 200 here, so finding it at 0, 0 in the plan shows that the
    // position was replaced and not copied.
    const NativeCcdData base = CcdBuilder().active(kConsole, 0, kConsoleTarget, 300, 200, 1024, 768).data;
    NativeCcdData current = CcdBuilder()
                                .inactive(kConsole, 0, kConsoleTarget)
                                .foreign(1, -1920, 0, 1920, 1080)
                                .active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080)
                                .foreign(2, 4000, 300, 1280, 1024)
                                .data;
    // A clone of the first display: the same source on a second target with its own target mode.
    DisplayConfigPath clone = current.paths[1];
    // Another target id on the same adapter makes this a second path of the same source.
    clone.targetInfo.id = 5;
    DisplayConfigMode cloneTarget = current.modes[targetModeIndex(clone)];
    cloneTarget.id = 5;
    // The index is taken before the mode is appended, so it equals the position the new entry
    // gets.
    clone.targetInfo.modeInfoIdx = static_cast<std::uint32_t>(current.modes.size());
    current.modes.push_back(cloneTarget);
    current.paths.push_back(clone);

    const NativeCcdData plan = planQemuConsoleLayout(current, base, binding(), kOwned);
    ASSERT_EQ(plan.paths.size(), 4u);
    struct Expected {
        std::uint32_t adapterLow, target;
        std::int32_t x;
        std::uint32_t width;
    };
    // The plan keeps the order of the current topology after the console. The first display starts
    // at 1024, the second at 1024 + 1920 = 2944, and the clone, though listed last, goes back to
    // 1024 because its source is already placed.
    const Expected expected[] = {{0x3000, kConsoleTarget, 0, 1024}, {0x1001, 0, 1024, 1920}, {0x1002, 0, 2944, 1280},
                                 {0x1001, 5, 1024, 1920}};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(plan.paths[i].targetInfo.adapterId.LowPart, expected[i].adapterLow);
        EXPECT_EQ(plan.paths[i].targetInfo.id, expected[i].target);
        EXPECT_EQ(sourceOf(plan, i).position.x, expected[i].x);
        EXPECT_EQ(sourceOf(plan, i).position.y, 0);
        EXPECT_EQ(sourceOf(plan, i).width, expected[i].width);
        // The lookup throws when an index and its mode do not belong together, so this checks that
        // target indexes were renumbered too.
        EXPECT_NO_THROW(ccdTargetMode(plan, plan.paths[i]));
    }
    // Each mode once: the clone shares its source's mode.
    EXPECT_EQ(sourceModeIndex(plan.paths[1]), sourceModeIndex(plan.paths[3]));
    // Source and target for the console and for two displays make six, and the clone adds only its
    // own target mode.
    EXPECT_EQ(plan.modes.size(), 7u);
}

// Each case breaks one precondition of the layout; the order of checks in the planner decides
// which reason is seen.
TEST(QemuConsolePlans, LayoutRefusals) {
    const CcdBuilder console = CcdBuilder().active(kConsole, 0, kConsoleTarget, 0, 0, 1024, 768);
    struct Case {
        const char* name;
        NativeCcdData base;
        NativeCcdData current;
        const char* reason;
    };
    // In the last case the first display fits: from x = 1024 there are 0x7FFFFBFF columns left and
    // it needs 0x7FFFFA00. The next one would start at 0x7FFFFE00, where only 511 columns remain
    // for its 1920.
    const Case cases[] = {
        {"two console paths in base",
         CcdBuilder(console).active(kConsole, 1, kConsoleTarget, 0, 0, 1024, 768).data,
         CcdBuilder().inactive(kConsole, 0, kConsoleTarget).data, "qemu_console_identity_changed"},
        {"no console path in base", CcdBuilder().foreign(1, 0, 0, 1920, 1080).data,
         CcdBuilder().inactive(kConsole, 0, kConsoleTarget).data, "qemu_console_state_invalid"},
        {"console on another source adapter",
         [] {
             NativeCcdData d = CcdBuilder().active(kConsole, 0, kConsoleTarget, 0, 0, 1024, 768).data;
             // The path and its source mode change together, so the topology stays consistent and
             // the adapter mismatch is the one thing wrong.
             d.paths[0].sourceInfo.adapterId = DisplayConfigLuid{0x1001, 0};
             d.modes[0].adapterId = DisplayConfigLuid{0x1001, 0};
             return d;
         }(),
         CcdBuilder().inactive(kConsole, 0, kConsoleTarget).data, "qemu_console_identity_changed"},
        {"the console's source gone from current", console.data, CcdBuilder().inactive(kConsole, 2, kConsoleTarget).data,
         "qemu_console_identity_changed"},
        {"a display's source mode missing", console.data,
         [] {
             NativeCcdData d = CcdBuilder().inactive(kConsole, 0, kConsoleTarget).foreign(1, 0, 0, 1920, 1080).data;
             // The inactive console path brings no modes, so index 1 is the display's own target
             // mode, which cannot serve as a source mode.
             d.paths[1].sourceInfo.modeInfoIdx = 1;
             return d;
         }(),
         "native_topology_mode_invalid"},
        {"the displays pass the desktop's edge", console.data,
         CcdBuilder().inactive(kConsole, 0, kConsoleTarget).foreign(1, 0, 0, 0x7FFFFA00u, 1080).foreign(2, 0, 0, 1920, 1080).data,
         "qemu_console_state_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reasonOf([&] { planQemuConsoleLayout(c.current, c.base, binding(), kOwned); }), c.reason);
    }
}

// Starts from one layout and changes a single property per case, to separate what must come back
// exactly from what may differ.
TEST(QemuConsolePlans, RollBackCheck) {
    // Each active path adds a source and then a target mode, so the source modes are at 0 for the
    // console, 2 for the owned output and 4 for the foreign display.
    const NativeCcdData start = CcdBuilder()
                                    .active(kConsole, 0, kConsoleTarget, 0, 0, 1024, 768)
                                    .active(kVirtualAdapter, 0, 0, 1024, 0, 1920, 1080)
                                    .foreign(1, 2944, 0, 1280, 1024)
                                    .data;
    struct Case {
        const char* name;
        std::function<void(NativeCcdData&)> change;
        bool same;
    };
    // Swapping paths leaves the mode indexes intact, so the layout is still the same. Moving the
    // foreign display is accepted, while a change of its size, rate or pixel format is not.
    const Case cases[] = {
        {"unchanged", [](NativeCcdData&) {}, true},
        {"paths in another order", [](NativeCcdData& d) { std::swap(d.paths[0], d.paths[2]); }, true},
        {"a foreign display elsewhere", [](NativeCcdData& d) { d.modes[4].sourceMode.position.x = 5000; }, true},
        {"the console elsewhere", [](NativeCcdData& d) { d.modes[0].sourceMode.position.x = 1; }, false},
        {"the owned output elsewhere", [](NativeCcdData& d) { d.modes[2].sourceMode.position.y = 1; }, false},
        {"another size", [](NativeCcdData& d) { d.modes[4].sourceMode.width = 1920; }, false},
        {"another refresh rate", [](NativeCcdData& d) { d.paths[2].targetInfo.refreshRate = {50, 1}; }, false},
        {"another pixel format", [](NativeCcdData& d) { d.modes[4].sourceMode.pixelFormat = 3; }, false},
        {"a display switched off", [](NativeCcdData& d) { d.paths[2].flags = 0; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case works on its own copy, so changes do not add up.
        NativeCcdData current = start;
        c.change(current);
        EXPECT_EQ(sameConsoleLayout(start, current, binding(), kOwned), c.same);
    }
}

TEST(QemuConsolePlans, BindingsCompareEveryIdentityFieldButTheOutputState) {
    struct Case {
        const char* name;
        std::function<void(VerifiedConsoleOutput&)> change;
        bool identical;
    };
    // The changes are as small as possible: one last character, letter case, one half of the LUID
    // or the order of a list. Only the output state may differ without making it another console.
    const Case cases[] = {
        {"output switched on", [](VerifiedConsoleOutput& b) { b.outputActive = true; }, true},
        {"machine", [](VerifiedConsoleOutput& b) { b.machineUuid.back() = '0'; }, false},
        {"model", [](VerifiedConsoleOutput& b) { b.model = "STD"; }, false},
        {"target", [](VerifiedConsoleOutput& b) { b.target = 8; }, false},
        {"adapter LUID", [](VerifiedConsoleOutput& b) { b.adapter.adapterLuid.HighPart = 1; }, false},
        {"interface path", [](VerifiedConsoleOutput& b) { b.adapter.interfacePath += u"x"; }, false},
        {"instance id", [](VerifiedConsoleOutput& b) { b.adapter.instanceId += u"x"; }, false},
        {"enumerator", [](VerifiedConsoleOutput& b) { b.adapter.enumerator = u"pci"; }, false},
        {"hardware ids in another order",
         [](VerifiedConsoleOutput& b) { std::swap(b.adapter.hardwareIds[0], b.adapter.hardwareIds[1]); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VerifiedConsoleOutput other = binding();
        c.change(other);
        EXPECT_EQ(identicalStreamConsoleIdentity(binding(), other), c.identical);
    }
}

}  // namespace
}  // namespace host
