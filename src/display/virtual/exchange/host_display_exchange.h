// The display side of a host display operation: a worker started in the operation's session is
// taken through prepare and apply (or cancel) on its pipe, its display requests are served in
// between, and with the native provider the change is confirmed with the native display service
// or rolled back there.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "display/v2/v2_requests.h"
#include "display/virtual/exchange/display_count_gate.h"
#include "display/virtual/exchange/display_operation.h"
#include "foundation/text/json.h"

namespace host {

// One worker of the operation, ended when the link goes.
class DisplayWorkerLink {
public:
    virtual ~DisplayWorkerLink() = default;
    // One text frame; false when it could not be written.
    virtual bool send(const std::string& text) = 0;
    // One frame within the wait: its text, or nothing for a failure, a time-out or a binary frame.
    virtual std::optional<std::string> receive(std::int64_t timeoutMs) = 0;
    // Ends the worker now (the destructor does it otherwise); true when its process is gone.
    virtual bool end() { return false; }
    // Ends the worker's job at once with the exit code, callable from any thread while the
    // link lives; it holds its own handle of the job, so it must go before the link. Empty,
    // with the Windows error, when it cannot be made.
    virtual std::function<void(std::uint32_t exitCode)> jobTerminator(std::uint32_t& error) {
        error = 50;  // ERROR_NOT_SUPPORTED
        return {};
    }
};

// Starts a worker bound to the service in the session; throws when it cannot.
using DisplayWorkerLauncher =
    std::function<std::unique_ptr<DisplayWorkerLink>(std::uint32_t sessionId, const std::atomic<bool>& stop)>;

inline constexpr std::int64_t kDisplayOperationBudgetMs = 25000;
inline constexpr std::int64_t kDisplayPreparedWaitMs = 12000;
inline constexpr std::int64_t kDisplayResultWaitMs = 30000;
inline constexpr std::size_t kDisplayWorkerMessageLimit = 65536;

struct HostDisplayExchangeAccess {
    DisplayWorkerLauncher launch;
    std::function<std::int64_t()> steadyMs;
    // The session is the active console user's and unlocked.
    std::function<bool(std::uint32_t sessionId)> sessionQualifies;
    bool native = false;  // the native display provider is on
    bool v2 = false;      // and its display manager v2 runs
    // The worker's display requests while it works, given whether "worker.display.apply" went
    // out and the operation's deadline (steady ms): the reply when the message was one of them
    // (an empty reply: it was malformed or refused without an answer), nothing when it was not.
    using WorkerRequest =
        std::function<std::optional<std::string>(const Json& message, bool applyPhase, std::int64_t deadlineMs)>;
    WorkerRequest displayV2Request;
    WorkerRequest nativeCountRequest;
    // The native display service: confirm the count change, roll back the operation's pending
    // change, and the published state text.
    std::function<bool(const NativeCountRequest& request, bool succeeded)> finishCountChange;
    std::function<void(const NativeCountRequest& request)> rollbackPendingCount;
    std::function<std::string()> nativeStateJson;
};

// Never throws: every failure is in the outcome.
HostDisplayOutcome runHostDisplayExchange(const PendingDisplayOperation& operation,
                                          const HostDisplayExchangeAccess& access);

// The worker's first message that the exchange does not serve itself, within `waitMs`. Throws
// "Display worker response unavailable" (time-out, broken pipe, binary or oversized frame),
// "Display worker v2 response failed", "Display worker native response failed", and the parse
// errors of the message.
Json awaitDisplayWorkerMessage(DisplayWorkerLink& link, std::int64_t waitMs, bool applyPhase,
                               std::int64_t operationDeadlineMs, const HostDisplayExchangeAccess& access);

// A display v2 worker's request while the operation waits for its worker: the reply as
// `displayV2Request` answers. A size passes to `resize` only in the apply phase; a count goes
// through the operation's count gate (`displayCountGate`); "sizes" are never served here.
std::optional<std::string> hostDisplayV2Request(const Json& message, bool applyPhase, std::int64_t deadlineMs,
                                                const PendingDisplayOperation& operation,
                                                const DisplayCountGateAccess& gate,
                                                const DisplayV2SizeOperation& resize);

class NativeDisplayService;
// The service's binding for one operation: the native provider's state, its count and display
// v2 requests with the operation's authorization, and the session checks of this machine.
HostDisplayExchangeAccess serviceDisplayExchangeAccess(NativeDisplayService& native,
                                                       const PendingDisplayOperation& operation,
                                                       DisplayWorkerLauncher launch);

}  // namespace host
