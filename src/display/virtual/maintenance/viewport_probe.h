// What the virtual display can do for a session when the display helper answers for it: monitor
// control and viewport provisioning, asked of the helper's "topology-status" and
// "viewport-status", optionally within a time budget.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "display/virtual/display_helper_runner.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

struct ViewportProbeAccess {
    std::function<DisplayHelperOutput(const std::u16string& operation, std::uint32_t timeoutMs)> runHelper;
    std::function<std::int64_t()> now;  // milliseconds of a steady clock
    bool interactive = false;
    bool console = false;
    bool administrator = false;
    bool clipboardSupported = false;
    std::function<bool()> cancelled;
    std::function<bool()> nativeEnabled;
    std::function<DisplayState()> nativeStatus;
};

// The helper can switch between one and two owned monitors in this session.
bool helperTopologyReady(const Json& topologyStatus, const DisplayState& state, bool interactive, bool console);
// The helper's viewport-status answer promises the viewport sizes the host asks for.
bool viewportSupportVerified(const Json& viewportStatus, const DisplayState& state, bool interactive, bool console,
                             bool administrator);
// Sets viewportProvisioning and error from one viewport-status run.
void applyViewportStatus(DisplayState& state, const DisplayHelperOutput& run, bool interactive, bool console,
                         bool administrator);

// Throws std::runtime_error("Invalid viewport probe budget") unless 1 <= budgetMs <= 10000. No
// helper run outlasts the budget's deadline or 5000 ms, and none starts after the deadline.
DisplayState probeViewportSupport(std::uint32_t budgetMs, const ViewportProbeAccess& access);

struct WorkerDisplayStatusAccess {
    std::function<DisplayHelperOutput(const std::u16string& operation, std::uint32_t timeoutMs)> runHelper;
    bool interactive = false;
    bool console = false;
    bool administrator = false;
    std::function<bool()> clipboardSupported;
    std::function<bool()> nativeEnabled;
    std::function<DisplayState()> nativeStatus;
    // The native display's configuration allows a viewport trial for this state and session.
    std::function<bool(const DisplayState& state, bool privilegedConsole)> nativeViewportTrial;
    std::function<DisplayState()> displayStatus;  // the fallback when the helper cannot answer
};

// What the worker in the interactive session can do with the display: never throws on the
// helper path; the reason goes into the state's error.
DisplayState workerDisplayStatus(const WorkerDisplayStatusAccess& access);

// The error of a session that may not use the helper: interactive, console and administrator as
// taken; empty when all three hold.
std::string sessionRestrictionReason(bool interactive, bool console, bool administrator);

}  // namespace host
