// What a single-monitor resize reports: the worker's result and failure messages on the native
// display path, and the outcome the service reads back from a result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "display/topology/resize_requests.h"
#include "display/virtual/worker/stream_resize.h"
#include "foundation/text/json.h"

namespace host {

struct NativeResizeOutcome {
    std::uint32_t nativeStage = 0;
    std::uint32_t nativeError = 0;
    std::uint32_t profileStage = 0;
    std::uint32_t nativeReason = 0;
    bool consoleReturned = false;
    friend bool operator==(const NativeResizeOutcome&, const NativeResizeOutcome&) = default;
};

// The member when it is a whole number from 0 to maximum.
std::optional<std::uint32_t> readOptionalUnsigned(const Json& message, std::string_view key, std::uint32_t maximum);
// None for a malformed result, and for an "ok" result that reports any stage, error or reason.
std::optional<NativeResizeOutcome> parseNativeResizeOutcome(const Json& message);

// The nine stage timings of a resize, in this order: suspend, display, sdk, settle, confirm
// (the display change's), start, capture, encoder, audio (the restarted stream's).
using ResizeStages = std::array<std::uint32_t, 9>;
inline constexpr std::uint32_t kResizeStageCapMs = 600000;
// {"suspendMs":..,"displayMs":..,...,"audioMs":..}: always all nine members.
std::string resizeStagesJson(const ResizeStages& stages);
// A measured duration as a stage value: negative counts 0, longer than the cap counts the cap.
std::uint32_t resizeStageMs(std::int64_t ms);
// The object with "resizeStages" set (or replaced); any other value comes back unchanged.
Json withResizeStages(Json message, const ResizeStages& stages);

// "worker.resize.result" of the native display path. Throws what displayStateJson throws.
std::string nativeResizeResultJson(const StreamResize& resize, const WorkerViewportResult& result,
                                   std::uint32_t profileStage, bool desktopAvailable);
// "stream.resize.failed" of the native display path, with the change's rollback report.
std::string nativeResizeFailedJson(const StreamResize& resize, const WorkerViewportResult& result);
// "worker.initial.result" of an initial viewport on the native display: the reasons and the
// unchanged and restored flags only on failure, and the result's stream as the command.
std::string initialViewportResultJson(const StreamResize& resize, const WorkerViewportResult& result,
                                      bool desktopAvailable);

}  // namespace host
