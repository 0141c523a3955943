/*
 * Checks the topology planning by building small display snapshots in memory and comparing the
 * resulting paths and positions with expected ones. Most tests pass a baseline and a current
 * snapshot to a planner, reduce the plan to Placed values and compare the whole list. Failures are
 * compared by reason code, which lets good and bad inputs share one table. Foreign displays sit on
 * adapters such as 0x1001, the owned ones on kVirtualAdapter.
 */
#include "display/v2/v2_topology.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

// Turns a thrown exception into its text, so a table row can hold the expected reason code. Only
// exceptions derived from std::exception are caught.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// One path of a plan in plain values: the target's adapter and id, the source id and the source
// mode's rectangle. The expected lists fill it by position, so reordering the fields would change
// their meaning.
struct Placed {
    std::uint32_t adapterLow, target, sourceId;
    std::int32_t x, y;
    std::uint32_t width, height;
    friend bool operator==(const Placed&, const Placed&) = default;
};

// Keeps the order of the paths, so comparing the lists also checks that owned monitors come before
// foreign ones.
std::vector<Placed> placement(const NativeCcdData& ccd) {
    std::vector<Placed> out;
    for (const auto& p : ccd.paths) {
        const auto& m = ccdSourceMode(ccd, p);
        out.push_back({p.targetInfo.adapterId.LowPart, p.targetInfo.id, p.sourceInfo.id, m.position.x, m.position.y,
                       m.width, m.height});
    }
    return out;
}

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the same namespace
// as Placed.
void PrintTo(const Placed& p, std::ostream* os) {
    *os << "{adapter " << p.adapterLow << " target " << p.target << " source " << p.sourceId << " at " << p.x << ","
        << p.y << " " << p.width << "x" << p.height << "}";
}

TEST(DisplayV2Plans, OwnedMonitorsTakeTheOriginAndForeignOnesFollowWithTheirModes) {
    // Listed with output 1 first, to show that the plan orders the targets by id itself.
    const NativeDisplayTarget targets[] = {ownedTarget(1, 1280, 720), ownedTarget(0, 1920, 1080)};
    const NativeCcdData baseline = CcdBuilder{}.foreign(1, -1920, 0, 1920, 1080).data;
    const NativeCcdData current = CcdBuilder{}.foreign(1, -1920, 0, 1920, 1080).virtualCandidates().data;
    const NativeCcdData plan = planOwnedCountTopology(current, baseline, targets, targets);
    // The owned monitors cover 0 to 1920 and 1920 to 3200. The foreign one was recorded at x =
    // -1920 and now starts at 3200, with its size unchanged.
    const std::vector<Placed> want = {{kVirtualAdapter.LowPart, 0, 0, 0, 0, 1920, 1080},
                                      {kVirtualAdapter.LowPart, 1, 1, 1920, 0, 1280, 720},
                                      {0x1001, 0, 0, 3200, 0, 1920, 1080}};
    EXPECT_EQ(placement(plan), want);
    // The foreign monitor keeps its target mode; owned paths name none.
    EXPECT_EQ(ccdTargetMode(plan, plan.paths[2]).targetVideoSignalInfo.activeSize.cx, 1920u);
    EXPECT_EQ(plan.paths[0].targetInfo.modeInfoIdx, kNoIndex);
    EXPECT_TRUE(pathActive(plan.paths[1]));
}

