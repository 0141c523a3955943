#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "display-helper/viewport/viewport_plan.h"

namespace display_helper {
namespace {

constexpr char16_t kTarget[] = u"\\\\.\\DISPLAY2";
constexpr char16_t kNeighbour[] = u"\\\\.\\DISPLAY3";
constexpr char16_t kForeign[] = u"\\\\.\\DISPLAY1";

std::string failureOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

TEST(ViewportPlan, LayoutMovesOwnedDisplaysAndNeverForeignOnes) {
    struct Case {
        const char* name;
        std::vector<OwnedDisplay> owned;
        std::vector<AttachedDisplay> foreign;
        std::uint32_t width, height;
        std::vector<OwnedDisplay> plan;
        std::string failure;
    };
    const Case cases[] = {
        {"the neighbour moves right of the enlarged target",
         {{2, {kTarget, 1920, 0, 1920, 1080, false, 60}}, {3, {kNeighbour, 3840, 0, 1920, 1080, false, 60}}},
         {{kForeign, 0, 0, 1920, 1080, true, 60}},
         2560, 1440,
         {{2, {kTarget, 1920, 0, 2560, 1440, false, 60}}, {3, {kNeighbour, 4480, 0, 1920, 1080, false, 60}}},
         ""},
        {"a foreign display where the neighbour would go",
         {{2, {kTarget, 1920, 0, 1920, 1080, false, 60}}, {3, {kNeighbour, 3840, 0, 1920, 1080, false, 60}}},
         {{kForeign, 0, 0, 1920, 1080, true, 60}, {u"\\\\.\\DISPLAY9", 5000, 0, 800, 600, false, 60}},
         2560, 1440, {}, "resize_would_overlap_existing_display"},
        {"the target gives way to a primary neighbour",
         {{2, {kTarget, -1920, 0, 1920, 1080, false, 60}}, {3, {kNeighbour, 0, 0, 1920, 1080, true, 60}}},
         {},
         2560, 1440,
         {{2, {kTarget, -2560, 0, 2560, 1440, false, 60}}, {3, {kNeighbour, 0, 0, 1920, 1080, true, 60}}},
         ""},
        {"a non-primary neighbour moves instead",
         {{2, {kTarget, -1920, 0, 1920, 1080, false, 60}}, {3, {kNeighbour, 0, 0, 1920, 1080, false, 60}}},
         {},
         2560, 1440,
         {{2, {kTarget, -1920, 0, 2560, 1440, false, 60}}, {3, {kNeighbour, 640, 0, 1920, 1080, false, 60}}},
         ""},
        {"touching edges do not overlap",
         {{2, {kTarget, 0, 0, 1920, 1080, true, 60}}},
         {{kForeign, 2560, 0, 1024, 768, false, 60}},
         2560, 1440,
         {{2, {kTarget, 0, 0, 2560, 1440, true, 60}}},
         ""},
        {"an enlarged target over a foreign display",
         {{2, {kTarget, 0, 0, 1920, 1080, true, 60}}},
         {{kForeign, 2000, 0, 1024, 768, false, 60}},
         2560, 1440, {}, "resize_would_overlap_existing_display"},
        {"no owned display drives the target",
         {{3, {kNeighbour, 0, 0, 1920, 1080, true, 60}}}, {}, 2560, 1440, {}, "monitor_not_available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ViewportSnapshot snapshot;
        snapshot.targetConnector = 2;
        snapshot.ownedDisplays = c.owned;
        snapshot.foreignDisplays = c.foreign;
        std::vector<OwnedDisplay> plan;
        const std::string failure = failureOf([&] { plan = planViewportLayout(snapshot, c.width, c.height); });
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(plan, c.plan);
    }
}

host::DisplayConfigPath path(std::uint32_t adapter, std::uint32_t source, std::uint32_t target, std::uint32_t sourceMode,
                             std::uint32_t targetMode, bool virtualMode) {
    host::DisplayConfigPath p;
    p.sourceInfo.adapterId = {adapter, 0};
    p.sourceInfo.id = source;
    p.targetInfo.adapterId = {adapter, 0};
    p.targetInfo.id = target;
    p.targetInfo.targetAvailable = 1;
    p.flags = virtualMode ? 9 : 1;
    p.sourceInfo.modeInfoIdx = virtualMode ? (sourceMode << 16) | 0xFFFF : sourceMode;
    p.targetInfo.modeInfoIdx = virtualMode ? (targetMode << 16) | 0xFFFF : targetMode;
    return p;
}

host::DisplayConfigMode mode(std::uint32_t type, const host::DisplayConfigPath& p) {
    host::DisplayConfigMode m;
    m.infoType = type;
    m.adapterId = type == host::kModeTarget ? p.targetInfo.adapterId : p.sourceInfo.adapterId;
    m.id = type == host::kModeTarget ? p.targetInfo.id : p.sourceInfo.id;
    m.sourceMode.width = 1920;
    return m;
}

// One owned primary display (connector 4) on adapter 8 and a foreign display on adapter 2, in
// virtual-mode format; the owned adapter came back as 88.
struct Fixture {
    ViewportSnapshot snapshot;
    CcdSnapshot current;
    std::vector<OwnedSource> sources;
    std::vector<OwnedDisplay> planned;

    Fixture() {
        snapshot.targetConnector = 4;
        snapshot.ownedDisplays = {{4, {kTarget, 0, 0, 1920, 1080, true, 60}}};
        snapshot.foreignDisplays = {{kForeign, 1920, 0, 1920, 1080, false, 60}};
        snapshot.paths = {path(8, 0, 10, 0, 1, true), path(2, 0, 20, 2, 3, true)};
        snapshot.modes = {mode(host::kModeSource, snapshot.paths[0]), mode(host::kModeTarget, snapshot.paths[0]),
                          mode(host::kModeSource, snapshot.paths[1]), mode(host::kModeTarget, snapshot.paths[1])};
        snapshot.pathLinks = {{4, 0}};
        current = {snapshot.paths, snapshot.modes};
        current.paths[0].sourceInfo.adapterId = current.paths[0].targetInfo.adapterId = {88, 0};
        sources = {{kTarget, 4, current.paths[0]}};
        planned = {{4, {kTarget, 0, 0, 2560, 1440, true, 60}}};
    }
};

TEST(ViewportPlan, ConfigurationKeepsForeignPathsAndRefusesChangedIdentities) {
    struct Case {
        const char* name;
        std::function<void(Fixture&)> change;
        std::string failure;
    };
    const Case cases[] = {
        {"unchanged", [](Fixture&) {}, ""},
        {"no recorded paths", [](Fixture& f) { f.snapshot.paths.clear(); }, "viewport_ccd_snapshot_invalid"},
        {"a link missing", [](Fixture& f) { f.snapshot.pathLinks.clear(); }, "viewport_ccd_snapshot_invalid"},
        {"the owned connector is gone", [](Fixture& f) { f.sources[0].connectorInstance = 5; },
         "viewport_connector_identity_changed"},
        {"the owned target is unavailable", [](Fixture& f) { f.current.paths[0].targetInfo.targetAvailable = 0; },
         "viewport_ccd_owned_identity_invalid"},
        {"the foreign path is gone", [](Fixture& f) { f.current.paths.pop_back(); },
         "viewport_external_identity_changed"},
        {"a foreign target index names a source mode",
         [](Fixture& f) { f.snapshot.paths[1].targetInfo.modeInfoIdx = (2u << 16) | 0xFFFF; },
         "viewport_ccd_mode_invalid"},
        {"a desktop image index names a source mode",
         [](Fixture& f) { f.snapshot.paths[1].targetInfo.modeInfoIdx = (3u << 16) | 2; }, "viewport_ccd_mode_invalid"},
        {"a foreign source index beyond the modes",
         [](Fixture& f) { f.snapshot.paths[1].sourceInfo.modeInfoIdx = (9u << 16) | 0xFFFF; },
         "viewport_ccd_mode_invalid"},
        {"an owned display left out of the plan", [](Fixture& f) { f.planned.clear(); }, "viewport_ccd_count_changed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.change(f);
        CcdSnapshot config;
        EXPECT_EQ(failureOf([&] { config = buildViewportCcdConfig(f.snapshot, f.planned, f.current, f.sources); }),
                  c.failure);
        if (!c.failure.empty()) continue;
        ASSERT_EQ(config.paths.size(), 2u);
        // The owned path is the current one with a fresh source mode and no target mode.
        EXPECT_EQ(config.paths[0].sourceInfo.adapterId.LowPart, 88u);
        EXPECT_EQ(config.paths[0].targetInfo.modeInfoIdx, 0xFFFFFFFFu);
        const host::DisplayConfigMode& fresh = config.modes.at(config.paths[0].sourceInfo.modeInfoIdx >> 16);
        EXPECT_EQ(fresh.sourceMode.width, 2560u);
        EXPECT_EQ(fresh.sourceMode.height, 1440u);
        EXPECT_EQ(fresh.adapterId.LowPart, 88u);
        // The foreign path keeps its clone group and no desktop image.
        EXPECT_EQ(config.paths[1].sourceInfo.modeInfoIdx & 0xFFFF, 0xFFFFu);
        EXPECT_EQ(config.paths[1].targetInfo.modeInfoIdx & 0xFFFF, 0xFFFFu);
        EXPECT_EQ(config.modes.size(), 3u);
    }
}

TEST(ViewportPlan, SelfTestPassesOnBothIndexFormats) {
    EXPECT_NO_THROW(runViewportCcdPlanTest(false));
    EXPECT_NO_THROW(runViewportCcdPlanTest(true));
    EXPECT_EQ(runViewportTests().rfind("{\"viewportPlanTestsPassed\":true,", 0), 0u);
}

}  // namespace
}  // namespace display_helper
