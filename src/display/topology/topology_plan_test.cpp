#include "display/topology/topology_plan.h"

#include <gtest/gtest.h>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"
#include "display/topology/topology_baseline.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

std::string planFailure(const std::function<void()>& plan) {
    try {
        plan();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

TEST(BuildNativeTopologyPlan, PlacesOwnedOutputsBesideForeignMonitors) {
    const NativeDisplayTarget t = ownedTarget(0, 1280, 720);
    struct Case {
        const char* name;
        NativeCcdData candidate;
        std::vector<NativeOutputPlacement> placements;
        NativeOutputPlacement placed;
    };
    const Case cases[] = {
        {"beside one foreign monitor", CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).virtualCandidates(1).data, {},
         {"0", 1920, 0, false}},
        {"first of two equal right edges",
         CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).foreign(1, 1920, 100, 1920, 1080).foreign(2, 1920, -1080, 1920, 1080)
             .virtualCandidates(1).data,
         {}, {"0", 3840, 100, false}},
        {"alone", CcdBuilder{}.virtualCandidates(1).data, {}, {"0", 0, 0, true}},
        {"already active keeps its place",
         CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).active(kVirtualAdapter, 0, 0, 1920, 0, 1920, 1080).data, {},
         {"0", 1920, 0, false}},
        {"one pixel overlap falls back", CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).virtualCandidates(1).data,
         {{"0", 1919, 0, false}}, {"0", 1920, 0, false}},
        {"touching stays", CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).virtualCandidates(1).data,
         {{"0", 0, 1080, false}}, {"0", 0, 1080, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NativeTopologyPlan plan = buildNativeTopologyPlan(c.candidate, std::span(&t, 1), c.placements);
        ASSERT_EQ(plan.layout.size(), 1u);
        EXPECT_EQ(plan.layout[0], c.placed);
        const DisplayConfigPath* owned = nullptr;
        for (const auto& p : plan.paths)
            if (pathEndsAtTarget(p, std::span(&t, 1))) owned = &p;
        ASSERT_NE(owned, nullptr);
        const DisplayConfigSourceMode& m = plan.modes[owned->sourceInfo.modeInfoIdx].sourceMode;
        EXPECT_EQ(m.position.x, c.placed.x);
        EXPECT_EQ(m.width, 1280u);
        EXPECT_EQ(owned->targetInfo.modeInfoIdx, kNoIndex);
        EXPECT_EQ(owned->targetInfo.refreshRate.Numerator, 60u);
        EXPECT_EQ(owned->targetInfo.scanLineOrdering, 1);
    }
}

TEST(BuildNativeTopologyPlan, RefusesWhatCannotBeShown) {
    const NativeDisplayTarget one = ownedTarget(0, 1280, 720);
    const NativeDisplayTarget two[] = {ownedTarget(0, 1280, 720), ownedTarget(1, 1280, 720)};
    CcdBuilder many;
    for (std::uint32_t i = 0; i < 64; ++i) many.foreign(i, static_cast<std::int32_t>(i) * 1920, 0, 1920, 1080);
    many.virtualCandidates(1);
    CcdBuilder shared = CcdBuilder{}.foreign(0, 0, 0, 1920, 1080);
    shared.inactive(kVirtualAdapter, 0, 0).inactive(kVirtualAdapter, 0, 1);
    struct Case {
        const char* name;
        NativeCcdData candidate;
        std::span<const NativeDisplayTarget> targets;
        std::vector<NativeOutputPlacement> placements;
        const char* reason;
    };
    const Case cases[] = {
        {"65 paths", many.data, std::span(&one, 1), {}, "native_topology_plan_invalid"},
        {"one source for two targets", shared.data, two, {}, "native_topology_plan_invalid"},
        {"explicit primary with the origin taken", CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).virtualCandidates(1).data,
         std::span(&one, 1), {{"0", 0, 0, true}}, "native_topology_plan_invalid"},
        {"nothing at the origin", CcdBuilder{}.foreign(0, 100, 0, 1920, 1080).virtualCandidates(1).data,
         std::span(&one, 1), {{"0", 3000, 0, false}}, "native_topology_plan_invalid"},
        {"no target", CcdBuilder{}.virtualCandidates(1).data, {}, {}, "native_topology_plan_invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(planFailure([&] { buildNativeTopologyPlan(c.candidate, c.targets, c.placements); }), c.reason);
    }
    const NativeDisplayTarget odd = ownedTarget(0, 321, 180);
    EXPECT_EQ(planFailure([&] { buildNativeTopologyPlan(CcdBuilder{}.virtualCandidates(1).data, std::span(&odd, 1), {}); }),
              "native_topology_plan_invalid");
}

TEST(DesktopConnected, EdgesConnectCornersDoNot) {
    struct Case {
        const char* name;
        NativeCcdData ccd;
        bool connected;
    };
    const Case cases[] = {
        {"edge", CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).foreign(1, 1920, 0, 1280, 720).data, true},
        {"corner", CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).foreign(1, 1920, 1080, 1280, 720).data, false},
        {"empty", NativeCcdData{}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktopConnected(c.ccd.paths, c.ccd.modes), c.connected);
    }
}

