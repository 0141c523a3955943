#include "display/topology/ccd/ccd_snapshot.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "display/topology/ccd/ccd_testing.h"

namespace host {
namespace {

using testing::CcdBuilder;
using testing::kVirtualAdapter;
using testing::ownedTarget;

// A query whose answers follow a script: reported counts, then each query's result and counts.
struct ScriptedQuery {
    std::uint32_t paths = 1, modes = 2;
    std::vector<std::int32_t> results;  // one per query call; 0 once used up
    std::uint32_t returnedPaths = 1, returnedModes = 2;
    int queries = 0;

    NativeCcdQueryAccess access() {
        NativeCcdQueryAccess a;
        a.bufferSizes = [this](std::uint32_t, std::uint32_t& p, std::uint32_t& m) {
            p = paths;
            m = modes;
            return 0;
        };
        a.query = [this](std::uint32_t, std::uint32_t& pc, DisplayConfigPath* p, std::uint32_t& mc, DisplayConfigMode*) {
            const std::size_t call = static_cast<std::size_t>(queries++);
            const std::int32_t r = call < results.size() ? results[call] : 0;
            if (r == 0) {
                pc = returnedPaths;
                mc = returnedModes;
                if (pc && pc <= paths) p[0].flags = kPathActive;
            }
            return r;
        };
        return a;
    }
};

TEST(CcdQuery, RetriesGrowthAndRefusesBadSizesWithWindowsCodes) {
    struct Case {
        const char* name;
        std::uint32_t paths, modes;
        std::vector<std::int32_t> results;
        std::uint32_t returnedPaths, returnedModes;
        std::int64_t code;  // -1: a snapshot
        int queries;
    };
    const Case cases[] = {
        {"grows twice, then a snapshot", 1, 2, {122, 122}, 1, 2, -1, 3},
        {"grows three times", 1, 2, {122, 122, 122}, 1, 2, 122, 3},
        {"largest tables", 4096, 16384, {}, 4096, 16384, -1, 1},
        {"one path too many", 4097, 2, {}, 1, 2, 111, 0},
        {"one mode too many", 1, 16385, {}, 1, 2, 111, 0},
        {"more paths returned than room", 1, 2, {}, 2, 2, 13, 1},
        {"more modes returned than room", 1, 2, {}, 1, 3, 13, 1},
        {"refused", 1, 2, {5}, 1, 2, 5, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedQuery q{c.paths, c.modes, c.results, c.returnedPaths, c.returnedModes, 0};
        if (c.code < 0) {
            const NativeCcdData d = queryNativeCcd(q.access(), kQueryAllPaths);
            EXPECT_EQ(d.paths.size(), c.returnedPaths);
            EXPECT_EQ(d.modes.size(), c.returnedModes);
        } else {
            try {
                queryNativeCcd(q.access(), kQueryAllPaths);
                ADD_FAILURE() << "no failure";
            } catch (const NativeTopologyWindowsError& e) {
                EXPECT_EQ(e.code, c.code);
                EXPECT_STREQ(e.what(), "native_topology_query_failed");
            }
        }
        EXPECT_EQ(q.queries, c.queries);
    }
}

TEST(CcdQuery, BufferSizeFailureCarriesItsCode) {
    NativeCcdQueryAccess a;
    a.bufferSizes = [](std::uint32_t, std::uint32_t&, std::uint32_t&) { return 1450; };
    a.query = [](std::uint32_t, std::uint32_t&, DisplayConfigPath*, std::uint32_t&, DisplayConfigMode*) { return 0; };
    try {
        queryNativeCcd(a, kQueryActivePaths);
        FAIL();
    } catch (const NativeTopologyWindowsError& e) {
        EXPECT_EQ(e.code, 1450u);
    }
}

TEST(CcdSnapshot, CompactionKeepsReferencedModesOnceInFirstReferenceOrder) {
    // A clone group: two virtual-mode paths share source mode 0; a desktop image 0xFFFF stays.
    NativeCcdData d = CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).data;  // modes 0 (source), 1 (target)
    DisplayConfigMode t2 = d.modes[1];
    t2.id = 1;
    d.modes.push_back(t2);  // 2: a second target mode
    DisplayConfigPath a = d.paths[0];
    a.flags = kPathActive | kPathVirtualMode;
    a.sourceInfo.modeInfoIdx = (0u << 16) | 7;  // clone group 7
    a.targetInfo.modeInfoIdx = (1u << 16) | 0xFFFF;
    DisplayConfigPath b = a;
    b.targetInfo.id = 1;
    b.targetInfo.modeInfoIdx = (2u << 16) | 0xFFFF;
    DisplayConfigPath off = a;
    off.flags = kPathVirtualMode;
    off.targetInfo.id = 5;
    d.paths = {off, b, a};
    const NativeCcdData c = compactActiveCcd(d);
    ASSERT_EQ(c.paths.size(), 2u);
    ASSERT_EQ(c.modes.size(), 3u);
    EXPECT_EQ(c.modes[0].infoType, kModeSource);
    EXPECT_EQ(c.modes[1].id, 1u);  // b's target first
    EXPECT_EQ(c.paths[0].sourceInfo.modeInfoIdx, (0u << 16) | 7);
    EXPECT_EQ(c.paths[1].sourceInfo.modeInfoIdx, (0u << 16) | 7);
    EXPECT_EQ(c.paths[0].targetInfo.modeInfoIdx, (1u << 16) | 0xFFFF);
    EXPECT_EQ(c.paths[1].targetInfo.modeInfoIdx, (2u << 16) | 0xFFFF);

    NativeCcdData none = d;
    for (auto& p : none.paths) p.flags &= ~kPathActive;
    EXPECT_TRUE(compactActiveCcd(none) == NativeCcdData{});
}

TEST(CcdSnapshot, MissingModesFailCompactionAndLookups) {
    struct Case {
        const char* name;
        std::uint32_t flags, sourceWord;
    };
    const Case cases[] = {{"virtual-mode none", kPathActive | kPathVirtualMode, 0xFFFF0000u},
                          {"plain none", kPathActive, kNoIndex},
                          {"wrong kind", kPathActive, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeCcdData d = CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).data;
        d.paths[0].flags = c.flags;
        d.paths[0].sourceInfo.modeInfoIdx = c.sourceWord;
        if (c.flags & kPathVirtualMode) d.paths[0].targetInfo.modeInfoIdx = (1u << 16) | 0xFFFF;
        EXPECT_THROW(compactActiveCcd(d), std::runtime_error);
        EXPECT_THROW(ccdSourceMode(d, d.paths[0]), std::runtime_error);
    }
}

TEST(CcdSnapshot, UnpacksOnlyTheExactPackedShape) {
    struct Case {
        const char* name;
        std::uint32_t sourceLow;
        std::uint32_t modeAdapterLow;
        std::size_t rewritten;
    };
    const Case cases[] = {{"packed", 0xFFFF, 0x1000, 1}, {"low half used", 3, 0x1000, 0}, {"other adapter", 0xFFFF, 0x1001, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeCcdData d = CcdBuilder{}.foreign(0, 0, 0, 1920, 1080).data;
        d.modes[0].adapterId.LowPart = c.modeAdapterLow;
        d.paths[0].sourceInfo.modeInfoIdx = (0u << 16) | c.sourceLow;
        d.paths[0].targetInfo.modeInfoIdx = (1u << 16) | 0xFFFF;
        EXPECT_EQ(unpackVirtualModeIndices(d.paths, d.modes), c.rewritten);
        if (c.rewritten) {
            EXPECT_EQ(d.paths[0].sourceInfo.modeInfoIdx, 0u);
            EXPECT_EQ(d.paths[0].targetInfo.modeInfoIdx, 1u);
        }
    }
}

TEST(CcdSnapshot, SourceRectangleStaysWithinSignedThirtyTwoBits) {
    struct Case {
        std::int32_t x;
        std::uint32_t width;
        std::optional<CcdRect> rect;
    };
    const Case cases[] = {{2147483647 - 1919, 1920, std::nullopt},
                          {2147483647 - 1920, 1920, CcdRect{2147483647 - 1920, 0, 2147483647, 1080}},
                          {-1000, 1000, CcdRect{-1000, 0, 0, 1080}},
                          {0, 0, std::nullopt}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(sourceModeRect(DisplayConfigSourceMode{c.width, 1080, 4, {c.x, 0}}), c.rect);
    }
}

TEST(OwnedDisplayList, ListsOwnedMonitorsAndRefusesOverlapAndClones) {
    const NativeDisplayTarget targets[] = {ownedTarget(0, 1920, 1080), ownedTarget(1, 1280, 720)};
    auto name = [](const DisplayConfigPath& p) { return "\\\\.\\DISPLAY" + std::to_string(p.sourceInfo.id + 2); };
    struct Case {
        const char* name;
        std::int32_t secondX;
        bool clone;
        bool ok;
    };
    const Case cases[] = {{"touching", 1920, false, true}, {"one pixel overlap", 1919, false, false},
                          {"cloned target", 1920, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CcdBuilder b;
        b.active(kVirtualAdapter, 0, 0, 0, 0, 1920, 1080).active(kVirtualAdapter, 1, 1, c.secondX, 0, 1280, 720);
        if (c.clone) b.active(kVirtualAdapter, 2, 0, 4000, 0, 1920, 1080);
        if (!c.ok) {
            EXPECT_THROW(ownedDisplayList(targets, b.data.paths, b.data.modes, name), std::runtime_error);
            continue;
        }
        const auto list = ownedDisplayList(targets, b.data.paths, b.data.modes, name);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(list[0], (OwnedDisplay{"0", "\\\\.\\DISPLAY2", 0, 0, 1920, 1080, true}));
        EXPECT_EQ(list[1], (OwnedDisplay{"1", "\\\\.\\DISPLAY3", 1920, 0, 1280, 720, false}));
    }
}

}  // namespace
}  // namespace host
