// The worker's part of the display mode catalog: it checks that it may drive the display helper
// in this session, relays the helper's catalog status to the service and, when an update is due
// and the service says apply, runs the update and relays its answer. A session where it may not
// run the helper answers with a deferred catalog of its own, so the service records a deferral.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/virtual/display_helper_runner.h"
#include "foundation/text/json.h"

namespace host {

struct WorkerCatalogAccess {
    // "mode-catalog-status" within 10000 ms when statusOnly, else "mode-catalog" within 85000 ms.
    std::function<DisplayHelperOutput(bool statusOnly)> runHelper;
    std::function<bool()> consoleReady;  // the unlocked console session with the input desktop
    std::function<bool()> privileged;    // the process is an administrator's
};

struct WorkerCatalogPipe {
    std::function<bool(const std::string& text)> send;
    // One text frame within the time-out; nothing for a failure, a time-out or a binary frame.
    std::function<std::optional<std::string>(std::uint32_t timeoutMs)> receive;
    std::function<bool()> stopped;
};

inline constexpr std::uint32_t kCatalogDecisionWaitMs = 5000;
inline constexpr std::size_t kCatalogDecisionLimit = 4096;

// {"deferred":true,"readOnly":true,"modeCatalogReady":false,"catalogChanged":false,
// "deviceRestartAttempted":false,"reason":R} with exit code 0.
DisplayHelperOutput deferredCatalogOutput(const std::string& reason);

// "worker.catalog.prepare". An invalid correlation throws "Invalid display operation
// correlation" and nothing is answered; a follow-up that is not JSON throws its parse error.
void handleCatalogPrepare(const Json& prepare, const WorkerCatalogAccess& access, const WorkerCatalogPipe& pipe);

// The worker's table: the display helper and this session's console and administrator facts
// (the input desktop check is the capture side's and is handed in).
WorkerCatalogAccess nativeWorkerCatalogAccess(std::function<bool()> inputDesktopCurrent);

}  // namespace host
