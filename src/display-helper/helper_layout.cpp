#include "display-helper/helper_layout.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>

#include "display-helper/helper_output.h"

namespace display_helper {

std::vector<AttachedDisplay> planVirtualLayout(const std::vector<AttachedDisplay>& attached,
                                               const std::vector<std::u16string>& sources) {
    if (sources.size() != 2 || sources[0] == sources[1]) throw std::runtime_error("virtual_display_count_not_two");
    std::int64_t rightEdge = 0;
    std::int64_t top = 0;
    bool anyExisting = false;
    bool anyPrimary = false;
    for (const AttachedDisplay& display : attached) {
        if (display.deviceName == sources[0] || display.deviceName == sources[1]) continue;
        anyExisting = true;
        rightEdge = std::max(rightEdge, std::int64_t{display.left} + std::int64_t{display.width});
        if (display.primary) {
            anyPrimary = true;
            top = display.top;
        }
    }
    if (anyExisting && !anyPrimary) throw std::runtime_error("existing_primary_display_unavailable");
    constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
    if (rightEdge + 3840 > kMax || top > kMax - 1080) throw std::runtime_error("display_layout_out_of_range");
    const auto left = static_cast<std::int32_t>(rightEdge);
    const auto row = static_cast<std::int32_t>(top);
    return {
        AttachedDisplay{sources[0], left, row, 1920, 1080, !anyExisting, 60},
        AttachedDisplay{sources[1], left + 1920, row, 1920, 1080, false, 60},
    };
}

bool isDescendantDevNode(std::uint32_t node, std::uint32_t ancestor,
                         const std::function<std::optional<std::uint32_t>(std::uint32_t)>& parentOf) {
    std::set<std::uint32_t> passed{node};
    std::uint32_t current = node;
    for (int step = 0; step < 16; ++step) {
        const std::optional<std::uint32_t> parent = parentOf(current);
        if (!parent || *parent == current || passed.count(*parent) != 0) return false;
        if (*parent == ancestor) return true;
        passed.insert(*parent);
        current = *parent;
    }
    return false;
}

namespace {

bool isDescendantInTestTree(std::uint32_t node, std::uint32_t ancestor) {
    static const std::map<std::uint32_t, std::uint32_t> parents = {{11, 10}, {12, 10}, {21, 20}, {10, 1}, {20, 1}};
    return isDescendantDevNode(node, ancestor, [](std::uint32_t n) -> std::optional<std::uint32_t> {
        const auto found = parents.find(n);
        if (found == parents.end()) return std::nullopt;
        return found->second;
    });
}

}  // namespace

bool planRefused(const std::function<void()>& plan) {
    try {
        plan();
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

std::string runPlanTests(const HelperSystem& system) {
    const AttachedDisplay fixture{u"physical", -1280, 100, 2560, 1440, true, 75};
    const std::vector<std::u16string> owned = {u"owned0", u"owned1"};
    {
        const auto plan = planVirtualLayout({fixture}, owned);
        requireCondition(plan.size() == 2 && plan[0] == AttachedDisplay{u"owned0", 1280, 100, 1920, 1080, false, 60} &&
                             plan[1].left == 3200 && plan[1].top == 100 && !plan[1].primary,
                         "layout_test_failed");
    }
    {
        const auto plan = planVirtualLayout({}, owned);
        requireCondition(plan.size() == 2 && plan[0].primary && plan[0].left == 0 && plan[1].left == 1920,
                         "headless_layout_test_failed");
    }
    requireCondition(planRefused([] { planVirtualLayout({}, {u"owned0", u"owned0"}); }), "duplicate_source_test_failed");
    AttachedDisplay notPrimary = fixture;
    notPrimary.primary = false;
    requireCondition(planRefused([&] { planVirtualLayout({notPrimary}, owned); }), "existing_primary_test_failed");

    requireCondition(isDescendantInTestTree(11, 10) && isDescendantInTestTree(12, 10) && !isDescendantInTestTree(21, 10),
                     "monitor_ownership_test_failed");
    const bool loop = isDescendantDevNode(1, 3, [](std::uint32_t n) -> std::optional<std::uint32_t> {
        return n == 1 ? 2u : 1u;
    });
    const bool chain = isDescendantDevNode(1, 100, [](std::uint32_t n) -> std::optional<std::uint32_t> { return n + 1; });
    requireCondition(!loop && !chain, "monitor_ancestry_bound_test_failed");

    VirtualDisplayStatus status;
    status.installed = true;
    requireCondition(statusReason(system, status, false) == "virtual_display_not_owned", "unowned_status_test_failed");
    status.owned = true;
    status.foreignDeviceCount = 1;
    requireCondition(statusReason(system, status, false) == "existing_virtual_display_requires_review",
                     "foreign_status_test_failed");
    status.foreignDeviceCount = 0;
    status.vendorPathConflict = true;
    requireCondition(statusReason(system, status, false) == "shared_vendor_path_conflict",
                     "vendor_conflict_status_test_failed");
    status.vendorPathConflict = false;
    status.rebootRequired = true;
    requireCondition(statusReason(system, status, false) == "reboot_required", "restart_status_test_failed");
    status.rebootRequired = false;
    requireCondition(statusReason(system, status, false) == "virtual_display_device_not_ready",
                     "problem_status_test_failed");
    status.deviceReady = true;
    requireCondition(statusReason(system, status, false) == "interactive_console_required" &&
                         statusReason(system, status, true) == "virtual_display_not_active_in_session",
                     "console_status_test_failed");
    return "{\"layoutTestsPassed\":true,\"ownershipTestsPassed\":true,\"diagnosticTestsPassed\":true,"
           "\"operatingSystemChanged\":false,\"virtualDisplayRuntimeTest\":false}\n";
}

}  // namespace display_helper
