// The worker's state as the worker's own agent factory fills it (interactiveWorker hands
// makeWorkerAgent a fresh state), in both display modes: no operation left empty unless named.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "foundation/files/data_dir.h"
#include "foundation/platform/filled_table_testing.h"
#include "foundation/platform/linux_root_testing.h"
#include "host/worker/worker_agent.h"
#include "host/worker/worker_main_loop.h"
#include "pipe/pipe_tables_testing.h"

namespace host {
namespace {

using testing::EmptyOnPurpose;
using testing::expectTableFilled;

TEST(WorkerStateTables, InteractiveWorkerState) {
    const std::vector<EmptyOnPurpose> always = {
        {"serviceEnded", "the main loop binds it to the service's process once the service is bound"},
        {"makeClipboardWorker", "the main loop sets it before it calls the agent factory"},
        {"agentOwner", "the main loop keeps the factory's result there"},
        {"io.open", "the main loop takes the pipe I/O from its connect table"},
        {"io.steadyMs", "the main loop takes the pipe I/O from its connect table"},
        {"io.cancelAndClose", "the main loop takes the pipe I/O from its connect table"},
        {"profileWorker", "a stream profile's own worker, made when a session takes the profile"},
        {"clipboardWorker", "a session's own clipboard worker, made when the session starts"},
        {"v2Session", "a display v2 session's own state, made when it starts"},
        {"restoreDisplayV2", "bound with the display v2 session it restores"},
        {"observeProfile", "no reply is defined for the observation of a live profile: the request ends the worker"},
    };
    const struct {
        const char* mode;
        bool native;
        std::vector<EmptyOnPurpose> alsoEmpty;
    } cases[] = {
        {"helper route",
         false,
         {{"applyTracks", "without the native provider no owned monitors change: a tracks resize is answered failed"},
          {"applyInitialTracks", "without the native provider a tracks start is not prepared: the worker ends"},
          {"applyProfileTracks", "without the native provider there is no profile's tracks change"},
          {"applyInitialViewport", "without the native provider an initial viewport is not prepared: the worker ends"}}},
#ifndef _WIN32
        // The Windows build reads the machine's own data directory, which a test leaves alone.
        {"native display mode", true, {}},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ScopedLinuxRoot root;
        ensureHostDataDirectories();
        if (c.native) root.writeFile("ProgramData/Zorvane/Host/native-display.json", "{\"enabled\":true}");
        InteractiveWorkerState state;
        // As the main loop does first: the agent's packets go to the pipe.
        state.agentPacketSink = [](bool, std::vector<std::uint8_t>) {};
        std::shared_ptr<void> agent = makeWorkerAgent(state);
        std::vector<EmptyOnPurpose> empty = always;
        empty.insert(empty.end(), c.alsoEmpty.begin(), c.alsoEmpty.end());
        expectTableFilled("makeWorkerAgent",
                          {
                              ZORVANE_FIELD(state, pipe),
                              ZORVANE_FIELD(state, servicePid),
                              ZORVANE_FIELD(state, serviceStopping),
                              ZORVANE_FIELD(state, serviceHandle),
                              ZORVANE_MEMBER(state, serviceEnded),
                              ZORVANE_FIELD(state, stopFlag),
                              ZORVANE_FIELD(state, writeMutex),
                              ZORVANE_MEMBER(state, failureSessionId),
                              ZORVANE_FIELD(state, streamSessionId),
                              ZORVANE_FIELD(state, commandSessionId),
                              ZORVANE_FIELD(state, clipboardSessionId),
                              ZORVANE_FIELD(state, currentStart),
                              ZORVANE_FIELD(state, currentMonitor),
                              ZORVANE_FIELD(state, prepared),
                              ZORVANE_FIELD(state, initialTracks),
                              ZORVANE_FIELD(state, v2IsTracks),
                              ZORVANE_FIELD(state, consoleProfile),
                              ZORVANE_FIELD(state, recoverHandled),
                              ZORVANE_FIELD(state, recoverResult),
                              ZORVANE_FIELD(state, preparedCommand),
                              ZORVANE_FIELD(state, v2Command),
                              ZORVANE_MEMBER(state, profileWorker),
                              ZORVANE_FIELD(state, profileResize),
                              ZORVANE_MEMBER(state, makeProfileWorker),
                              ZORVANE_MEMBER(state, clipboardWorker),
                              ZORVANE_MEMBER(state, makeClipboardWorker),
                              ZORVANE_MEMBER(state, observeProfile),
                              ZORVANE_MEMBER(state, observeRetirement),
                              ZORVANE_MEMBER(state, restoreExpiredConsole),
                              ZORVANE_FIELD(state, inbox),
                              ZORVANE_FIELD(state, inboxOffered),
                              ZORVANE_FIELD(state, v2ReplyTimeoutMs),
                              ZORVANE_MEMBER(state, v2Session),
                              ZORVANE_MEMBER(state, makeDisplayV2Access),
                              ZORVANE_MEMBER(state, readOwnedTargets),
                              ZORVANE_MEMBER(state, waitSelectedMonitor),
                              ZORVANE_MEMBER(state, trackLayoutAccess),
                              ZORVANE_FIELD(state, sessionScale),
                              ZORVANE_FIELD(state, outputScale),
                              ZORVANE_MEMBER(state, agentPacketSink),
                              ZORVANE_MEMBER(state, agentControl),
                              ZORVANE_MEMBER(state, endStream),
                              ZORVANE_MEMBER(state, stopAgent),
                              ZORVANE_MEMBER(state, restoreScales),
                              ZORVANE_MEMBER(state, restoreDisplayV2),
                              ZORVANE_MEMBER(state, displayStatus),
                              ZORVANE_MEMBER(state, captureMonitors),
                              ZORVANE_MEMBER(state, startWarmUp),
                              ZORVANE_MEMBER(state, applyTracks),
                              ZORVANE_MEMBER(state, applyInitialTracks),
                              ZORVANE_MEMBER(state, applyProfileTracks),
                              ZORVANE_MEMBER(state, applyViewport),
                              ZORVANE_MEMBER(state, applyInitialViewport),
                              ZORVANE_MEMBER(state, consoleReady),
                              ZORVANE_MEMBER(state, desktopAvailable),
                              ZORVANE_MEMBER(state, displayAccess),
                              ZORVANE_MEMBER(state, bootstrapAccess),
                              ZORVANE_MEMBER(state, catalogAccess),
                              ZORVANE_MEMBER(state, inputDesktopCurrent),
                              ZORVANE_MEMBER(state, agentOwner),
                              ZORVANE_PIPE_IO_PARTS(state, io),
                          },
                          empty, sizeof(state));
        state.stopFlag = true;
        if (state.stopAgent) state.stopAgent();
    }
}

}  // namespace
}  // namespace host
