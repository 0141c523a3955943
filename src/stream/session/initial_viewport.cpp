#include "stream/session/initial_viewport.h"

#include <stdexcept>

#include "display/topology/owned_monitor_selection.h"
#include "display/topology/readiness/display_readiness.h"
#include "display/virtual/native/native_display_state.h"
#include "foundation/text/text.h"
#include "media/selection/capture_selection.h"
#include "stream/session/initial_layout.h"

namespace host {

namespace {

constexpr const char* kCommandMembers[] = {"requestId",     "resizeId",      "epoch",
                                           "captureLeft",   "captureTop",    "captureWidth",
                                           "captureHeight", "displayDeviceName", "captureDisplays"};

bool numberIs(const Json& object, const char* key, double expected) {
    const Json& value = jsonMember(&object, key);
    return value.isNumber() && std::get<double>(value) == expected;
}

// The owned monitor "0" alone, ready, outside a remote session.
bool singleOwnedMonitor(const DisplayState& display, const std::string& id) {
    return virtualDisplayReady(display) && !display.remoteSession && display.monitors.size() == 1 &&
           display.monitors[0].id == id;
}

}  // namespace

WorkerViewportResult applyInitialViewport(const Json& description, NativeWorkerViewportAccess access,
                                          const StreamResizeBudget& budget) {
    WorkerViewportResult result;
    result.reason = "unsupported_display_mode";
    result.nativeStage = 1;
    result.unchanged = true;
    bool attempted = false;
    try {
        const std::optional<StreamResize> resize = parseInitialViewport(description, true);
        if (!resize) return result;
        budget.take(1, 0);
        if (!access.consoleReady() || !access.administrator() || !access.topology.interactive()) return result;
        result.display = access.displayState(budget.take(10000, 0));
        if (!singleOwnedMonitor(result.display, "0")) {
            result.reason = "monitor_not_available";
            return result;
        }
        Json selected = description;
        if (applyCaptureSelection(selected, result.display, access.monitors()).monitors.size() != 1) {
            result.reason = "monitor_not_available";
            return result;
        }

        attempted = true;
        result = applyNativeWorkerViewport(selected, *resize, resize->monitor, access, budget);
        if (!result.ok) return result;

        // The change was committed: whatever fails from here leaves it in place.
        result.unchanged = false;
        budget.take(1, 0);
        if (!access.consoleReady() || !access.administrator() || !access.topology.interactive())
            throw std::runtime_error("resize_failed");
        result.display = access.displayState(budget.take(10000, 0));
        const DisplayState& shown = result.display;
        if (!singleOwnedMonitor(shown, resize->monitor) || shown.monitors[0].width != resize->width ||
            shown.monitors[0].height != resize->height)
            throw std::runtime_error("resize_failed");
        if (!result.stream.isObject()) throw std::runtime_error("resize_failed");
        const CaptureSelection selection = applyCaptureSelection(result.stream, shown, access.monitors());
        if (selection.monitors.size() != 1 ||
            selection.monitors[0].rect.right - selection.monitors[0].rect.left != std::int64_t{resize->width} ||
            selection.monitors[0].rect.bottom - selection.monitors[0].rect.top != std::int64_t{resize->height})
            throw std::runtime_error("resize_failed");
        // The stream keeps the session's encoder size; the viewport is the display's.
        setJsonNumber(result.stream, "width", jsonNumber(&jsonMember(&description, "width"), 0));
        setJsonNumber(result.stream, "height", jsonNumber(&jsonMember(&description, "height"), 0));
        std::get<JsonObject>(result.stream).erase("initialViewport");
        if (!checkInitialViewportReply(description, result.stream, shown, *resize))
            throw std::runtime_error("resize_failed");
        budget.take(1, 0);
        result.reason.clear();
        return result;
    } catch (...) {
    }
    result.ok = false;
    result.reason = "resize_failed";
    if (result.nativeStage == 0) result.nativeStage = 9;
    if (attempted) result.unchanged = false;
    result.display.activeDisplay = 0;
    result.display.viewportProvisioning = 0;
    return result;
}

bool checkInitialViewportReply(const Json& sessionStart, const Json& command, const DisplayState& display,
                               const StreamResize& request) {
    try {
        if (!satisfiesViewport(display, request) || !command.isObject() || jsonHasMember(command, "initialViewport"))
            return false;
        if (jsonString(&jsonMember(&command, "sessionId")) != request.sessionId ||
            jsonString(&jsonMember(&command, "requestId")) != request.requestId ||
            jsonString(&jsonMember(&command, "resizeId")) != request.resizeId ||
            !numberIs(command, "epoch", request.epoch))
            return false;
        Json expected = sessionStart;
        std::get<JsonObject>(expected).erase("initialViewport");
        for (const char* key : kCommandMembers) {
            if (!jsonHasMember(command, key)) return false;
            std::get<JsonObject>(expected)[key] = jsonMember(&command, key);
        }
        if (!jsonEquals(command, expected)) return false;

        const DisplayMonitor& monitor = display.monitors[0];
        if (!numberIs(command, "captureWidth", request.width) || !numberIs(command, "captureHeight", request.height) ||
            !numberIs(command, "captureLeft", monitor.left) || !numberIs(command, "captureTop", monitor.top) ||
            jsonString(&jsonMember(&command, "displayDeviceName")) != monitor.displayDeviceName)
            return false;
        const capture::PixelRect area{monitor.left, monitor.top, monitor.left + static_cast<std::int32_t>(request.width),
                                      monitor.top + static_cast<std::int32_t>(request.height)};
        const CaptureSelection selection = parseCaptureDisplays(command, area);
        // The service sees no desktop: the selection must describe itself consistently.
        validateCaptureSelection(selection, selection.monitors);
        return selection.monitors.size() == 1 && selection.monitors[0].name == toWide(monitor.displayDeviceName) &&
               selection.monitors[0].rect == area;
    } catch (...) {
        return false;
    }
}

std::optional<NativeMaintenanceRecord> parseWorkerInitialResult(const Json& message, std::uint32_t windowsSessionId,
                                                                const std::string& expectedSignature,
                                                                const Json& currentState, const Json& startState) {
    try {
        const Json& ok = jsonMember(&message, "ok");
        if (!message.isObject() || jsonString(&jsonMember(&message, "type")) != "worker.initial.result" || !ok.isBool() ||
            std::get<bool>(ok) || expectedSignature.empty() || windowsSessionId == 0 || windowsSessionId == 0xFFFFFFFFu)
            return std::nullopt;
        const bool unchanged = jsonMember(&message, "unchanged") == Json(true);
        if (!unchanged && jsonMember(&message, "restored") != Json(true)) return std::nullopt;
        double stage = 0;
        double reason = 0;
        if (!jsonWholeNumberAtMost(&jsonMember(&message, "nativeStage"), unchanged ? 2 : 9, stage))
            return std::nullopt;
        if (jsonHasMember(message, "nativeReason") &&
            (!jsonWholeNumberAtMost(&jsonMember(&message, "nativeReason"), 255, reason) ||
             (reason > 38 && reason != 255)))
            return std::nullopt;
        if (jsonMember(&currentState, "configurationPending") != Json(false) ||
            jsonMember(&currentState, "recoveryRequired") == Json(true))
            return std::nullopt;
        const std::string current = nativeDisplayStateSignature(currentState);
        if (unchanged) {
            if (current != expectedSignature) return std::nullopt;
        } else {
            // A restore gives new outputs of the same shape: the start's state vouches for them.
            if (nativeDisplayStateSignature(startState) != expectedSignature ||
                jsonString(&jsonMember(&currentState, "deviceInstanceId")) !=
                    jsonString(&jsonMember(&startState, "deviceInstanceId")))
                return std::nullopt;
            const std::vector<NativeDisplayTarget> now = parseNativeDisplayTargets(currentState);
            const std::vector<NativeDisplayTarget> then = parseNativeDisplayTargets(startState);
            if (now.size() != then.size()) return std::nullopt;
            for (std::size_t i = 0; i < now.size(); ++i)
                if (now[i].id != then[i].id || now[i].adapterLow != then[i].adapterLow ||
                    now[i].adapterHigh != then[i].adapterHigh || now[i].width != then[i].width ||
                    now[i].height != then[i].height)
                    return std::nullopt;
        }
        return NativeMaintenanceRecord{windowsSessionId, current, static_cast<std::uint32_t>(stage),
                                       static_cast<std::uint32_t>(reason)};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace host