// Two owned outputs in the baseline: "0" at (1920,0) and "1" at (3200,0), beside a foreign
// monitor at the origin.
NativeTopologyBaseline twoOwnedBaseline(std::int32_t secondX) {
    const NativeDisplayTarget targets[] = {ownedTarget(0, 1280, 720), ownedTarget(1, 1280, 720)};
    const NativeCcdData ccd = CcdBuilder{}
                                  .foreign(0, 0, 0, 1920, 1080)
                                  .active(kVirtualAdapter, 0, 0, 1920, 0, 1280, 720)
                                  .active(kVirtualAdapter, 1, 1, secondX, 0, 1280, 720)
                                  .data;
    return validateTopologyBaseline(ccd, targets, "1");
}

TEST(PlanNativeTopology, DepartureAndReplannedBaseline) {
    const NativeTopologyBaseline baseline = twoOwnedBaseline(3200);
    const NativeDisplayTarget both[] = {ownedTarget(0, 1280, 720), ownedTarget(1, 1280, 720)};
    const NativeTopologyPlan same = planNativeTopology(baseline, baseline.ccd, both, {});
    EXPECT_EQ(same.layout, baseline.layout);
    ASSERT_EQ(same.paths.size(), 3u);
    EXPECT_EQ(same.paths[2].targetInfo.id, 1u);

    const NativeDisplayTarget first = ownedTarget(0, 1280, 720);
    EXPECT_EQ(planFailure([&] { planNativeTopology(baseline, baseline.ccd, std::span(&first, 1), {}); }),
              "native_topology_departure_pending");
    NativeCcdData gone = baseline.ccd;
    gone.paths[2].flags &= ~kPathActive;
    EXPECT_EQ(planNativeTopology(baseline, gone, std::span(&first, 1), {}).layout[0],
              (NativeOutputPlacement{"0", 1920, 0, false}));
}

TEST(PlanNativeCount, MovesTheRemainingOutputBesideTheForeignMonitor) {
    // The remaining output sat at (3840,0), apart from the foreign monitor once "1" leaves.
    const NativeDisplayTarget targets[] = {ownedTarget(0, 1280, 720), ownedTarget(1, 1280, 720)};
    const NativeCcdData ccd = CcdBuilder{}
                                  .foreign(0, 0, 0, 1920, 1080)
                                  .active(kVirtualAdapter, 0, 0, 3840, 0, 1280, 720)
                                  .active(kVirtualAdapter, 1, 1, 1920, 0, 1920, 1080)
                                  .data;
    NativeDisplayTarget bigger[] = {targets[0], ownedTarget(1, 1920, 1080)};
    const NativeTopologyBaseline baseline = validateTopologyBaseline(ccd, bigger, "1");
    NativeCcdData current = ccd;
    current.paths[2].flags &= ~kPathActive;
    const NativeDisplayTarget remaining = targets[0];
    const NativeTopologyPlan plan = planNativeCount(baseline, current, std::span(&remaining, 1));
    EXPECT_EQ(plan.layout[0], (NativeOutputPlacement{"0", 1920, 0, false}));

    const NativeTopologyBaseline single = validateTopologyBaseline(
        CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).active(kVirtualAdapter, 0, 0, 3840, 0, 1280, 720).data,
        std::span(&remaining, 1), "0");
    EXPECT_EQ(planFailure([&] { planNativeCount(single, single.ccd, std::span(&remaining, 1)); }),
              "native_count_topology_disconnected");
}

TEST(ValidateTopologyBaseline, RefusesWhatIsNotOneOwnedPathPerTarget) {
    const NativeDisplayTarget one = ownedTarget(0, 1920, 1080);
    const NativeDisplayTarget tall = ownedTarget(0, 1920, 1200);
    const NativeDisplayTarget two[] = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1920, 1080)};
    CcdBuilder sharedSource = CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080);
    sharedSource.active(kVirtualAdapter, 0, 1, 0, 0, 1920, 1080);
    struct Case {
        const char* name;
        NativeCcdData ccd;
        std::span<const NativeDisplayTarget> targets;
        std::string replaced;
        bool ok;
    };
    const Case cases[] = {
        {"one at the origin", CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).data, std::span(&one, 1), "0",
         true},
        {"cloned", CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kVirtualAdapter, 1, 0, 1920, 0, 1920, 1080).data,
         std::span(&one, 1), "0", false},
        {"not active", CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).data, std::span(&one, 1), "0", false},
        {"other size", CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).data, std::span(&tall, 1), "0", false},
        {"shared source", sharedSource.data, two, "0", false},
        {"replaced names no target", CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).data, std::span(&one, 1),
         "1", false},
        {"replaced not an id", CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).data, std::span(&one, 1), "01",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ok) {
            const NativeTopologyBaseline b = validateTopologyBaseline(c.ccd, c.targets, c.replaced);
            EXPECT_EQ(b.layout, (std::vector<NativeOutputPlacement>{{"0", 0, 0, true}}));
            EXPECT_NO_THROW(validateStoredTopology(b));
            NativeTopologyBaseline moved = b;
            moved.layout[0] = {"0", 1920, 0, false};
            EXPECT_THROW(validateStoredTopology(moved), std::runtime_error);
        } else {
            EXPECT_THROW(validateTopologyBaseline(c.ccd, c.targets, c.replaced), std::runtime_error);
        }
    }
}

}  // namespace
}  // namespace host
