#include "display-helper/helper_topology.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "display-helper/helper_layout.h"
#include "display-helper/helper_output.h"
#include "foundation/text/text.h"

namespace display_helper {
namespace {

constexpr std::uint32_t kDetachFields = kFieldPosition | kFieldWidth | kFieldHeight;

const AttachedDisplay* findByName(const std::vector<AttachedDisplay>& displays, std::u16string_view name) {
    const auto found = std::find_if(displays.begin(), displays.end(),
                                    [&](const AttachedDisplay& display) { return display.deviceName == name; });
    return found == displays.end() ? nullptr : &*found;
}

bool hasIdentical(const std::vector<AttachedDisplay>& displays, const AttachedDisplay& display) {
    return std::find(displays.begin(), displays.end(), display) != displays.end();
}

bool sameDesktop(const std::vector<AttachedDisplay>& before, const std::vector<AttachedDisplay>& after) {
    if (before.size() != after.size()) return false;
    return std::all_of(before.begin(), before.end(),
                       [&](const AttachedDisplay& display) { return hasIdentical(after, display); });
}

bool offersDefaultMode(const HelperSystem& system, std::u16string_view name) {
    const std::vector<SupportedMode> modes = supportedDisplayModes(system, name);
    return std::find(modes.begin(), modes.end(), SupportedMode{1920, 1080, 60}) != modes.end();
}

ModeRequest detached(ModeRequest mode) {
    mode.fields = kDetachFields;
    mode.settings.width = 0;
    mode.settings.height = 0;
    return mode;
}

bool ownedSourceStillOwned(const HelperSystem& system, const VirtualDisplayStatus& earlier, std::u16string_view name) {
    if (!isInteractiveConsoleSession(system)) return false;
    const VirtualDisplayStatus now = collectVirtualDisplayStatus(system);
    if (!now.owned || now.deviceCount != 1 || now.foreignDeviceCount != 0 ||
        !host::equalsIgnoringAsciiCase(now.chosenInstanceId, earlier.chosenInstanceId)) {
        return false;
    }
    std::int32_t status = 0;
    const std::vector<std::u16string> sources = ownedAdapterSources(system, now.chosenInstanceId, status);
    return status == 0 && std::find(sources.begin(), sources.end(), name) != sources.end();
}

struct SourcePlan {
    ModeRequest saved;
    ModeRequest target;
    bool active = false;
    bool change = false;
    bool wasPrimary = false;
};

}  // namespace

std::vector<AttachedDisplay> planOwnedTopology(const std::vector<AttachedDisplay>& displays,
                                               const std::vector<std::u16string>& ownedNames, int count) {
    requireCondition((count == 1 || count == 2) && ownedNames.size() == 2 && ownedNames[0] != ownedNames[1],
                     "invalid_owned_topology");
    const auto primaries = std::count_if(displays.begin(), displays.end(), [](const AttachedDisplay& d) { return d.primary; });
    requireCondition(primaries == 1, "existing_primary_display_unavailable");
    const AttachedDisplay& primary = *std::find_if(displays.begin(), displays.end(), [](const AttachedDisplay& d) { return d.primary; });
    std::vector<AttachedDisplay> plan;
    for (const AttachedDisplay& display : displays) {
        if (display.deviceName == ownedNames[0] || display.deviceName == ownedNames[1]) plan.push_back(display);
    }
    std::stable_sort(plan.begin(), plan.end(), [](const AttachedDisplay& a, const AttachedDisplay& b) {
        if (a.primary != b.primary) return a.primary;
        if (a.left != b.left) return a.left < b.left;
        if (a.top != b.top) return a.top < b.top;
        return a.deviceName < b.deviceName;
    });
    if (plan.size() > static_cast<std::size_t>(count)) plan.resize(static_cast<std::size_t>(count));
    std::int64_t right = 0;
    for (const AttachedDisplay& display : displays) right = std::max(right, std::int64_t{display.left} + display.width);
    for (const std::u16string& name : ownedNames) {
        if (plan.size() >= static_cast<std::size_t>(count)) break;
        if (findByName(plan, name)) continue;
        requireCondition(right + 1920 <= 2147483647 && primary.top <= 2147482567, "display_layout_out_of_range");
        plan.push_back({name, static_cast<std::int32_t>(right), primary.top, 1920, 1080, false, 60});
        right += 1920;
    }
    return plan;
}

std::string applyOwnedTopology(const HelperSystem& system, int count, bool probeOnly) {
    const VirtualDisplayStatus status = collectVirtualDisplayStatus(system);
    requireCondition(!viewportRecoveryPending(system, status), "viewport_recovery_required");
    requireCondition(status.owned && status.deviceReady && status.deviceCount == 1 && status.foreignDeviceCount == 0 &&
                         !status.vendorPathConflict,
                     "no_exclusive_owned_virtual_display");
    requireCondition(isInteractiveConsoleSession(system), "interactive_console_required");
    requireCondition(system.defaultInputDesktop(), "interactive_desktop_locked");
    requireCondition(!status.rebootRequired, "reboot_required");
    std::int32_t sourceStatus = 0;
    const std::vector<std::u16string> owned = ownedAdapterSources(system, status.chosenInstanceId, sourceStatus);
    requireCondition(sourceStatus == 0 && owned.size() == 2, "owned_virtual_sources_unavailable");

    const std::vector<AttachedDisplay> before = listAttachedDisplays(system);
    const std::vector<AttachedDisplay> plan = planOwnedTopology(before, owned, count);
    SourcePlan sources[2];
    for (std::size_t i = 0; i < 2; ++i) {
        SourcePlan& source = sources[i];
        const AttachedDisplay* now = findByName(before, owned[i]);
        const bool wanted = findByName(plan, owned[i]) != nullptr;
        source.active = now != nullptr;
        if (now) {
            const std::optional<ModeRequest> current = system.savedMode(owned[i], false);
            requireCondition(current.has_value(), "virtual_display_mode_unavailable");
            source.saved = *current;
            source.wasPrimary = now->primary;
        } else {
            source.saved = detached(ModeRequest{});
        }
        if (!wanted && now) {
            requireCondition(!now->primary, "topology_would_disable_primary");
            source.target = detached(source.saved);
            source.change = true;
        } else if (wanted && !now) {
            requireCondition(offersDefaultMode(system, owned[i]), "virtual_display_mode_not_supported");
            const AttachedDisplay& place = *findByName(plan, owned[i]);
            source.target = ModeRequest{kFieldPosition | kFieldBitsPerPixel | kFieldWidth | kFieldHeight | kFieldFrequency,
                                        DisplaySettings{place.left, place.top, 1920, 1080, 32, 60}};
            source.change = true;
        }
        if (source.change) {
            requireCondition(system.changeDisplaySettings(owned[i], source.target, kChangeTest) == kChangeSuccessful,
                             "virtual_display_topology_not_supported");
        }
    }

    if (probeOnly) {
        const std::vector<AttachedDisplay> plan1 = planOwnedTopology(before, owned, 1);
        for (std::size_t j = 0; j < 2; ++j) {
            requireCondition(offersDefaultMode(system, owned[j]), "virtual_display_mode_not_supported");
            const AttachedDisplay* now = findByName(before, owned[j]);
            if (!now || findByName(plan1, owned[j])) continue;
            requireCondition(!now->primary, "topology_would_disable_primary");
            requireCondition(
                system.changeDisplaySettings(owned[j], detached(sources[j].saved), kChangeTest) == kChangeSuccessful,
                "virtual_display_topology_not_supported");
        }
        requireCondition(!status.displays.empty() && status.displays.size() <= 2, "virtual_display_not_active_in_session");
        requireCondition(sameDesktop(before, listAttachedDisplays(system)), "display_topology_changed");
        requireCondition(isInteractiveConsoleSession(system) && system.defaultInputDesktop(),
                         "interactive_console_required");
        return "{\"topologySupported\":true,\"ownedSourceCount\":2,\"displayModesApplied\":false,\"state\":" +
               virtualDisplayStatusJson(system, collectVirtualDisplayStatus(system)) + "}\n";
    }

    std::vector<std::size_t> applied;
    try {
        requireCondition(sameDesktop(before, listAttachedDisplays(system)), "display_topology_changed");
        for (std::size_t i = 0; i < 2; ++i) {
            if (!sources[i].change) continue;
            requireCondition(system.defaultInputDesktop(), "interactive_desktop_locked");
            requireCondition(ownedSourceStillOwned(system, status, owned[i]), "owned_source_identity_changed");
            applied.push_back(i);
            requireCondition(
                system.changeDisplaySettings(owned[i], sources[i].target, kChangeUpdateRegistry) == kChangeSuccessful,
                "virtual_display_topology_failed");
        }
        const std::vector<AttachedDisplay> after = listAttachedDisplays(system);
        for (const AttachedDisplay& display : before) {
            const bool ownedName = display.deviceName == owned[0] || display.deviceName == owned[1];
            if (ownedName && !findByName(plan, display.deviceName)) {
                requireCondition(!findByName(after, display.deviceName), "virtual_display_detach_not_applied");
            } else {
                requireCondition(hasIdentical(after, display), "existing_display_changed");
            }
        }
        const auto ownedAfter = std::count_if(after.begin(), after.end(), [&](const AttachedDisplay& d) {
            return d.deviceName == owned[0] || d.deviceName == owned[1];
        });
        requireCondition(std::all_of(plan.begin(), plan.end(), [&](const AttachedDisplay& d) { return hasIdentical(after, d); }) &&
                             ownedAfter == count,
                         "virtual_display_topology_not_applied");
    } catch (const std::exception& failure) {
        bool complete = true;
        for (auto at = applied.rbegin(); at != applied.rend(); ++at) {
            const std::size_t i = *at;
            // A source that cannot be put back, or whose owner cannot be read, leaves the rollback
            // incomplete; the walk still restores the others.
            try {
                const std::uint32_t flags = kChangeUpdateRegistry | (sources[i].wasPrimary ? kChangeSetPrimary : 0u);
                if (!ownedSourceStillOwned(system, status, owned[i]) ||
                    system.changeDisplaySettings(owned[i], sources[i].saved, flags) != kChangeSuccessful) {
                    complete = false;
                }
            } catch (const std::exception&) {
                complete = false;
            }
        }
        try {
            if (!sameDesktop(before, listAttachedDisplays(system))) complete = false;
        } catch (const std::exception&) {
            complete = false;
        }
        if (!complete) throw std::runtime_error("topology_rollback_incomplete");
        throw;
    }
    return "{\"topologyApplied\":true,\"activeDisplayCountRequested\":" + std::to_string(count) +
           ",\"configurationPending\":false,\"state\":" +
           virtualDisplayStatusJson(system, collectVirtualDisplayStatus(system)) + "}\n";
}

std::string runTopologyTests(const HelperSystem& system) {
    const AttachedDisplay physical{u"physical", -1280, 100, 2560, 1440, true, 75};
    const AttachedDisplay owned0{u"owned0", 1280, 100, 1280, 720, false, 60};
    const AttachedDisplay owned1{u"owned1", 2560, 100, 1920, 1080, false, 60};
    const std::vector<std::u16string> names = {u"owned0", u"owned1"};
    {
        const auto plan = planOwnedTopology({physical, owned0, owned1}, names, 1);
        requireCondition(plan.size() == 1 && plan[0] == owned0, "topology_keep_existing_mode_failed");
    }
    {
        const auto plan = planOwnedTopology({physical, owned0}, names, 2);
        requireCondition(plan.size() == 2 && plan[0] == owned0 && plan[1].deviceName == u"owned1" &&
                             plan[1].left == 2560 && plan[1].top == 100 && !plan[1].primary,
                         "topology_add_without_moving_failed");
    }
    {
        AttachedDisplay side = physical;
        side.primary = false;
        AttachedDisplay primaryOwned = owned1;
        primaryOwned.primary = true;
        const auto plan = planOwnedTopology({side, owned0, primaryOwned}, names, 1);
        requireCondition(plan.size() == 1 && plan[0] == primaryOwned, "topology_primary_preservation_failed");
    }
    {
        const auto plan = planOwnedTopology({physical, owned0, owned1}, names, 2);
        requireCondition(plan.size() == 2 && plan[0] == owned0 && plan[1] == owned1,
                         "topology_noop_mode_preservation_failed");
    }
    AttachedDisplay side = physical;
    side.primary = false;
    requireCondition(planRefused([&] { planOwnedTopology({side, owned0, owned1}, names, 1); }),
                     "topology_missing_primary_not_rejected");
    requireCondition(planRefused([&] { planOwnedTopology({physical, owned0, owned1}, names, 3); }),
                     "topology_invalid_count_not_rejected");
    requireCondition(planRefused([&] { planOwnedTopology({physical, owned0}, {u"owned0", u"owned0"}, 2); }),
                     "topology_duplicate_sources_not_rejected");
    VirtualDisplayStatus status;
    status.installed = true;
    status.deviceReady = true;
    status.owned = true;
    status.deviceCount = 1;
    status.rebootStatusAvailable = true;
    status.displays = {owned0};
    requireCondition(statusReason(system, status, true).empty(), "single_active_source_misreported_pending");
    return "{\"topologyPlanTestsPassed\":true,\"operatingSystemChanged\":false,\"virtualDisplayRuntimeTest\":false}\n";
}

std::string runWarpTest(const HelperSystem& system) {
    const std::optional<std::uint32_t> level = system.warpFeatureLevel();
    requireCondition(level.has_value(), "warp_unavailable");
    return "{\"warpDeviceCreated\":true,\"featureLevel\":" + std::to_string(*level) +
           ",\"virtualDisplayRuntimeTest\":false}\n";
}

}  // namespace display_helper