TEST(DisplayV2Plans, OutputAndResizePlansPlaceForeignDisplaysBesideTheOwnedOnes) {
    const NativeDisplayTarget targets[] = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1280, 720)};
    const DisplayV2Output outputs[] = {{"0", 1920, 1080, 0, 0}, {"1", 1280, 720, 1920, 100}};
    const NativeCcdData baseline = CcdBuilder{}.foreign(1, 0, 0, 2560, 1440).data;
    const NativeCcdData current = CcdBuilder{}.foreign(1, 0, 0, 2560, 1440).virtualCandidates().data;
    // Starts as true so that the false expected below must have been written by the call.
    bool consoleActive = true;
    NativeCcdData plan =
        planOwnedOutputsTopology(current, baseline, outputs, targets, targets, std::nullopt, &consoleActive, {});
    EXPECT_FALSE(consoleActive);
    // Output "1" reaches furthest right, at 1920 + 1280 = 3200, and sits at y = 100, so the
    // foreign display starts at (3200, 100).
    std::vector<Placed> want = {{kVirtualAdapter.LowPart, 0, 0, 0, 0, 1920, 1080},
                                {kVirtualAdapter.LowPart, 1, 1, 1920, 100, 1280, 720},
                                {0x1001, 0, 0, 3200, 100, 2560, 1440}};
    EXPECT_EQ(placement(plan), want);

    // The console's display and adapters the filter names are left out.
    const DisplayV2Console console{{0x1001, 0}, {0x1001, 0}, 0, 0};
    plan = planOwnedOutputsTopology(current, baseline, outputs, targets, targets, console, &consoleActive, {});
    EXPECT_TRUE(consoleActive);
    EXPECT_EQ(plan.paths.size(), 2u);
    plan = planOwnedOutputsTopology(current, baseline, outputs, targets, targets, std::nullopt, nullptr,
                                    [](DisplayConfigLuid a) { return a.LowPart == 0x1001; });
    EXPECT_EQ(plan.paths.size(), 2u);

    // The resized monitor is the only owned path in this plan, since target 1 is not active in the
    // baseline. The foreign display moves to the new width, 2560.
    const NativeDisplayTarget resized = ownedTarget(0, 2560, 1440);
    plan = planOwnedResizeTopology(current, baseline, resized, targets, std::nullopt, nullptr, {});
    want = {{kVirtualAdapter.LowPart, 0, 0, 0, 0, 2560, 1440}, {0x1001, 0, 0, 2560, 0, 2560, 1440}};
    EXPECT_EQ(placement(plan), want);
}

TEST(DisplayV2Plans, ForeignDisplaysFollowTheSourceThatDrivesThemNow) {
    // Two displays on one adapter, with source 0 driving target 0 and source 1 driving target 1.
    // The cases vary what the current snapshot offers for these targets.
    const NativeCcdData baseline = CcdBuilder{}.active({0x1001, 0}, 0, 0, 0, 0, 1920, 1080)
                                       .active({0x1001, 0}, 1, 1, 1920, 0, 1280, 1024).data;
    const NativeDisplayTarget owned[] = {ownedTarget(0, 1920, 1080)};
    struct Case {
        const char* name;
        NativeCcdData current;
        std::string failure;
        std::vector<Placed> want;
    };
    // In the first case target 1 can only be reached from source 2, so its path takes that source
    // but keeps its recorded size, at 1920 + 1920 = 3840. In the second, target 1 has gone and is
    // left out. In the third, its only path uses source 0, which target 0 still holds, so the plan
    // has to fail.
    const Case cases[] = {
        {"re-pointed at source 2",
         CcdBuilder{}.active({0x1001, 0}, 0, 0, 0, 0, 1920, 1080).active({0x1001, 0}, 2, 1, 1920, 0, 1280, 1024)
             .virtualCandidates(1).data,
         "",
         {{kVirtualAdapter.LowPart, 0, 0, 0, 0, 1920, 1080},
          {0x1001, 0, 0, 1920, 0, 1920, 1080},
          {0x1001, 1, 2, 3840, 0, 1280, 1024}}},
        {"unplugged since the baseline",
         CcdBuilder{}.active({0x1001, 0}, 0, 0, 0, 0, 1920, 1080).virtualCandidates(1).data,
         "",
         {{kVirtualAdapter.LowPart, 0, 0, 0, 0, 1920, 1080}, {0x1001, 0, 0, 1920, 0, 1920, 1080}}},
        {"available but its only source is taken",
         CcdBuilder{}.active({0x1001, 0}, 0, 0, 0, 0, 1920, 1080).inactive({0x1001, 0}, 0, 1)
             .virtualCandidates(1).data,
         "display_v2_foreign_source_unavailable",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeCcdData plan;
        EXPECT_EQ(failureOf([&] { plan = planOwnedCountTopology(c.current, baseline, owned, owned); }), c.failure);
        // After an expected failure the plan was never assigned, so there is nothing to compare.
        if (c.failure.empty()) {
            EXPECT_EQ(placement(plan), c.want);
        }
    }
}

TEST(DisplayV2Plans, OwnedTargetsNeedTheirOwnPaths) {
    const NativeCcdData current = CcdBuilder{}.foreign(1, 0, 0, 1920, 1080).virtualCandidates(1).data;
    // A group holding only id "1" is refused before any path is looked up. The two-target group
    // below has valid ids and fails because no path is left for one of them.
    const NativeDisplayTarget onlyOne[] = {ownedTarget(1, 1280, 720)};
    const NativeDisplayTarget noPath[] = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1280, 720)};
    EXPECT_EQ(failureOf([&] { planOwnedCountTopology(current, current, onlyOne, onlyOne); }),
              "display_v2_owned_target_unavailable");
    EXPECT_EQ(failureOf([&] { planOwnedCountTopology(current, current, noPath, noPath); }),
              "display_v2_owned_target_unavailable");
}

