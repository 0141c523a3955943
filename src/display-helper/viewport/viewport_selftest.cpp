#include <algorithm>
#include <cstring>
#include <string>

#include "display-helper/helper_layout.h"
#include "display-helper/helper_output.h"
#include "display-helper/viewport/viewport_plan.h"

namespace display_helper {
namespace {

template <typename Record>
bool sameBytes(const Record& a, const Record& b) {
    return std::memcmp(&a, &b, sizeof(Record)) == 0;
}

struct CcdFixture {
    ViewportSnapshot snapshot;
    CcdSnapshot current;
    std::vector<OwnedSource> sources;
};

host::DisplayConfigMode sourceMode(const host::DisplayConfigPath& path, const AttachedDisplay& display) {
    host::DisplayConfigMode mode;
    mode.infoType = host::kModeSource;
    mode.adapterId = path.sourceInfo.adapterId;
    mode.id = path.sourceInfo.id;
    mode.sourceMode.width = display.width;
    mode.sourceMode.height = display.height;
    mode.sourceMode.pixelFormat = 4;
    mode.sourceMode.position = {display.left, display.top};
    return mode;
}

host::DisplayConfigMode targetMode(const host::DisplayConfigPath& path, const AttachedDisplay& display,
                                   std::uint64_t pixelRate) {
    host::DisplayConfigMode mode;
    mode.infoType = host::kModeTarget;
    mode.adapterId = path.targetInfo.adapterId;
    mode.id = path.targetInfo.id;
    mode.targetMode.targetVideoSignalInfo.pixelRate = pixelRate;
    mode.targetMode.targetVideoSignalInfo.activeSize = {display.width, display.height};
    return mode;
}

// Three active paths: the owned primary (connector 7), a foreign display, the owned secondary
// (connector 9); the current configuration has the owned two on a restarted adapter.
CcdFixture ccdFixture(bool virtualModeFormat) {
    CcdFixture fixture;
    ViewportSnapshot& snapshot = fixture.snapshot;
    snapshot.ownedDeviceInstanceId = u"OWNED-QA-NOT-A-DEVICE";
    snapshot.settingsText = "fixture";
    snapshot.targetConnector = 7;
    snapshot.ownedDisplays = {{7, {u"\\\\.\\DISPLAY2", 0, 0, 1920, 1080, true, 60}},
                              {9, {u"\\\\.\\DISPLAY3", 1920, 0, 1920, 1080, false, 60}}};
    snapshot.foreignDisplays = {{u"\\\\.\\DISPLAY1", -1024, 0, 1024, 768, false, 60}};
    const AttachedDisplay displays[] = {snapshot.ownedDisplays[0].display, snapshot.foreignDisplays[0],
                                        snapshot.ownedDisplays[1].display};
    const std::uint32_t adapters[] = {8, 2, 8};
    const std::uint32_t sourceIds[] = {0, 0, 1};
    const std::uint32_t targetIds[] = {10, 20, 11};
    for (std::uint32_t i = 0; i < 3; ++i) {
        const bool foreign = i == 1;
        host::DisplayConfigPath path;
        path.sourceInfo.adapterId = {adapters[i], 0};
        path.sourceInfo.id = sourceIds[i];
        path.targetInfo.adapterId = {adapters[i], 0};
        path.targetInfo.id = targetIds[i];
        path.targetInfo.rotation = 1;
        path.targetInfo.scaling = 1;
        path.targetInfo.refreshRate = foreign ? host::DisplayConfigRational{60000, 1000} : host::DisplayConfigRational{60, 1};
        path.targetInfo.targetAvailable = 1;
        path.flags = virtualModeFormat ? 9 : 1;
        const std::uint32_t at = 2 * i;
        if (virtualModeFormat) {
            path.sourceInfo.modeInfoIdx = (at << 16) | host::kNoHalf;
            path.targetInfo.modeInfoIdx = ((at + 1) << 16) | (foreign ? 6 : host::kNoHalf);
        } else {
            path.sourceInfo.modeInfoIdx = at;
            path.targetInfo.modeInfoIdx = at + 1;
        }
        snapshot.paths.push_back(path);
        snapshot.modes.push_back(sourceMode(path, displays[i]));
        snapshot.modes.push_back(targetMode(path, displays[i], foreign ? 654321 : 123456));
    }
    if (virtualModeFormat) {
        host::DisplayConfigMode image;
        image.infoType = host::kModeDesktopImage;
        image.adapterId = snapshot.paths[1].sourceInfo.adapterId;
        image.id = snapshot.paths[1].sourceInfo.id;
        image.desktopImageInfo.PathSourceSize = {1024, 768};
        image.desktopImageInfo.DesktopImageRegion = {0, 0, 1024, 768};
        image.desktopImageInfo.DesktopImageClip = {0, 0, 1024, 768};
        snapshot.modes.push_back(image);
    }
    snapshot.pathLinks = {{7, 0}, {9, 2}};
    fixture.current = {snapshot.paths, snapshot.modes};
    for (const std::uint32_t owned : {0u, 2u}) {
        host::DisplayConfigPath& path = fixture.current.paths[owned];
        path.sourceInfo.adapterId = {88, 0};
        path.targetInfo.adapterId = {88, 0};
        path.sourceInfo.id += 2;
        path.targetInfo.id += 100;
    }
    fixture.sources = {{u"\\\\.\\DISPLAY20", 7, fixture.current.paths[0]},
                       {u"\\\\.\\DISPLAY19", 9, fixture.current.paths[2]}};
    return fixture;
}

// The source mode a path names when it names one of its own source; else null.
const host::DisplayConfigMode* ownSourceMode(const CcdSnapshot& config, const host::DisplayConfigPath& path) {
    const std::uint32_t index = pathSourceModeIndex(path);
    if (index >= config.modes.size()) return nullptr;
    const host::DisplayConfigMode& mode = config.modes[index];
    if (mode.infoType != host::kModeSource || mode.id != path.sourceInfo.id ||
        mode.adapterId.LowPart != path.sourceInfo.adapterId.LowPart ||
        mode.adapterId.HighPart != path.sourceInfo.adapterId.HighPart) {
        return nullptr;
    }
    return &mode;
}

const char kViewportTestsPassed[] =
    "{\"viewportPlanTestsPassed\":true,\"xmlPreservationTest\":true,\"journalRoundtripTest\":true,"
    "\"boundedCachePreservesActiveModes\":true,\"externalOverlapRejected\":true,\"singleCountPreserved\":true,"
    "\"ownedPrimaryCcdPlanTest\":true,\"externalCcdModesBytePreserved\":true,\"freshConnectorRemapTest\":true,"
    "\"operatingSystemChanged\":false,\"virtualDisplayRuntimeTest\":false}\n";

}  // namespace

void runViewportCcdPlanTest(bool virtualModeFormat) {
    const CcdFixture fixture = ccdFixture(virtualModeFormat);
    const ViewportSnapshot& snapshot = fixture.snapshot;
    const std::vector<OwnedDisplay> planned = planViewportLayout(snapshot, 2200, 1100);
    const CcdSnapshot config = buildViewportCcdConfig(snapshot, planned, fixture.current, fixture.sources);
    requireCondition(config.paths.size() == 3, "viewport_ccd_paths_lost");

    const host::DisplayConfigPath& foreign = config.paths[1];
    const std::uint32_t foreignSource = pathSourceModeIndex(foreign);
    const std::uint32_t foreignTarget = pathTargetModeIndex(foreign);
    requireCondition(foreignSource < config.modes.size() && foreignTarget < config.modes.size() &&
                         sameBytes(config.modes[foreignSource], snapshot.modes[2]) &&
                         sameBytes(config.modes[foreignTarget], snapshot.modes[3]),
                     "viewport_ccd_changed_external_modes");
    if (virtualModeFormat) {
        const std::uint32_t image = foreign.targetInfo.modeInfoIdx & host::kNoHalf;
        requireCondition(image < config.modes.size() && sameBytes(config.modes[image], snapshot.modes[6]),
                         "viewport_ccd_changed_external_desktop_image");
    }
    host::DisplayConfigPath unindexed = foreign;
    host::DisplayConfigPath recorded = snapshot.paths[1];
    const std::uint32_t keptBits = virtualModeFormat ? host::kNoHalf : 0;
    unindexed.sourceInfo.modeInfoIdx &= keptBits;
    recorded.sourceInfo.modeInfoIdx &= keptBits;
    unindexed.targetInfo.modeInfoIdx = recorded.targetInfo.modeInfoIdx = 0;
    requireCondition(sameBytes(unindexed, recorded), "viewport_ccd_changed_external_path");

    const host::DisplayConfigPath& primary = config.paths[0];
    const host::DisplayConfigMode* primaryMode = ownSourceMode(config, primary);
    requireCondition(primaryMode != nullptr, "viewport_ccd_source_invalid");
    const bool noTargetMode = virtualModeFormat ? (primary.targetInfo.modeInfoIdx >> 16) == host::kNoHalf
                                                : primary.targetInfo.modeInfoIdx == host::kNoIndex;
    requireCondition(primaryMode->sourceMode.width == 2200 && primaryMode->sourceMode.height == 1100 &&
                         primaryMode->sourceMode.position.x == 0 && primaryMode->sourceMode.position.y == 0 &&
                         primary.sourceInfo.adapterId.LowPart == 88 && primary.sourceInfo.adapterId.HighPart == 0 &&
                         noTargetMode,
                     "viewport_ccd_owned_remap_failed");
    const host::DisplayConfigMode* secondaryMode = ownSourceMode(config, config.paths[2]);
    requireCondition(secondaryMode != nullptr, "viewport_ccd_source_invalid");
    requireCondition(secondaryMode->sourceMode.position.x == 2200 && secondaryMode->sourceMode.width == 1920,
                     "viewport_ccd_secondary_layout_failed");

    const ViewportSnapshot read = parseViewportJournal(viewportJournalText(snapshot));
    requireCondition(read.pathLinks == snapshot.pathLinks && hexEncodePaths(read.paths) == hexEncodePaths(snapshot.paths) &&
                         hexEncodeModes(read.modes) == hexEncodeModes(snapshot.modes),
                     "viewport_ccd_journal_roundtrip_failed");
}

std::string runViewportTests() {
    const std::string base =
        "<vdd_settings><monitors><count>2</count></monitors><resolutions><resolution><width>1920</width><height>1080"
        "</height><refresh_rate>60</refresh_rate></resolution></resolutions><options><logging>false</logging>"
        "</options></vdd_settings>";
    const std::vector<ViewportMode> modes = {{1584, 884, 60}, {2200, 1100, 60}};
    std::string settings;
    {
        bool same = false;
        try {
            settings = buildViewportSettings(base, modes);
            const std::vector<ViewportMode> parsed = parseViewportModesBlock(base, settings);
            same = parsed == modes && buildViewportSettings(base, parsed) == settings;
        } catch (const std::exception&) {
        }
        requireCondition(same, "viewport_xml_roundtrip_failed");
    }
    {
        std::string edited = settings;
        edited.replace(edited.find("false"), 5, "true");
        requireCondition(planRefused([&] { parseViewportModesBlock(base, edited); }),
                         "viewport_foreign_xml_edit_accepted");
    }
    requireCondition(planRefused([] { validateViewportRequest({1921, 1080, 60}); }), "invalid_viewport_arguments");

    ViewportSnapshot fixture;
    fixture.ownedDeviceInstanceId = u"ROOT\\DISPLAY\\OWNED";
    fixture.settingsText = settings;
    fixture.targetConnector = 7;
    fixture.ownedDisplays = {{7, {u"\\\\.\\DISPLAY2", 1024, 0, 1920, 1080, false, 60}},
                             {9, {u"\\\\.\\DISPLAY3", 2944, 0, 1920, 1080, false, 60}}};
    fixture.foreignDisplays = {{u"\\\\.\\DISPLAY1", 0, 0, 1024, 768, true, 60}};
    {
        const std::vector<OwnedDisplay> plan = planViewportLayout(fixture, 2200, 1100);
        requireCondition(plan.size() == 2 && plan[0].display.width == 2200 && plan[1].display.left == 3224 &&
                             fixture.foreignDisplays[0].width == 1024,
                         "viewport_owned_layout_failed");
    }
    {
        const ViewportSnapshot read = parseViewportJournal(viewportJournalText(fixture));
        requireCondition(read.ownedDeviceInstanceId == fixture.ownedDeviceInstanceId &&
                             read.settingsText == fixture.settingsText &&
                             read.targetConnector == fixture.targetConnector && read.ownedDisplays == fixture.ownedDisplays &&
                             read.foreignDisplays == fixture.foreignDisplays,
                         "viewport_journal_roundtrip_failed");
    }
    {
        std::vector<ViewportMode> cache;
        for (std::uint32_t width = 320; width <= 382; width += 2) cache.push_back({width, 180, 60});
        const AttachedDisplay inUse{u"\\\\.\\DISPLAY2", 1024, 0, 320, 180, false, 60};
        addRequestedViewportMode(cache, {1584, 884, 60}, {inUse});
        const auto holds = [&](const ViewportMode& mode) {
            return std::find(cache.begin(), cache.end(), mode) != cache.end();
        };
        requireCondition(cache.size() == 32 && holds({1584, 884, 60}) && holds({320, 180, 60}),
                         "viewport_cache_retired_active_mode");
    }
    {
        ViewportSnapshot single = fixture;
        single.ownedDisplays.resize(1);
        requireCondition(planViewportLayout(single, 1584, 884).size() == 1, "viewport_single_count_not_preserved");
    }
    {
        ViewportSnapshot crowded = fixture;
        crowded.foreignDisplays.push_back({u"\\\\.\\DISPLAY4", 2200, 0, 320, 180, false, 60});
        requireCondition(planRefused([&] { planViewportLayout(crowded, 2200, 1100); }),
                         "viewport_external_overlap_not_refused");
    }
    runViewportCcdPlanTest(false);
    runViewportCcdPlanTest(true);
    return kViewportTestsPassed;
}

}  // namespace display_helper
