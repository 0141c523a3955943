// A single-monitor stream's resize in the worker: the checks around one viewport application,
// the display state and desktop monitors before and after it, and the stream description the
// session goes on with. The application itself is a slot: the display helper, or the native
// change that wraps this operation.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "display/topology/resize_requests.h"
#include "display/virtual/display_helper_runner.h"
#include "display/virtual/worker/stream_resize_budget.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"
#include "media/selection/capture_selection.h"

namespace host {

struct WorkerViewportResult {
    bool ok = false;
    std::string reason = "resize_failed";
    Json stream;   // the session's stream description at the new size; used only when ok
    Json details;  // what the viewport application reported
    DisplayState display = [] {
        DisplayState d;
        d.foreignDeviceCount = 1;
        return d;
    }();
    std::uint32_t nativeStage = 0;
    std::uint32_t nativeError = 0;
    std::uint32_t nativeReason = 0;
    bool consoleReturned = false;
    bool unchanged = false;
    bool restored = false;
    // Why the display needs recovery after this result; empty when it does not.
    std::string recoveryReason;
};

struct StreamResizeAccess {
    std::function<DisplayState(std::uint32_t waitMs)> displayState;
    std::function<std::vector<CaptureMonitor>()> monitors;
    std::function<bool()> consoleReady;
    std::function<bool()> administrator;
    std::function<DisplayHelperOutput(const std::u16string& deviceName, int width, int height, std::uint32_t waitMs)>
        applyViewport;
};

// Never throws.
WorkerViewportResult applyWorkerStreamResize(const Json& description, const StreamResize& resize,
                                             const std::string& monitorId, StreamResizeAccess access,
                                             const StreamResizeBudget& budget);

// The desktop monitors that are none of the state's displays, by size, primary flag and adapter,
// without their places: a foreign monitor may move while an owned one changes size.
using ForeignMonitorSize = std::tuple<bool, std::int32_t, std::int32_t, std::u16string>;
std::set<ForeignMonitorSize> monitorsOutsideDisplayState(const std::vector<CaptureMonitor>& monitors,
                                                         const DisplayState& state);

}  // namespace host
