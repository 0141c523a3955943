// The broker's console transfer as the service and the worker it starts in the session to move
// carry it out over the worker's pipe: "worker.console.prepare", "worker.console.prepared",
// "worker.console.apply", "worker.console.result"; the service then waits until its own view
// shows the session on the console and answers the broker with one "host.console.result".
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "accounts/console_readiness.h"
#include "accounts/console_transfer.h"
#include "accounts/qemu/qemu_handoff.h"
#include "display/virtual/exchange/display_operation.h"
#include "foundation/text/json.h"

namespace host {

inline constexpr std::int64_t kConsoleTransferDeadlineMs = 15000;
inline constexpr std::size_t kConsoleWorkerReplyMaxBytes = 4096;

// The bridge's current console operation (a console transfer; the QEMU hand-off shares the slot).
struct ConsoleOperation {
    DisplayOperationCorrelation correlation;
    WindowsSessionReadiness readiness;
    std::atomic<std::int64_t> workerDeadline{0};  // steady ms
    std::atomic<bool> cancelled{false};
    bool active = false;  // true for a QEMU hand-off

    // A QEMU hand-off's own fields, under the console operation mutex; qemu.cancelled points at
    // `cancelled`.
    std::uint32_t sessionId = 0;
    NativeConsoleModelProof proof;
    std::string leaseKey;
    QemuConsoleHandOffRecord qemu;
    std::unique_ptr<QemuHandOffWorker> workerProcess;  // a worker that outlived its teardown
};

// {"type":"host.console.result",..,"ok":..,"attempted":false,"reason":..} of a refused prepare.
std::string consoleImmediateResult(const DisplayOperationCorrelation& correlation, bool ok, const std::string& reason);
// The final form of a started transfer, with "systemError".
std::string consoleFinalResult(const DisplayOperationCorrelation& correlation, bool ok, bool attempted,
                               const std::string& reason, std::uint32_t systemError);

// {"sessionId":..,"authenticationLow":..,"authenticationHigh":..,"userSid":"S-.."}; throws
// "windows_session_unknown" for a binding without a valid session or SID.
std::string streamConsoleBindingJson(const StreamConsoleBinding& binding);
// Throws std::runtime_error "windows_session_unknown".
StreamConsoleBinding parseStreamConsoleBinding(const Json& value);

// The worker in the session to move, as the service's transfer thread talks to it.
struct ConsoleWorkerLink {
    virtual ~ConsoleWorkerLink() = default;
    // Writes one text frame; false when it cannot (the operation's cancel flag stops the write).
    virtual bool send(const std::string& text) = 0;
    // The next frame within timeoutMs: its text, or nothing for a time-out, a failure or a
    // binary frame.
    virtual std::optional<std::string> receive(std::int64_t timeoutMs) = 0;
};

struct ConsoleTransferServiceAccess {
    // Starts the worker in the session; throws WindowsOperationError when it cannot.
    std::function<std::unique_ptr<ConsoleWorkerLink>(std::uint32_t sessionId, const std::atomic<bool>& stop)>
        launchWorker;
    // The service's readiness view now.
    std::function<WindowsSessionReadiness()> readiness;
    std::function<std::int64_t()> nowMs;  // steady clock
    std::function<void()> wait;           // 100 ms
};

// Runs an accepted transfer to its end and returns the final "host.console.result" text.
std::string runConsoleTransferProtocol(ConsoleOperation& operation, const ConsoleTransferServiceAccess& access);

// The worker side.
struct StreamConsoleWorkerAccess {
    std::function<bool(const std::string& text)> send;
    // The next text frame of at most 4096 bytes, parsed; nothing on time-out. Parse failures throw.
    std::function<std::optional<Json>(std::int64_t timeoutMs)> receive;
    std::function<StreamConsoleBinding()> currentBinding;
    std::function<ConsoleTransferObservation()> observe;
    // Throws WindowsOperationError "WTSConnectSessionW" when Windows refuses.
    std::function<bool(std::uint32_t sourceSessionId, std::uint32_t consoleSessionId)> connect;
    std::function<std::int64_t()> now;
    std::function<void()> wait;
    std::function<bool()> stopping;
};

// Handles one "worker.console.prepare". Throws "windows_session_unknown" or the correlation
// reader's error for a malformed prepare, which is not answered.
void prepareStreamConsoleWorker(const Json& message, const StreamConsoleWorkerAccess& access);

// The worker's binding to the real system (the pipe functions are the caller's).
StreamConsoleWorkerAccess platformStreamConsoleWorkerAccess(std::function<bool(const std::string&)> send,
                                                            std::function<std::optional<Json>(std::int64_t)> receive,
                                                            std::function<bool()> stopping);

}  // namespace host