TEST(DisplayV2Plans, OwnedPathChoicePrefersActiveThenSmallerSource) {
    struct Case {
        const char* name;
        NativeCcdData ccd;
        // An index into the snapshot's paths, not a source id. In the first case source 1 is the
        // second path, hence 1.
        std::size_t want;
    };
    const Case cases[] = {
        {"inactive: the smaller source", CcdBuilder{}.inactive(kVirtualAdapter, 2, 0).inactive(kVirtualAdapter, 1, 0).data,
         1},
        {"a later active one replaces an inactive pick",
         CcdBuilder{}.inactive(kVirtualAdapter, 1, 0).active(kVirtualAdapter, 3, 0, 0, 0, 1920, 1080).data, 1},
        {"an active pick stays",
         CcdBuilder{}.active(kVirtualAdapter, 3, 0, 0, 0, 1920, 1080).inactive(kVirtualAdapter, 1, 0).data, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findOwnedTargetPath(c.ccd, ownedTarget(0, 1920, 1080), {}), c.want);
    }
    // The only candidate's source is already marked as used, so nothing can be picked.
    const NativeCcdData two = CcdBuilder{}.inactive(kVirtualAdapter, 1, 0).data;
    EXPECT_EQ(findOwnedTargetPath(two, ownedTarget(0, 1920, 1080), {{kVirtualAdapter.HighPart, kVirtualAdapter.LowPart, 1}}),
              std::nullopt);
}

TEST(DisplayV2Plans, MoveOriginTranslatesAndClosesGaps) {
    NativeCcdData ccd = CcdBuilder{}.foreign(1, 0, 0, 1920, 1080).foreign(2, 2500, 0, 1280, 1024).data;
    moveOrigin(ccd, 1000, 0);
    // The shift by 1000 puts the monitors at 1000 and 3500. The first ends at 2920, so the second
    // is pulled left to that edge.
    const std::vector<Placed> want = {{0x1001, 0, 0, 1000, 0, 1920, 1080}, {0x1002, 0, 0, 2920, 0, 1280, 1024}};
    EXPECT_EQ(placement(ccd), want);
    // The origin itself fits here, but 2147483000 + 1920 passes the 32-bit limit. In the next
    // check the origin alone is one too large and is refused before any mode is touched.
    EXPECT_EQ(failureOf([&] { moveOrigin(ccd, 2147483000, 0); }), "display_v2_layout_bounds");
    EXPECT_EQ(failureOf([&] { moveOrigin(ccd, std::int64_t{1} << 31, 0); }), "display_v2_layout_bounds");
    // Without paths the call returns before its bounds check, so even this huge x must not throw.
    NativeCcdData empty;
    moveOrigin(empty, std::int64_t{1} << 40, 0);
}

