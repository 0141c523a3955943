// The thread that carries one remote session on the service side: it launches the worker into
// the user's session, sends it the session start, opens the side relays, then reads every frame
// the worker sends, judging text messages and forwarding the rest to the client, until the
// session ends. It never throws: every ending becomes a cause in the session's outcome event.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "foundation/text/json.h"
#include "host/bridge/service_bridge.h"
#include "host/service/crash_marker.h"

namespace host {

struct SessionLaunch {
    ServiceBridge* bridge = nullptr;  // outlives the thread: stop joins it
    Json sessionStart;
    bool tracks = false;
    bool consoleProfile = false;
    bool hasInitialViewport = false;
    bool hasStreamProfileTracks = false;
    bool qemuConsole = false;
    std::uint64_t generation = 0;
    std::string nativeStateSignature;
    Json nativeStateSnapshot;
    std::int64_t requestedAtNs = 0;
};

enum SessionEndCause : std::int32_t {
    kCauseUnset = 0,
    kCauseStop = 1,
    kCausePipeReadFailed = 2,
    kCauseDeadlinePassed = 3,
    kCauseTextFrameTooLarge = 4,
    kCauseWorkerMessageRejected = 5,
    kCauseWorkerStopped = 6,
    kCauseTrackPacketInvalid = 7,
    kCauseMediaBeforeViewportConfirmed = 8,
    kCauseMediaStalled = 9,
    kCauseTrackRelayRefused = 10,
    kCauseStopSendFailed = 11,
    kCauseException = 12,
    kCauseEnded = 13,
};

enum WorkerProcessState : std::int32_t {
    kWorkerNotProbed = 0,
    kWorkerRunning = 1,
    kWorkerExited = 2,
    kWorkerWaitFailed = 3,
    kWorkerExitCodeUnknown = 4,
    kWorkerProbeFailed = 5,
};

// The first cause set wins.
inline void setOutcomeCause(SessionOutcome& outcome, std::int32_t cause) {
    if (outcome.cause == kCauseUnset) outcome.cause = static_cast<std::uint32_t>(cause);
}

// Settles the outcome once: whether a stop was asked for, and how the worker process stands.
void settleWorkerExit(SessionOutcome& outcome, SessionWorker* worker, bool sessionEnded, bool stopping);

// The outcome record's values ("hostAction" 260) as the bridge logs them.
std::vector<HostActionValue> sessionOutcomeValues(const SessionOutcome& outcome);

}  // namespace host
