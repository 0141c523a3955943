#include "display/topology/owned_monitor_selection.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

#include "display/topology/readiness/display_readiness.h"
#include "foundation/text/text.h"

namespace host {

CaptureSelection selectOwnedMonitors(const DisplayState& state, const std::string& selection,
                                     const std::vector<CaptureMonitor>& present) {
    if (!virtualDisplayReady(state) || state.monitors.size() > 2) throw std::runtime_error("Owned virtual displays are required");
    const std::string wanted = selection.empty() ? "0" : selection;
    if (wanted != "0" && wanted != "1" && wanted != "all") throw std::runtime_error("Unsupported virtual monitor selection");
    CaptureSelection result;
    for (const DisplayMonitor& display : state.monitors) {
        if (display.id != "0" && display.id != "1") throw std::runtime_error("Unknown owned virtual monitor");
        if (wanted != "all" && wanted != display.id) continue;
        if (display.width == 0 || display.height == 0 ||
            std::int64_t{display.left} + display.width > INT32_MAX || std::int64_t{display.top} + display.height > INT32_MAX) {
            throw std::runtime_error("Invalid owned virtual monitor geometry");
        }
        const capture::PixelRect rect{display.left, display.top, static_cast<std::int32_t>(display.left + std::int64_t{display.width}),
                                      static_cast<std::int32_t>(display.top + std::int64_t{display.height})};
        CaptureMonitor monitor;
        monitor.name = toWide(display.displayDeviceName);
        monitor.rect = rect;
        for (const CaptureMonitor& m : present) {
            if (m.name == monitor.name && m.rect == rect) monitor.identity = m.identity;
        }
        if (result.monitors.empty()) {
            result.area = rect;
        } else {
            result.area = {std::min(result.area.left, rect.left), std::min(result.area.top, rect.top),
                           std::max(result.area.right, rect.right), std::max(result.area.bottom, rect.bottom)};
        }
        result.monitors.push_back(std::move(monitor));
    }
    if (wanted == "all" && result.monitors.size() != 2) {
        throw std::runtime_error("Both owned virtual monitors are required for all selection");
    }
    validateCaptureSelection(result, present);
    return result;
}

CaptureSelection applyCaptureSelection(Json& description, const DisplayState& state,
                                       const std::vector<CaptureMonitor>& present) {
    CaptureSelection selection = selectOwnedMonitors(state, jsonString(&jsonMember(&description, "monitor")), present);
    const capture::PixelRect& area = selection.area;
    setJsonNumber(description, "captureLeft", area.left);
    setJsonNumber(description, "captureTop", area.top);
    setJsonNumber(description, "captureWidth", area.width());
    setJsonNumber(description, "captureHeight", area.height());
    setJsonString(description, "displayDeviceName", selection.monitors.size() == 1 ? toUtf8(selection.monitors[0].name) : "");
    JsonArray displays;
    for (const CaptureMonitor& m : selection.monitors) {
        JsonObject display;
        display.emplace("left", Json(m.rect.left));
        display.emplace("top", Json(m.rect.top));
        display.emplace("right", Json(m.rect.right));
        display.emplace("bottom", Json(m.rect.bottom));
        display.emplace("name", Json(toUtf8(m.name)));
        display.emplace("identity", Json(toUtf8(m.identity)));
        displays.emplace_back(std::move(display));
    }
    std::get<JsonObject>(description)["captureDisplays"] = Json(std::move(displays));
    return selection;
}

}  // namespace host
