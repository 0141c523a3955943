#include "display/virtual/worker/stream_resize.h"

#include <algorithm>
#include <stdexcept>

#include "display/topology/owned_monitor_selection.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/worker/native_worker_checks.h"
#include "foundation/text/text.h"

namespace host {

namespace {

bool isTrue(const Json& object, std::string_view key) {
    const Json& value = jsonMember(&object, key);
    return value.isBool() && std::get<bool>(value);
}

bool isFalse(const Json& object, std::string_view key) {
    const Json& value = jsonMember(&object, key);
    return value.isBool() && !std::get<bool>(value);
}

double numberOr(const Json& object, std::string_view key, double fallback) {
    const Json& value = jsonMember(&object, key);
    return value.isNumber() ? std::get<double>(value) : fallback;
}

bool ownedName(const DisplayState& state, const std::u16string& name) {
    return std::any_of(state.monitors.begin(), state.monitors.end(),
                       [&](const DisplayMonitor& d) { return toWide(d.displayDeviceName) == name; });
}

// The marks an application reported stay on the state even when a later read no longer shows them.
void carryMarks(DisplayState& state, bool recovery, bool pending, bool reboot) {
    state.recoveryRequired = state.recoveryRequired || recovery;
    state.configurationPending = state.configurationPending || pending;
    state.rebootRequired = state.rebootRequired || reboot;
}

}  // namespace

std::set<ForeignMonitorSize> monitorsOutsideDisplayState(const std::vector<CaptureMonitor>& monitors,
                                                         const DisplayState& state) {
    std::set<ForeignMonitorSize> set;
    for (const CaptureMonitor& m : monitors)
        if (!ownedName(state, m.name))
            set.emplace(m.primary, m.rect.bottom - m.rect.top, m.rect.right - m.rect.left, m.identity);
    return set;
}

WorkerViewportResult applyWorkerStreamResize(const Json& description, const StreamResize& resize,
                                             const std::string& monitorId, StreamResizeAccess access,
                                             const StreamResizeBudget& budget) {
    WorkerViewportResult result;
    auto failWith = [&](const char* reason) {
        result.reason = reason;
        return result;
    };
    try {
        const std::optional<ViewportEncoderSize> limits = parseViewportEncoderLimits(description);
        result.display = access.displayState(budget.take(10000, 0));
        if (budget.spent()) throw std::runtime_error("resize_failed");
        if (!access.consoleReady() || !access.administrator()) return failWith("resize_failed");

        const std::string sessionId = jsonString(&jsonMember(&description, "sessionId"));
        if (jsonString(&jsonMember(&description, "resizeProtocol")) != "epoch-v1" || sessionId != resize.sessionId ||
            resize.monitor != monitorId || numberOr(description, "epoch", 0) >= resize.epoch ||
            !result.display.viewportProvisioning)
            return failWith("unsupported_display_mode");

        const std::string deviceName = jsonString(&jsonMember(&description, "displayDeviceName"));
        const auto entry = std::find_if(result.display.monitors.begin(), result.display.monitors.end(),
                                        [&](const DisplayMonitor& d) {
                                            return d.id == monitorId && d.displayDeviceName == deviceName;
                                        });
        if (entry == result.display.monitors.end()) return failWith("monitor_not_available");
        const DisplayMonitor owned = *entry;

        const DisplayState before = result.display;
        const std::vector<CaptureMonitor> monitorsBefore = access.monitors();
        Json selectionCopy = description;
        setJsonString(selectionCopy, "monitor", owned.id);
        if (applyCaptureSelection(selectionCopy, result.display, monitorsBefore).monitors.size() != 1)
            return failWith("monitor_not_available");
        if (!access.consoleReady() || !access.administrator()) return failWith("resize_failed");

        const std::uint32_t wait = budget.take(75000, 20000);
        result.reason = "display_change_failed";
        const DisplayHelperOutput out = access.applyViewport(toWide(owned.displayDeviceName),
                                                             static_cast<int>(resize.width),
                                                             static_cast<int>(resize.height), wait);
        result.details = out.output;
        const Json& details = result.details;
        const bool recovery = isTrue(details, "recoveryRequired"), pending = isTrue(details, "configurationPending"),
                   reboot = isTrue(details, "rebootRequired");
        carryMarks(result.display, recovery, pending, reboot);
        result.display.activeDisplay = 0;
        result.display.viewportProvisioning = 0;

        result.display = access.displayState(budget.take(10000, 0));
        carryMarks(result.display, recovery, pending, reboot);
        budget.take(1, 0);

        const bool applied =
            out.exitCode == 0 && !out.timedOut && isTrue(details, "viewportApplied") &&
            isFalse(details, "configurationPending") && numberOr(details, "width", -1) == resize.width &&
            numberOr(details, "height", -1) == resize.height && numberOr(details, "refreshRate", 0) == 60 &&
            access.consoleReady() && virtualDisplayReady(result.display) &&
            result.display.monitors.size() == before.monitors.size();
        if (!applied) return failWith("display_change_failed");

        const std::string targetDevice = jsonString(&jsonMember(&details, "targetDisplayDeviceName"));
        const std::string targetId = jsonString(&jsonMember(&details, "targetMonitorId"));
        const bool targetShown = std::any_of(
            result.display.monitors.begin(), result.display.monitors.end(), [&](const DisplayMonitor& d) {
                return d.id == resize.monitor && d.id == targetId && d.displayDeviceName == targetDevice &&
                       d.width == resize.width && d.height == resize.height;
            });
        if (!targetShown) return failWith("monitor_not_available");

        Json stream = description;
        setJsonString(stream, "type", "session.start");
        setJsonString(stream, "requestId", resize.requestId);
        setJsonString(stream, "resizeId", resize.resizeId);
        setJsonNumber(stream, "epoch", resize.epoch);
        setJsonNumber(stream, "width", limits ? limits->width : resize.width);
        setJsonNumber(stream, "height", limits ? limits->height : resize.height);
        setJsonNumber(stream, "fps", resize.fps);
        setJsonString(stream, "monitor", targetId);
        result.stream = stream;

        const std::vector<CaptureMonitor> monitorsAfter = access.monitors();
        const bool foreignKept =
            isTrue(details, "foreignGeometryVerified")
                ? monitorsOutsideDisplayState(monitorsAfter, result.display) ==
                      monitorsOutsideDisplayState(monitorsBefore, before)
                : foreignMonitorSet(monitorsAfter, result.display) == foreignMonitorSet(monitorsBefore, before);
        if (!foreignKept) return failWith("display_change_failed");

        for (const DisplayMonitor& e : before.monitors) {
            const auto f = std::find_if(result.display.monitors.begin(), result.display.monitors.end(),
                                        [&](const DisplayMonitor& d) { return d.id == e.id; });
            if (f == result.display.monitors.end() || f->primary != e.primary) return failWith("display_change_failed");
            if (e.id != resize.monitor && (f->width != e.width || f->height != e.height))
                return failWith("display_change_failed");
            if (!selectsOneOwnedMonitor(result.display, f->id, monitorsAfter)) return failWith("display_change_failed");
            const std::u16string name = toWide(f->displayDeviceName);
            const bool onDesktop = std::any_of(monitorsAfter.begin(), monitorsAfter.end(), [&](const CaptureMonitor& m) {
                return m.name == name && m.primary == f->primary;
            });
            if (!onDesktop) return failWith("display_change_failed");
        }

        const CaptureSelection selection = applyCaptureSelection(result.stream, result.display, monitorsAfter);
        if (selection.monitors.size() != 1 || selection.monitors[0].name != toWide(targetDevice) ||
            selection.monitors[0].rect.right - selection.monitors[0].rect.left != static_cast<std::int64_t>(resize.width) ||
            selection.monitors[0].rect.bottom - selection.monitors[0].rect.top != static_cast<std::int64_t>(resize.height))
            return failWith("display_change_failed");

        budget.take(1, 0);
        result.ok = true;
        result.reason.clear();
        return result;
    } catch (...) {
    }
    result.ok = false;
    result.display.activeDisplay = 0;
    result.display.viewportProvisioning = 0;
    bool deadlinePassed = false;
    try {
        deadlinePassed = budget.clock() >= budget.deadlineMs;
    } catch (...) {
    }
    result.display.error = deadlinePassed ? "viewport_probe_timeout" : "viewport_probe_failed";
    try {
        DisplayState state = access.displayState(budget.take(10000, 0));
        budget.take(1, 0);
        carryMarks(state, result.display.recoveryRequired || isTrue(result.details, "recoveryRequired"),
                   result.display.configurationPending || isTrue(result.details, "configurationPending"),
                   result.display.rebootRequired || isTrue(result.details, "rebootRequired"));
        result.display = state;
    } catch (...) {
    }
    return result;
}

}  // namespace host
