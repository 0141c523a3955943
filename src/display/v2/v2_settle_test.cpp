#include "display/v2/v2_settle.h"

#include <gtest/gtest.h>

#include <atomic>

#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

const NativeDisplayTarget kTwo[] = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1280, 720)};

TEST(DisplayV2Settle, CountLayoutRulesInTheirOrder) {
    const std::span<const NativeDisplayTarget> one(kTwo, 1);
    struct Case {
        const char* name;
        NativeCcdData snapshot;
        std::span<const NativeDisplayTarget> active;
        std::string reason;
    };
    const Case cases[] = {
        {"side by side, a foreign display touching",
         CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kVirtualAdapter, 1, 1, 1920, 0, 1280, 720)
             .foreign(1, 3200, 0, 1920, 1080).data,
         kTwo, ""},
        {"one pixel of overlap",
         CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kVirtualAdapter, 1, 1, 1920, 0, 1280, 720)
             .foreign(1, 3199, 0, 1920, 1080).data,
         kTwo, "display_v2_overlap"},
        {"second one low by a pixel",
         CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kVirtualAdapter, 1, 1, 1920, 1, 1280, 720).data,
         kTwo, "display_v2_owned_not_placed"},
        {"first one off the origin",
         CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 1, 1920, 1080).active(kVirtualAdapter, 1, 1, 1920, 0, 1280, 720).data,
         kTwo, "display_v2_owned_not_primary"},
        {"wrong size", CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1280, 720).data, one,
         "display_v2_owned_size_mismatch"},
        {"no path", CcdBuilder{}.foreign(1, 0, 0, 1920, 1080).data, one, "display_v2_owned_inactive"},
        {"two paths",
         CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kVirtualAdapter, 1, 0, 0, 0, 1920, 1080).data,
         one, "display_v2_owned_inactive"},
        {"monitor 1 still active",
         CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kVirtualAdapter, 1, 1, 1920, 0, 1280, 720).data,
         one, "display_v2_owned_departure_pending"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason = "stale";
        EXPECT_EQ(validateDisplayV2Layout(c.snapshot, c.active, kTwo, reason), c.reason.empty());
        EXPECT_EQ(reason, c.reason);
    }
    std::string reason;
    // A mode index past the table.
    NativeCcdData broken = CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).data;
    broken.paths[0].sourceInfo.modeInfoIdx = 7;
    EXPECT_FALSE(validateDisplayV2Layout(broken, one, kTwo, reason));
    EXPECT_EQ(reason, "display_v2_mode_invalid");
}

TEST(DisplayV2Settle, OutputAndPrimaryLayouts) {
    const DisplayV2Output outputs[] = {{"0", 1920, 1080, 0, 0}, {"1", 1280, 720, 1920, 200}};
    const DisplayV2Console console{{0x1001, 0}, {0x1001, 0}, 0, 0};
    struct Case {
        const char* name;
        NativeCcdData snapshot;
        std::string reason;
    };
    const Case outputCases[] = {
        {"as asked",
         CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kVirtualAdapter, 1, 1, 1920, 200, 1280, 720)
             .data,
         ""},
        {"console still on",
         CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kVirtualAdapter, 1, 1, 1920, 200, 1280, 720)
             .foreign(1, 3200, 0, 1920, 1080).data,
         "display_v2_console_active"},
        {"second one elsewhere",
         CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kVirtualAdapter, 1, 1, 1920, 0, 1280, 720)
             .data,
         "display_v2_owned_not_placed"},
        {"second one off", CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).data, "display_v2_owned_inactive"},
    };
    for (const Case& c : outputCases) {
        SCOPED_TRACE(c.name);
        std::string reason = "stale";
        EXPECT_EQ(validateOwnedOutputLayout(c.snapshot, outputs, kTwo, kTwo, console, reason), c.reason.empty());
        EXPECT_EQ(reason, c.reason);
    }
    std::string reason;
    const DisplayV2Output unknown[] = {{"2", 1920, 1080, 0, 0}};
    EXPECT_FALSE(validateOwnedOutputLayout(outputCases[0].snapshot, unknown, kTwo, kTwo, console, reason));
    EXPECT_EQ(reason, "display_v2_owned_missing");

    const Case primaryCases[] = {
        {"a foreign display beside",
         CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).foreign(2, 1920, 0, 1920, 1080).data, ""},
        {"a foreign display over it",
         CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).foreign(2, 1900, 0, 1920, 1080).data,
         "display_v2_overlap"},
        {"console on",
         CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).foreign(1, 1920, 0, 1920, 1080).data,
         "display_v2_console_active"},
        {"off the origin", CcdBuilder{}.active(kVirtualAdapter, 0, 0, 10, 0, 1920, 1080).data,
         "display_v2_owned_not_primary"},
        {"gone", CcdBuilder{}.foreign(2, 0, 0, 1920, 1080).data, "display_v2_owned_inactive"},
    };
    for (const Case& c : primaryCases) {
        SCOPED_TRACE(c.name);
        reason = "stale";
        EXPECT_EQ(validatePrimaryOwnedLayout(c.snapshot, kTwo[0], console, reason), c.reason.empty());
        EXPECT_EQ(reason, c.reason);
    }
}

