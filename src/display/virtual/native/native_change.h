// The service's side of the worker's guarded native changes: the verdict of one step, the
// conditions the service checks before it acts on a "worker.native.count.*" request, and the
// handler that turns a request into its reply.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "display/journals/recovery_scope.h"
#include "display/topology/resize_requests.h"
#include "display/virtual/exchange/display_operation.h"
#include "foundation/text/json.h"

namespace host {

class NativeDisplayService;

// The verdict of one step and the state it left.
struct NativeChangeOutcome {
    bool accepted = false;
    bool driverChangeAttempted = false;
    bool pending = false;  // a change is open and not committed
    bool recoveryRequired = false;
    std::string snapshot;  // the state text; empty when it could not be built
};

// What the running host display operation allows, rebuilt for every count request.
struct NativeCountAuthorization {
    std::string operationId;
    std::string nonce;
    std::int32_t count = 0;
    std::int64_t deadline = 0;  // steady milliseconds
    bool authorized = false;    // native mode on and the operation waits for the applied result
    bool notCancelled = false;
    bool consoleActive = false;
    bool unlocked = false;
    std::optional<NativeRecoveryScope> scope;
    std::function<std::int64_t()> clock;
};

struct NativeChangeDispatch {
    bool claimed = false;
    std::string reply;  // empty: nothing to send
};

inline constexpr std::size_t kNativeLeaseKeyLimit = 2048;

// What the session's bridge allows for a viewport or tracks request, rebuilt for every request.
template <typename Request>
struct NativeResizeAuthorizationFor {
    std::optional<Request> request;  // the resize the bridge sent the worker and still awaits
    std::int64_t deadline = 0;       // steady milliseconds
    bool nativeEnabled = false;
    bool consoleActive = false;
    bool unlocked = false;
    bool stopping = false;
    std::optional<NativeRecoveryScope> scope;
    std::function<std::int64_t()> clock;
};
using NativeResizeAuthorization = NativeResizeAuthorizationFor<StreamResize>;
using NativeTracksResizeAuthorization = NativeResizeAuthorizationFor<NativeTrackResize>;

// Claims every "worker.native." type it does not know, without a reply.
NativeChangeDispatch answerWorkerNativeViewportResize(const Json& message, const NativeResizeAuthorization& authorization,
                                                      NativeDisplayService* service);
std::string nativeViewportResizeReplyText(const std::string& type, const NativeResizeAuthorization& authorization,
                                          const NativeChangeOutcome& outcome, const std::string& reason);

// Claims every "worker.native.tracks." type it does not know, without a reply.
NativeChangeDispatch answerWorkerNativeTracksResize(const Json& message,
                                                    const NativeTracksResizeAuthorization& authorization,
                                                    NativeDisplayService* service);
std::string nativeTracksResizeReplyText(const std::string& type, const NativeTracksResizeAuthorization& authorization,
                                        const NativeChangeOutcome& outcome, const std::string& reason);

// Claims every "worker.native.count." type; an unknown one is claimed without a reply.
NativeChangeDispatch answerWorkerNativeCount(const Json& message, const NativeCountAuthorization& authorization,
                                             NativeDisplayService* service);
// The reply always echoes the authorized request, never the worker's copy.
std::string nativeCountReplyText(const std::string& type, const NativeCountAuthorization& authorization,
                                 const NativeChangeOutcome& outcome, const std::string& reason);

}  // namespace host
