// The exchanges between a session's worker launch and its session start: the display v2 start
// or the initial viewport preparation, the initial track preparation, the console profile lease
// with its crash-safe launch record, then the session start itself. Which of them run follows
// from the session's launch flags; every wait is bounded by the pipe read time-out or the
// bridge's worker deadline, and nothing is retried.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "foundation/text/json.h"
#include "foundation/diagnostics/start_stages.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/session/session_thread.h"

namespace host {

// What refused answers leave for the session thread's choice of the client's reason.
struct LaunchMarks {
    bool hostMaintenance = false;         // a native maintenance record was kept
    bool unsupportedDisplayMode = false;  // the display cannot take the requested mode
};

// Runs on the session thread, the only reader of the worker pipe. Takes the bridge's display
// state mutex only to judge answers and for the lease check, never across pipe I/O.
class LaunchExchange {
public:
    LaunchExchange(const SessionLaunch& launch, SessionWorker& worker, std::uint32_t& stage,
                   SessionStartTimeline& timeline, bool& sessionStartSent, LaunchMarks& marks);

    // Returns once the session start (and a stop that raced it) was written; every failure
    // throws with the failing step's text.
    void run();

    // The command the worker gets as its session start.
    const Json& sessionCommand() const { return command_; }
    // Timeline point 3: when the session start went to the worker.
    std::int64_t sessionStartNs() const { return sessionStartNs_; }

private:
    void displayV2Start();
    void initialViewport();
    void initialTracks();
    void consoleProfileLease();
    void profileLaunchRecord();
    void sessionStart();

    // The next answer; nothing when a flag is set, the read fails, the frame is binary or
    // oversized. Throws the parse errors.
    std::optional<Json> readAnswer();
    bool writeRequest(const std::string& type);
    bool writeReply(const std::optional<std::string>& reply);
    bool stopAsked() const;
    bool consoleQualified() const;
    std::uint32_t processId() const;
    std::int64_t nowNs() const;
    void stageEvent(bool ok, std::int64_t stage, std::int64_t error);
    void logStreamFailure(const Json& message);
    void raiseDisplayChange();
    bool storeConfirmed(const DisplayState& display);

    // The answers; the first three under the display state mutex.
    bool judgeTracksStarted(const Json& message);
    bool judgeDisplayV2Initial(const Json& message);
    bool judgeV2Started(const Json& message);
    bool judgeInitialResult(const Json& message);
    bool judgeInitialTracksResult(const Json& message);
    void logDisplayV2Answer(const Json& message);

    const SessionLaunch& launch_;
    ServiceBridge& b_;
    SessionWorker& worker_;
    std::uint32_t& stage_;
    SessionStartTimeline& timeline_;
    bool& sessionStartSent_;
    LaunchMarks& marks_;
    PipeHandle pipe_;
    Json command_;
    std::int64_t sessionStartNs_ = 0;
};

// The text of a launch request: {"type":T,"sourceCommand":S,"workerDeadlineMs":D}.
std::string launchRequestText(const std::string& type, const Json& sessionStart, std::int64_t deadlineMs);

}  // namespace host
