#include "display/virtual/exchange/owned_monitor_waits.h"

#include <algorithm>

#include "display/topology/readiness/display_readiness.h"
#include "display/topology/owned_monitor_selection.h"
#include "foundation/text/text.h"
#include "input/settled_rects.h"

namespace host {

std::optional<capture::PixelRect> settledOwnedOutput(
    const std::function<std::optional<capture::PixelRect>()>& probe,
    const std::function<void(std::chrono::milliseconds)>& sleep,
    const std::function<std::chrono::steady_clock::time_point()>& clock, std::chrono::steady_clock::time_point deadline,
    const std::atomic<bool>& stop, std::chrono::milliseconds interval) {
    const auto asList = [&probe]() -> std::optional<std::vector<InputRect>> {
        const std::optional<capture::PixelRect> rect = probe();
        if (!rect) return std::nullopt;
        return std::vector<InputRect>{InputRect{rect->left, rect->top, rect->right, rect->bottom}};
    };
    const std::optional<std::vector<InputRect>> settled = awaitSettledRects(asList, sleep, clock, deadline, stop, interval);
    if (!settled || settled->empty()) return std::nullopt;
    const InputRect& r = settled->front();
    return capture::PixelRect{r.left, r.top, r.right, r.bottom};
}

bool selectedTopologyMatches(Json& request, const DisplayState& state, std::uint32_t width, std::uint32_t height,
                             const std::vector<CaptureMonitor>& monitors) {
    try {
        if (!virtualDisplayReady(state) || state.remoteSession) return false;
        if (state.monitors.empty() || state.monitors.size() > 2) return false;
        const DisplayMonitor* first = nullptr;
        for (const DisplayMonitor& m : state.monitors) {
            if (m.id != "0") continue;
            if (first) return false;
            first = &m;
        }
        if (!first || first->width != width || first->height != height || !first->primary) return false;
        const Json& monitor = jsonMember(&request, "monitor");
        if (monitor.isString() && !std::get<std::string>(monitor).empty() && std::get<std::string>(monitor) != "0")
            return false;
        Json copy = request;
        setJsonString(copy, "monitor", "0");
        const CaptureSelection selection = applyCaptureSelection(copy, state, monitors);
        if (selection.monitors.size() != 1 || selection.monitors.front().name != toWide(first->displayDeviceName) ||
            std::int64_t{selection.area.right} - selection.area.left != width ||
            std::int64_t{selection.area.bottom} - selection.area.top != height)
            return false;
        request = std::move(copy);
        return true;
    } catch (...) {
        return false;
    }
}

std::optional<DisplayState> waitForSelectedMonitorTopology(Json& request, std::uint32_t width, std::uint32_t height,
                                                           const SelectedTopologyAccess& access) {
    constexpr std::uint64_t kBudgetMs = 2500;
    constexpr std::uint32_t kPollMs = 15;
    const std::uint64_t deadline = access.now() + kBudgetMs;
    for (;;) {
        try {
            DisplayState state = access.status();
            const std::optional<std::vector<CaptureMonitor>> monitors = access.monitors();
            if (monitors && selectedTopologyMatches(request, state, width, height, *monitors)) {
                state.clipboardSupported = access.clipboardWindow && access.clipboardWindow() ? 1 : 0;
                return state;
            }
        } catch (...) {
            // An attempt that fails counts as one that did not match.
        }
        if (access.now() >= deadline) return std::nullopt;
        access.sleep(kPollMs);
    }
}

namespace {

bool ownedTopologyShown(std::span<const NativeDisplayTarget> targets, const DisplayState& state,
                        const std::vector<CaptureMonitor>& monitors) {
    if (!state.installed || !state.deviceReady || !state.activeDisplay || !state.owned || state.recoveryRequired ||
        state.configurationPending || state.rebootRequired || state.foreignDeviceCount != 0)
        return false;
    if (state.width < 320 || state.width > 536870911u || state.height < 180 || state.height > 2147483647u) return false;
    if (!state.displayDeviceName.starts_with("\\\\.\\DISPLAY") || state.monitors.size() != targets.size()) return false;
    for (const NativeDisplayTarget& target : targets) {
        const auto display = std::find_if(state.monitors.begin(), state.monitors.end(),
                                          [&](const DisplayMonitor& m) { return m.id == target.id; });
        if (display == state.monitors.end() || display->width != target.width || display->height != target.height ||
            display->primary != (target.id == "0"))
            return false;
        try {
            if (selectOwnedMonitors(state, target.id, monitors).monitors.size() != 1) return false;
        } catch (...) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<DisplayState> waitForOwnedMonitorTopology(std::span<const NativeDisplayTarget> targets,
                                                        const SelectedTopologyAccess& access) {
    constexpr std::uint64_t kBudgetMs = 2500;
    constexpr std::uint32_t kPollMs = 50;
    try {
        const std::uint64_t deadline = access.now() + kBudgetMs;
        for (;;) {
            try {
                const DisplayState state = access.status();
                const std::optional<std::vector<CaptureMonitor>> monitors = access.monitors();
                if (monitors && !monitors->empty() && monitors->size() <= 64 && ownedTopologyShown(targets, state, *monitors))
                    return state;
            } catch (...) {
                // A reading that fails counts as one that did not match.
            }
            if (access.now() >= deadline) return std::nullopt;
            access.sleep(kPollMs);
        }
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace host