UnownedDisplayMode mode(std::uint32_t low, std::uint32_t w, std::uint32_t h, std::uint32_t num, std::uint32_t den,
                        std::int32_t rotation = 1, std::int32_t format = 4) {
    return {0, low, 0, w, h, num, den, rotation, format};
}

TEST(DisplayV2Settle, ForeignDisplayModesCompareWithoutPositions) {
    const NativeCcdData before = CcdBuilder{}.foreign(2, 0, 0, 1280, 1024).foreign(1, 1280, 0, 1920, 1080)
                                     .active(kVirtualAdapter, 0, 0, 3200, 0, 1920, 1080).data;
    const NativeCcdData moved = CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080)
                                    .foreign(1, 1920, 0, 1920, 1080).foreign(2, 3840, 0, 1280, 1024).data;
    const auto a = unownedDisplayModes(before, kTwo, std::nullopt, {});
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].adapterLow, 0x1001u);
    EXPECT_TRUE(sameDisplayModes(a, unownedDisplayModes(moved, kTwo, std::nullopt, {})));
    EXPECT_TRUE(unownedDisplayModes(before, kTwo, std::nullopt, [](DisplayConfigLuid) { return true; }).empty());

    struct Case {
        const char* name;
        UnownedDisplayMode a, b;
        std::uint32_t change;
    };
    const Case cases[] = {
        {"60000/1000 is 60/1", mode(1, 1920, 1080, 60000, 1000), mode(1, 1920, 1080, 60, 1), 0},
        {"0/0 is not 60/1", mode(1, 1920, 1080, 0, 0), mode(1, 1920, 1080, 60, 1), 4},
        {"size and rotation: size first", mode(1, 1920, 1080, 60, 1, 1), mode(1, 1280, 1024, 60, 1, 2), 3},
        {"rotation", mode(1, 1920, 1080, 60, 1, 1), mode(1, 1920, 1080, 60, 1, 2), 5},
        {"pixel format", mode(1, 1920, 1080, 60, 1, 1, 4), mode(1, 1920, 1080, 60, 1, 1, 3), 6},
        {"another display", mode(1, 1920, 1080, 60, 1), mode(2, 1920, 1080, 60, 1), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(foreignDisplayChange(std::span(&c.a, 1), std::span(&c.b, 1)), c.change);
        EXPECT_EQ(sameDisplayMode(c.a, c.b), c.change == 0);
    }
    EXPECT_EQ(foreignDisplayChange(a, std::span(a).first(1)), 1u);
}

TEST(DisplayV2Settle, SettleKeepsTheLastLayoutWhoseForeignDisplaysDiffered) {
    const NativeCcdData baseline = CcdBuilder{}.foreign(1, 0, 0, 1920, 1080).data;
    const NativeCcdData resizedForeign =
        CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).foreign(1, 1920, 0, 1280, 1024).data;
    const NativeCcdData good =
        CcdBuilder{}.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).foreign(1, 1920, 0, 1920, 1080).data;
    DisplayV2Settle settle;
    EXPECT_FALSE(resizeTopologySettled(resizedForeign, kTwo[0], baseline, kTwo, std::nullopt, {}, settle));
    EXPECT_TRUE(settle.last.has_value());
    EXPECT_FALSE(settle.settled.has_value());
    EXPECT_TRUE(resizeTopologySettled(good, kTwo[0], baseline, kTwo, std::nullopt, {}, settle));
    EXPECT_EQ(settle.settled, good);

    const auto expected = unownedDisplayModes(baseline, kTwo, std::nullopt, {});
    DisplayV2Settle count;
    EXPECT_FALSE(countLayoutSettled(resizedForeign, std::span(kTwo, 1), kTwo, expected, count));
    EXPECT_TRUE(countLayoutSettled(good, std::span(kTwo, 1), kTwo, expected, count));
}

TEST(DisplayV2Settle, WaitTestsOnceAfterTheDeadlineAndAbsorbsFailures) {
    std::atomic<int> queries = 0;
    std::uint64_t now = 100;
    const NativeCcdData ccd = CcdBuilder{}.foreign(1, 0, 0, 1920, 1080).data;
    DisplayV2Poll poll{[&] {
                           if (++queries == 1) throw std::runtime_error("native_topology_query_failed");
                           return ccd;
                       },
                       [&] { return now; }, [&] { now += 10; }};
    EXPECT_FALSE(waitForTopology(poll, 0, [](const NativeCcdData&) { return false; }));
    EXPECT_EQ(queries, 1);
    EXPECT_TRUE(waitForTopology(poll, 200, [&](const NativeCcdData& d) {
        std::vector<RestoreLayoutEntry> entries = {{{0x1001, 0}, 0, true, 1920, 1080}};
        return now >= 130 && activeTargetsMatch(d, entries);
    }));
    EXPECT_FALSE(waitForTopology(poll, 300, [&](const NativeCcdData& d) {
        std::vector<RestoreLayoutEntry> entries = {{{0x1001, 0}, 0, true, 1280, 1024}};
        return activeTargetsMatch(d, entries);
    }));
    EXPECT_GE(now, 300u);
}

}  // namespace
}  // namespace host
