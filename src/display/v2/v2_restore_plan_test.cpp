/*
 * Pins down how a recorded topology is checked against a snapshot of the current displays and
 * rebuilt on it. The snapshots come from CcdBuilder and the calls under test work on plain data,
 * so no real display is touched. A record passes the identity check first, and the plan makes the
 * same check itself and throws when it fails. Plans are flattened to Spot lists so that order,
 * position and size compare in one step. The last test places the console and then feeds that
 * result to the counting of restored targets.
 */
#include "display/v2/v2_restore_plan.h"

#include <gtest/gtest.h>

#include "display/topology/ccd/ccd_snapshot.h"
#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

// Only the topology and the owned monitors vary between the tests; the rest of the state keeps its
// defaults.
DisplayV2State recorded(NativeCcdData topology, std::vector<NativeDisplayTarget> owned) {
    DisplayV2State s;
    s.session = "s";
    s.topology = std::move(topology);
    s.owned = std::move(owned);
    return s;
}

// One path with the position and size of its source mode. Only the low part of the adapter id is
// kept, which is enough to tell the adapters in these tests apart.
struct Spot {
    std::uint32_t adapterLow, target;
    std::int32_t x, y;
    std::uint32_t width, height;
    friend bool operator==(const Spot&, const Spot&) = default;
};
// GoogleTest finds this by argument-dependent lookup; without it a failed comparison would print
// the struct as raw bytes.
void PrintTo(const Spot& s, std::ostream* os) {
    *os << "{" << s.adapterLow << "/" << s.target << " at " << s.x << "," << s.y << " " << s.width << "x" << s.height << "}";
}

// Follows the path order, so an expected list also fixes the order in which the plan emits its
// paths.
std::vector<Spot> spots(const NativeCcdData& ccd) {
    std::vector<Spot> out;
    for (const auto& p : ccd.paths) {
        const auto& m = ccdSourceMode(ccd, p);
        out.push_back({p.targetInfo.adapterId.LowPart, p.targetInfo.id, m.position.x, m.position.y, m.width, m.height});
    }
    return out;
}

TEST(DisplayV2Restore, IdentityCheck) {
    // The record knows one owned monitor, 0, and one foreign monitor to its right.
    const DisplayV2State withForeign = recorded(
        CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).foreign(1, 1920, 0, 1920, 1080).data,
        {ownedTarget(0, 1920, 1080)});
    // The cases hold spans over these arrays, which own nothing, so the arrays must live as long
    // as the table.
    const NativeDisplayTarget nowZero[] = {ownedTarget(0, 1920, 1080)};
    const NativeDisplayTarget nowBoth[] = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1280, 720)};
    struct Case {
        const char* name;
        DisplayV2State state;
        NativeCcdData current;
        std::span<const NativeDisplayTarget> ownedNow;
        DisplayV2AdapterFilter retired;
        DisplayV2IdentityResult want;
    };
    // The wanted values are stale, expectedAdapters and verified. No stale adapter does not mean
    // verified: an unknown active monitor gives 0, 1, false. The foreign monitor was recorded at x
    // 1920 and is now at 0, and still counts as the same machine, so position is no part of the
    // identity.
    const Case cases[] = {
        {"same machine", withForeign, CcdBuilder{}.foreign(1, 0, 0, 1920, 1080).virtualCandidates(1).data, nowZero, {},
         {0, 1, true}},
        {"the external monitor's adapter was removed", withForeign, CcdBuilder{}.virtualCandidates(1).data, nowZero, {},
         {1, 1, false}},
        {"an active monitor the record never saw", withForeign,
         CcdBuilder{}.foreign(1, 0, 0, 1920, 1080).foreign(2, 1920, 0, 1920, 1080).virtualCandidates(1).data, nowZero, {},
         {0, 1, false}},
        {"unless its adapter is retired", withForeign,
         CcdBuilder{}.foreign(1, 0, 0, 1920, 1080).foreign(2, 1920, 0, 1920, 1080).virtualCandidates(1).data, nowZero,
         [](DisplayConfigLuid a) { return a.LowPart == 0x1002; }, {0, 1, true}},
        {"a recorded foreign target is an owned monitor now",
         recorded(CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kVirtualAdapter, 1, 1, 1920, 0, 1280, 720)
                      .data,
                  {ownedTarget(0, 1920, 1080)}),
         CcdBuilder{}.virtualCandidates(2).data, nowBoth, {}, {0, 1, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = verifyDisplayV2Identity(c.state, c.current, c.ownedNow, c.retired);
        EXPECT_EQ(got.stale, c.want.stale);
        EXPECT_EQ(got.expectedAdapters, c.want.expectedAdapters);
        EXPECT_EQ(got.verified, c.want.verified);
    }
    // Caught by hand rather than with EXPECT_THROW because the stale count and the message text
    // are checked too.
    try {
        planDisplayV2Restore(withForeign, CcdBuilder{}.virtualCandidates(1).data, nowZero, nullptr, {});
        ADD_FAILURE() << "restored onto a machine without the recorded monitor";
    } catch (const DisplayV2RestoreIdentityError& e) {
        EXPECT_EQ(e.stale, 1u);
        EXPECT_STREQ(e.what(), "display_v2_restore_identity_unverified");
    }
    // Index 4 is the case of the recorded foreign target that is owned now; a case inserted before
    // it shifts the index.
    EXPECT_THROW(planDisplayV2Restore(cases[4].state, cases[4].current, nowBoth, nullptr, {}),
                 DisplayV2RestoreIdentityError);
}

