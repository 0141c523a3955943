// The worker's side of a host display operation: the prepared answer, the service's decision,
// the count change by the route that fits (display v2, the native change, or the display
// helper's topology operation) and the result, each answer carrying the display state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "display/v2/v2_access.h"
#include "display/virtual/display_helper_runner.h"
#include "display/virtual/exchange/display_operation.h"
#include "display/virtual/worker/native_worker_count.h"
#include "display/virtual/worker/stream_resize_budget.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

struct WorkerDisplayAccess {
    std::function<DisplayState()> displayState;
    std::function<bool()> consoleReady;
    std::function<bool()> administrator;
    std::function<DisplayHelperOutput(int count)> runTopology;
    std::function<bool()> nativeModeEnabled;
};

// What a display v2 count change reports back to the operation.
struct WorkerDisplayV2Outcome {
    bool ok = false;
    std::uint32_t stage = 0;
    std::uint32_t error = 0;
    std::uint32_t secondError = 0;
    std::string summary;  // the ,"v2":{...} fragment
    std::optional<DisplayState> observed;
};

// The pipe and the change routes one operation goes through.
struct WorkerDisplayRoutes {
    std::function<bool(const std::string& text)> send;
    // One frame within the time-out: its text, or none for a failure, a time-out or a binary frame.
    std::function<std::optional<std::string>(std::uint32_t timeoutMs)> receive;
    std::function<std::int64_t()> steadyNow;
    // The prepare's "workerDeadlineMs"; throws for a missing, late or too distant deadline.
    std::function<std::int64_t(const Json& prepare, std::int64_t now)> workerDeadline;
    std::function<bool()> stopped;
    std::function<NativeWorkerCountResult(const NativeCountRequest& request, const StreamResizeBudget& budget)>
        nativeCount;
    // remainingMs: the time left before the prepare's worker deadline.
    std::function<WorkerDisplayV2Outcome(const NativeCountRequest& request, std::int64_t remainingMs)> v2Count;
};

// The display v2 count change of one host display request on `access`, whose captureAvailable
// slot it fills with `observe` (what the session sees once Windows shows the owned monitors;
// nothing when it does not within its wait). The change ends 15 s before the worker deadline,
// but is given at least 1 s; what it throws is a failure at its last stage.
WorkerDisplayV2Outcome runWorkerDisplayV2Count(
    DisplayV2Access access, const NativeCountRequest& request, std::int64_t remainingMs,
    std::function<std::optional<DisplayState>(std::span<const NativeDisplayTarget> targets)> observe);

inline constexpr std::uint32_t kDisplayDecisionWaitMs = 5000;
inline constexpr std::size_t kDisplayDecisionLimit = 4096;

// Answers what it can and returns; the readers of the prepare's correlation and count, and of
// the decision's, throw through.
void configureWorkerDisplays(const Json& prepare, WorkerDisplayAccess access, const WorkerDisplayRoutes& routes);

}  // namespace host
