// Waiting for the desktop to show the owned monitors after a display change: a stable rectangle
// of one owned output, and the session start's wait for the single primary owned monitor "0" of
// the stream's size. Both take their clock and pause from the caller, so they run against a
// test clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "display/topology/ccd/ccd_records.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"
#include "media/frame/pixel_rect.h"
#include "media/selection/capture_selection.h"

namespace host {

// Probes the output until two readings in a row give the same rectangle (a reading without one
// breaks the chain); nothing at the deadline or when `stop` is set.
std::optional<capture::PixelRect> settledOwnedOutput(
    const std::function<std::optional<capture::PixelRect>()>& probe,
    const std::function<void(std::chrono::milliseconds)>& sleep,
    const std::function<std::chrono::steady_clock::time_point()>& clock, std::chrono::steady_clock::time_point deadline,
    const std::atomic<bool>& stop, std::chrono::milliseconds interval);

struct SelectedTopologyAccess {
    std::function<DisplayState()> status;  // the native display status; never throws
    // The desktop's monitors from one monitor walk; nothing when the walk failed, stopped on a
    // monitor it could not identify, or found none or more than 64.
    std::function<std::optional<std::vector<CaptureMonitor>>()> monitors;
    std::function<bool()> clipboardWindow;  // whether the worker's clipboard window can be made
    std::function<std::uint64_t()> now;     // monotonic milliseconds
    std::function<void(std::uint32_t milliseconds)> sleep;
};

// Whether the state shows one primary owned monitor "0" of width x height (beside at most the
// owned monitor "1"), not in a remote session, that the request (its "monitor" empty or "0")
// captures alone as exactly that area. On success the request becomes the checked copy: its
// "monitor" reads "0" and its capture members are written. Never throws.
bool selectedTopologyMatches(Json& request, const DisplayState& state, std::uint32_t width, std::uint32_t height,
                             const std::vector<CaptureMonitor>& monitors);

// Polls every 15 ms for up to 2500 ms until selectedTopologyMatches passes, and then answers the
// state with clipboardSupported from the clipboard probe; nothing (the request unchanged) when
// the time runs out. Never throws.
std::optional<DisplayState> waitForSelectedMonitorTopology(Json& request, std::uint32_t width, std::uint32_t height,
                                                           const SelectedTopologyAccess& access);

// Polls every 50 ms for up to 2500 ms until the state shows the owned display ready and clean
// with exactly these targets (same id and size, "0" alone primary), each one selecting exactly
// one of the desktop's monitors; nothing when the time runs out. The clipboard slot is not used.
// Never throws.
std::optional<DisplayState> waitForOwnedMonitorTopology(std::span<const NativeDisplayTarget> targets,
                                                        const SelectedTopologyAccess& access);

}  // namespace host
