// The worker has no access to the virtual display driver: it asks the service to set the
// number of owned monitors or their sizes over the service-worker pipe, and the service answers
// with a snapshot of the owned monitors. Both sides of that exchange, and the service's strict
// reading of the worker's report of a tracks start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "display/v2/v2_topology.h"
#include "foundation/diagnostics/display_state.h"
#include "foundation/text/json.h"

namespace host {

// ---- Service side ----

struct DisplayV2Dispatch {
    bool handled = false;
    std::string reply;  // empty for a malformed request
};

struct DisplayV2CountRequest {
    bool valid = false;
    std::string nonce;
    std::uint32_t count = 0;
};
struct DisplayV2SizeRequest {
    bool valid = false;
    std::string nonce;
    std::string monitor;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct DisplayV2SizesRequest {
    bool valid = false;
    std::string nonce;
    std::vector<DisplayV2Output> outputs;
};

DisplayV2CountRequest parseDisplayV2CountRequest(const Json& message);
DisplayV2SizeRequest parseDisplayV2SizeRequest(const Json& message);
DisplayV2SizesRequest parseDisplayV2SizesRequest(const Json& message);
std::string displayV2CountResultJson(const std::string& nonce, const std::optional<std::string>& snapshot);
std::string displayV2SizeResultJson(const std::string& nonce, const std::optional<std::string>& snapshot);
std::string displayV2SizesResultJson(const std::string& nonce, const std::optional<std::string>& snapshot);

// Each returns the native display state text after a change, nothing when refused or failed.
using DisplayV2SizeOperation =
    std::function<std::optional<std::string>(const std::string& monitor, std::uint32_t width, std::uint32_t height)>;
using DisplayV2CountOperation = std::function<std::optional<std::string>(std::uint32_t count)>;
using DisplayV2SizesOperation = std::function<std::optional<std::string>(std::span<const DisplayV2Output> outputs)>;

// Never throws; an operation's exception reads as a refusal.
DisplayV2Dispatch handleDisplayV2Request(const Json& message, bool allowed, const DisplayV2SizeOperation& size,
                                         const DisplayV2CountOperation& count, const DisplayV2SizesOperation& sizes);

// ---- Worker side ----

bool validDisplayV2Nonce(const std::string& nonce);
std::string displayV2CountRequestJson(const std::string& nonce, std::uint32_t count);
std::string displayV2SizeRequestJson(const std::string& nonce, const std::string& monitor, std::uint32_t width,
                                     std::uint32_t height);
std::string displayV2SizesRequestJson(const std::string& nonce, std::span<const DisplayV2Output> outputs);
bool isStaleDisplayV2Reply(const Json& message, const std::string& nonce);

struct DisplayV2RequestChannel {
    std::function<bool(const std::string& text)> send;
    std::function<std::optional<Json>(std::uint32_t waitMs)> receive;
    std::function<bool(const Json& message)> otherMessage;  // may be empty
    std::uint32_t timeoutMs = 5000;
    std::function<std::uint64_t()> now;
    // The owned monitors of a native display snapshot; throws for a bad one.
    std::function<std::vector<NativeDisplayTarget>(const Json& snapshot)> parseTargets;
};

using DisplayV2Targets = std::optional<std::vector<NativeDisplayTarget>>;
DisplayV2Targets requestDisplayV2Count(const std::string& nonce, std::uint32_t count,
                                       const DisplayV2RequestChannel& channel);
DisplayV2Targets requestDisplayV2Size(const std::string& nonce, const std::string& monitor, std::uint32_t width,
                                      std::uint32_t height, const DisplayV2RequestChannel& channel);
DisplayV2Targets requestDisplayV2Sizes(const std::string& nonce, std::span<const DisplayV2Output> outputs,
                                       const DisplayV2RequestChannel& channel);

// ---- The worker's report of a tracks start ----

// The worker's "worker.v2.tracks.started"; valid only for the 14-member form of the session.
struct TracksStarted {
    bool valid = false;
    bool ok = false;
    bool consoleRemoved = false;
    bool consoleProof = false;
    bool consoleIdentified = false;
    bool restoreAttempted = false;
    bool restored = false;
    bool desktopAvailable = false;
    std::int32_t nativeStage = -1;
    std::int64_t nativeError = -1;
    std::uint32_t foreignCount = 0;
    std::int32_t restoreStage = 0;
    DisplayState display;
};

// Never throws; any deviation gives an invalid report.
TracksStarted parseTracksStarted(const Json& message, const std::string& sessionId,
                                 const std::function<DisplayState(const Json&)>& parseDisplayState);

}  // namespace host
