// The worker's display v2 table for stream sessions: Windows's display configuration, the
// service's owned monitors through the display v2 requests on the worker pipe, display-v2.state,
// and the checks that the worker may change displays at all. A message that arrives while a
// request waits goes to the worker's own handling instead of ending the wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "display/topology/console_profile/console_identity.h"
#include "display/v2/v2_access.h"
#include "pipe/pipe_frame.h"

namespace host {

// 320..7680 by 200..4320, at most 7680 x 4320 pixels.
bool displayV2SizeSupported(std::uint32_t width, std::uint32_t height);

// The owned monitors the service published for servicePid; the readers' errors pass.
std::vector<NativeDisplayTarget> readOwnedTargets(std::uint32_t servicePid);

struct WorkerDisplayV2Binding {
    PipeIoAccess io;
    PipeHandle pipe;
    std::atomic<bool>* stopFlag = nullptr;
    std::mutex* writeMutex = nullptr;
    std::uint32_t servicePid = 0;
    // The main loop's handling of a message that is not the awaited answer; true: handled.
    std::function<bool(const Json& message)> otherMessage;
    // Read at each request: the main loop changes it around starts, resizes and shutdown.
    const std::int32_t* requestTimeoutMs = nullptr;
    // The worker may change displays now (console session, unlocked, input desktop, administrator).
    std::function<bool()> mayChangeDisplays;
    // What identifies the console display under a console model proof; without a resolver the
    // console is never identified.
    std::function<std::string()> machineUuid;
    std::function<bool()> remoteSession;
    NativeConsoleAdapterResolver adapterIdentity;
    bool discardStale = false;
};

DisplayV2Access workerDisplayV2Access(const WorkerDisplayV2Binding& binding,
                                      const std::optional<NativeConsoleModelProof>& proof);
// The table of a host display request's count change: the count and single sizes go to the
// service, and any other message that arrives meanwhile ends the request; continueCheck is the
// caller's. Its caller fills captureAvailable.
DisplayV2Access workerDisplayV2CountAccess(const WorkerDisplayV2Binding& binding, std::function<bool()> continueCheck,
                                           std::uint32_t requestTimeoutMs);

}  // namespace host