TEST(DisplayV2Restore, PlanMatchesOwnedMonitorsByIdAndAddsNewOnesToTheRight) {
    // The recorded desktop ends at 1920 + 1280 = 3200, which is where a monitor unknown to the
    // record has to go.
    const DisplayV2State state = recorded(
        CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).foreign(1, 1920, 0, 1280, 1024).data,
        {ownedTarget(0, 1920, 1080)});
    // The foreign monitor is driven by another source now and sits elsewhere.
    const NativeCcdData current =
        CcdBuilder{}.active({0x1001, 0}, 3, 0, -1280, 0, 1280, 1024).virtualCandidates(2).data;
    struct Case {
        const char* name;
        std::vector<NativeDisplayTarget> ownedNow;
        std::vector<Spot> want;
        std::vector<std::pair<bool, std::uint32_t>> targets;  // owned, width reported
    };
    // Monitor 1 is not in the record, so it lands at x 3200 and is reported with its present
    // width, 1280. In the second case the plan uses the new 2560x1440 for monitor 0, while the
    // reported width stays at the recorded 1920. Foreign monitors are reported with width 0.
    const Case cases[] = {
        {"a new 1 goes right of the restored desktop",
         {ownedTarget(0, 1920, 1080), ownedTarget(1, 1280, 720)},
         {{0x1001, 0, 1920, 0, 1280, 1024}, {kVirtualAdapter.LowPart, 0, 0, 0, 1920, 1080},
          {kVirtualAdapter.LowPart, 1, 3200, 0, 1280, 720}},
         {{false, 0}, {true, 1920}, {true, 1280}}},
        {"0 at its new size, reported at the recorded one",
         {ownedTarget(0, 2560, 1440)},
         {{0x1001, 0, 1920, 0, 1280, 1024}, {kVirtualAdapter.LowPart, 0, 0, 0, 2560, 1440}},
         {{false, 0}, {true, 1920}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The list starts with a leftover entry: the plan has to replace the contents, and
        // appending would make the size check below fail with one entry too many.
        std::vector<RestoreTarget> targets = {{{1, 1}, 9, true, 1, 1}};
        const NativeCcdData plan = planDisplayV2Restore(state, current, c.ownedNow, &targets, {});
        EXPECT_EQ(spots(plan), c.want);
        EXPECT_EQ(plan.paths[0].sourceInfo.id, 3u);  // the source that drives the monitor now
        // An assertion, because the loop below indexes both lists by the same i.
        ASSERT_EQ(targets.size(), c.targets.size());
        for (std::size_t i = 0; i < targets.size(); ++i) {
            EXPECT_EQ(targets[i].owned, c.targets[i].first);
            EXPECT_EQ(targets[i].width, c.targets[i].second);
        }
    }
    // The record holds nothing but owned monitor 1, and no owned monitor exists now, so no path is
    // left to restore.
    const DisplayV2State onlyOne = recorded(CcdBuilder{}.active(kVirtualAdapter, 1, 1, 0, 0, 1280, 720).data,
                                            {ownedTarget(1, 1280, 720)});
    try {
        planDisplayV2Restore(onlyOne, CcdBuilder{}.virtualCandidates(2).data, {}, nullptr, {});
        ADD_FAILURE() << "an empty plan";
    } catch (const std::runtime_error& e) {
        // The identity error also derives from runtime_error and would be caught here; the text
        // tells the two apart.
        EXPECT_STREQ(e.what(), "display_v2_restore_unavailable");
    }
}

TEST(DisplayV2Restore, ConsoleGoesBackToTheRightOfTheDesktop) {
    const DisplayV2Console console{{0x1001, 0}, {0x1001, 0}, 0, 0};
    // Supplies the size of the console display. Its recorded position, -1920,200, is not reused:
    // the console goes to the right edge of the current desktop, 1920 + 1920 = 3840, at y 0.
    const NativeCcdData recordedTopology = CcdBuilder{}.foreign(1, -1920, 200, 1920, 1080).data;
    NativeCcdData current = CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080)
                                .active(kVirtualAdapter, 1, 1, 1920, 0, 1920, 1080)
                                .inactive({0x1001, 0}, 0, 0)
                                .data;
    const auto placed = ccdWithRecordedConsole(current, console, &recordedTopology);
    ASSERT_TRUE(placed.has_value());
    const std::vector<Spot> want = {{kVirtualAdapter.LowPart, 0, 0, 0, 1920, 1080},
                                    {kVirtualAdapter.LowPart, 1, 1920, 0, 1920, 1080},
                                    {0x1001, 0, 3840, 0, 1920, 1080}};
    EXPECT_EQ(spots(*placed), want);
    EXPECT_EQ(ccdTargetMode(*placed, placed->paths[2]).targetVideoSignalInfo.activeSize.cx, 1920u);
    // Without a record, or with one that knows only another adapter's monitor, there is no path to
    // take the mode from.
    EXPECT_EQ(ccdWithRecordedConsole(current, console, nullptr), std::nullopt);
    const NativeCcdData elsewhere = CcdBuilder{}.foreign(2, 0, 0, 1920, 1080).data;
    EXPECT_EQ(ccdWithRecordedConsole(current, console, &elsewhere), std::nullopt);

    DisplayV2RestoreCounts counts;
    // The first two targets are active in the placed topology. Target 5 is not, and as it is owned
    // it counts in both missing and missingOwned.
    const RestoreTarget targets[] = {{{0x1001, 0}, 0, false, 0, 0}, {kVirtualAdapter, 0, true, 1920, 1080},
                                     {kVirtualAdapter, 5, true, 1920, 1080}};
    countRestoreTargets([&] { return *placed; }, counts, targets, console);
    EXPECT_EQ(counts.expected, 3u);
    EXPECT_EQ(counts.missing, 1u);
    EXPECT_EQ(counts.missingOwned, 1u);
    EXPECT_TRUE(counts.consoleActive);
    DisplayV2RestoreCounts failed;
    countRestoreTargets([]() -> NativeCcdData { throw std::runtime_error("native_topology_query_failed"); }, failed,
                        targets, console);
    // The expected count is set before the query, so it survives the failure. A missing count of 0
    // therefore does not prove on its own that everything came back.
    EXPECT_EQ(failed.expected, 3u);
    EXPECT_EQ(failed.missing, 0u);
}

}  // namespace
}  // namespace host