TEST(DisplayV2Plans, TrackGroupChecks) {
    struct Case {
        const char* name;
        std::vector<DisplayV2Output> outputs;
        std::string failure;
        std::vector<DisplayV2Output> want;
    };
    // Several rows isolate one rule. The two outputs "0" lie side by side without overlapping, so
    // it is the repeated id that fails. In the row too far right, 2147483000 + 1280 passes the
    // 32-bit limit while rebasing, which reports the group code and not the layout one.
    const Case cases[] = {
        {"sorted by id", {{"1", 1280, 720, 1920, 0}, {"0", 1920, 1080, 0, 0}}, "",
         {{"0", 1920, 1080, 0, 0}, {"1", 1280, 720, 1920, 0}}},
        {"rebased on output 0", {{"0", 1920, 1080, 100, 50}, {"1", 1280, 720, 2020, 50}}, "",
         {{"0", 1920, 1080, 0, 0}, {"1", 1280, 720, 1920, 0}}},
        {"one pixel of overlap", {{"0", 1920, 1080, 0, 0}, {"1", 1280, 720, 1919, 0}}, "display_v2_group_invalid", {}},
        {"overlapping", {{"0", 1920, 1080, 0, 0}, {"1", 1280, 720, 1000, 0}}, "display_v2_group_invalid", {}},
        {"only output 1", {{"1", 1280, 720, 0, 0}}, "display_v2_group_invalid", {}},
        {"two outputs 0", {{"0", 1280, 720, 0, 0}, {"0", 1280, 720, 1280, 0}}, "display_v2_group_invalid", {}},
        {"odd width", {{"0", 321, 180, 0, 0}}, "display_v2_group_invalid", {}},
        {"too far right", {{"0", 1920, 1080, 0, 0}, {"1", 1280, 720, 2147483000, 0}}, "display_v2_group_invalid", {}},
        {"three", {{"0", 640, 480, 0, 0}, {"1", 640, 480, 640, 0}, {"1", 640, 480, 1280, 0}}, "display_v2_group_invalid",
         {}},
        {"none", {}, "display_v2_group_invalid", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<DisplayV2Output> got;
        EXPECT_EQ(failureOf([&] { got = validatedTrackGroup(c.outputs); }), c.failure);
        if (c.failure.empty()) {
            EXPECT_EQ(got, c.want);
        }
    }
    const NativeDisplayTarget targets[] = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1280, 720)};
    // Reversed order and sizes of 1x1 that fit no target show that only the ids are compared.
    const DisplayV2Output both[] = {{"1", 1, 1, 0, 0}, {"0", 1, 1, 0, 0}};
    const NativeDisplayTarget twice[] = {ownedTarget(0, 1920, 1080), ownedTarget(0, 1920, 1080)};
    EXPECT_TRUE(trackIdsMatch(targets, both));
    EXPECT_FALSE(trackIdsMatch(twice, both));
    // One output against two targets fails on the count, although its id is present.
    EXPECT_FALSE(trackIdsMatch(targets, std::span(both).first(1)));
}

TEST(DisplayV2Plans, RectanglesFitTheSigned32BitDesktop) {
    struct Case {
        std::int64_t x, y;
        std::uint64_t w, h;
        bool fits;
    };
    // These sit around the limits. A bottom edge of 2147483646 + 1 = 2147483647 is the last that
    // fits, and one more is refused. On the left, -2147483648 is the lowest position allowed and
    // -2147483649 is out. A width of 0 is refused wherever the rectangle lies.
    const Case cases[] = {{2147483000, 0, 1000, 1, false}, {-2147483648LL, 0, 1, 1, true}, {0, 0, 0, 1, false},
                          {0, 2147483646, 1, 1, true},     {0, 2147483647, 1, 1, false}, {-2147483649LL, 0, 1, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
        EXPECT_EQ(rectFitsInt32(c.x, c.y, c.w, c.h), c.fits);
    }
}

}  // namespace
}  // namespace host
