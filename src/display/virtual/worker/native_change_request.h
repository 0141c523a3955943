// The worker's side of a guarded native change: one request of the transaction (prepare, commit,
// rollback, restored) sent to the service on the worker pipe, and the checks that turn the
// service's reply into a verdict the transaction can rely on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "display/topology/resize_requests.h"
#include "display/virtual/exchange/display_operation.h"
#include "display/virtual/worker/stream_resize_budget.h"
#include "foundation/text/json.h"
#include "pipe/pipe_frame.h"

namespace host {

// The outcome of one request. Sent but not validly answered reads as a change that may have
// been applied: recoveryRequired stays true.
struct NativeWorkerViewportReply {
    bool sent = false;
    bool answered = false;
    bool accepted = false;
    bool driverChangeAttempted = false;
    bool pending = false;
    bool recoveryRequired = false;
    Json snapshot;
    std::string reason = "native_change_transport_failed";
};

// The worker pipe as one exchange uses it; handle takes every other message that arrives while
// the exchange waits (empty: such a message ends the exchange).
struct NativeRequestPipe {
    std::function<bool(const std::string& text)> send;
    std::function<std::optional<Json>(std::uint32_t timeoutMs)> receive;
    std::function<bool(const Json& message)> handle;
};

inline constexpr std::size_t kNativeRequestTextLimit = 65536;
inline constexpr std::uint32_t kNativeReplyWaitMs = 15000;

// Never throws. The count family expects its reply as the next frame (pipe.handle is not used).
NativeWorkerViewportReply sendNativeCountRequest(const NativeCountRequest& request, const std::string& type,
                                                 const std::string& leaseKey, bool windowsVerified,
                                                 const std::string& baselineText, const StreamResizeBudget& budget,
                                                 const NativeRequestPipe& pipe);

// The viewport family: other messages go to pipe.handle while the exchange waits.
NativeWorkerViewportReply sendNativeViewportRequest(const StreamResize& request, const std::string& type,
                                                    const std::string& leaseKey, bool windowsVerified,
                                                    const StreamResizeBudget& budget, const NativeRequestPipe& pipe,
                                                    const std::string& baselineText);
// The tracks family, likewise.
NativeWorkerViewportReply sendNativeTracksRequest(const NativeTrackResize& request, const std::string& type,
                                                  const std::string& leaseKey, bool windowsVerified,
                                                  const std::string& baselineText, const StreamResizeBudget& budget,
                                                  const NativeRequestPipe& pipe);

// send: one text frame under the write mutex; receive: one text frame of at most 65 536 bytes,
// parsed (a parse failure throws to the exchange), anything else none. The pipe, the stop flag
// and the mutex are borrowed.
NativeRequestPipe nativeWorkerPipe(const PipeHandle& pipe, const std::atomic<bool>& stopFlag, std::mutex& writeMutex,
                                   std::function<bool(const Json&)> handle = {});

// The viewport sender bound to the worker pipe; the pipe, the stop flag and the mutex are borrowed.
NativeWorkerViewportReply requestNativeWorkerViewport(const PipeHandle& pipe, const StreamResize& request,
                                                      const std::string& type, const std::string& leaseKey,
                                                      bool windowsVerified, const StreamResizeBudget& budget,
                                                      const std::atomic<bool>& stopFlag, std::mutex& writeMutex,
                                                      std::function<bool(const Json&)> handle,
                                                      const std::string& baselineText);

// Tells the service that a resize needed no topology change: the viewport or the tracks
// family's "unchanged", always Windows-verified.
NativeWorkerViewportReply sendNativeUnchangedNotice(const std::variant<StreamResize, NativeTrackResize>& request,
                                                    const std::string& leaseKey, const StreamResizeBudget& budget,
                                                    const NativeRequestPipe& pipe, const std::string& baselineText);

}  // namespace host
