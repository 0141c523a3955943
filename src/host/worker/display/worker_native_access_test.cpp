#include "host/worker/display/worker_native_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/time/clocks.h"
#include "pipe/pipe_testing.h"

namespace host {
namespace {

constexpr const char* kAccessSession = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kResize = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// The request members as the service reads them back, written out by hand.
const std::string kFields = std::string("\"sessionId\":\"") + kAccessSession + "\",\"requestId\":\"r-2\",\"resizeId\":\"" +
                            kResize +
                            "\",\"topologyEpoch\":2,\"fps\":30,\"tracks\":["
                            "{\"id\":\"0\",\"width\":1280,\"height\":720,\"x\":0,\"y\":0,\"epoch\":2},"
                            "{\"id\":\"1\",\"width\":1920,\"height\":1080,\"x\":1280,\"y\":0,\"epoch\":2}]";

WorkerConsoleAccess consoleAtTheDesk() {
    WorkerConsoleAccess console;
    console.sessionId = 1;
    console.activeConsoleSessionId = [] { return 1u; };
    console.activeUserSessionId = [] { return 1u; };
    console.sessionUnlocked = [](std::uint32_t) { return true; };
    console.inputDesktopCurrent = [] { return true; };
    console.administrator = [] { return true; };
    return console;
}

StreamResizeBudget budgetOf(std::int64_t leftMs) {
    StreamResizeBudget budget;
    budget.clock = [] { return steadyMilliseconds(); };
    budget.cancelled = [] { return false; };
    budget.deadlineMs = steadyMilliseconds() + leftMs;
    return budget;
}

struct TrackAccessRig {
    PipeHandle service;
    InteractiveWorkerState state;
    NativeTrackResize resize = parseNativeTrackResize(parseControlJson("{" + kFields + "}"));
    std::vector<std::string> handled;  // what the exchange handed on while it waited

    TrackAccessRig() {
        std::tie(service, state.pipe) = testing::makePipePair();
        state.io = platformPipeIoAccess();
    }
    ~TrackAccessRig() {
        platformPipeIoAccess().cancelAndClose(service);
        platformPipeIoAccess().cancelAndClose(state.pipe);
    }
    NativeWorkerTrackAccess access(const StreamResizeBudget& budget) {
        return nativeWorkerTrackAccess(state, consoleAtTheDesk(), resize, budget, [this](const Json& m) {
            handled.push_back(jsonString(&jsonMember(&m, "type")));
            return true;
        });
    }
    std::string readFromWorker() {
        std::atomic<bool> stop{false};
        bool isText = false;
        std::vector<std::uint8_t> payload;
        if (!readPipeMessage(service, isText, payload, stop, 10000, nullptr, nullptr)) return {};
        return std::string(payload.begin(), payload.end());
    }
    void sendToWorker(const std::string& text) {
        std::mutex mutex;
        std::atomic<bool> stop{false};
        ASSERT_TRUE(writePipeMessage(service, true, std::vector<std::uint8_t>(text.begin(), text.end()), stop, mutex,
                                     nullptr));
    }
};

// A tracks change's request goes to the service on the worker pipe as the service reads it, what
// arrives meanwhile is handed on, and the service's refusal is read as an answered refusal.
TEST(NativeWorkerTrackAccessTable, RequestsTravelTheWorkerPipe) {
    TrackAccessRig rig;
    const NativeWorkerTrackAccess access = rig.access(budgetOf(60000));
    NativeWorkerViewportReply reply;
    std::thread worker([&] { reply = access.request("worker.native.tracks.resize.prepare", "key-1", false,
                                                    "{\"baseline\":1}", budgetOf(60000)); });
    const std::string request = rig.readFromWorker();
    rig.sendToWorker("{\"type\":\"stream.lossless\",\"enabled\":true}");
    rig.sendToWorker("{\"type\":\"worker.native.tracks.resize.reply\",\"phase\":\"worker.native.tracks.resize.prepare\"," +
                     kFields +
                     ",\"accepted\":false,\"driverChangeAttempted\":false,\"pending\":false,"
                     "\"recoveryRequired\":false,\"snapshot\":null,\"reason\":\"native_change_rejected\"}");
    worker.join();
    EXPECT_EQ(request, "{\"type\":\"worker.native.tracks.resize.prepare\"," + kFields +
                           ",\"leaseKey\":\"key-1\",\"windowsVerified\":false,\"baseline\":\"{\\\"baseline\\\":1}\"}");
    EXPECT_EQ(rig.handled, std::vector<std::string>{"stream.lossless"});
    EXPECT_TRUE(reply.sent);
    EXPECT_TRUE(reply.answered);
    EXPECT_FALSE(reply.accepted);
    EXPECT_EQ(reply.reason, "native_change_rejected");
}

// The table stops the change once the session stops or its budget is spent: `alive` answers
// false after the stop flag, and the display state read throws "resize_failed".
TEST(NativeWorkerTrackAccessTable, AStopOrASpentBudgetEndsTheChange) {
    TrackAccessRig rig;
    const NativeWorkerTrackAccess live = rig.access(budgetOf(60000));
    EXPECT_TRUE(live.alive());
    EXPECT_TRUE(live.topology.interactive());
    rig.state.stopFlag = true;
    EXPECT_FALSE(live.alive());
    EXPECT_FALSE(live.topology.interactive());

    const NativeWorkerTrackAccess spent = rig.access(budgetOf(-1));
    try {
        spent.displayState();
        ADD_FAILURE() << "a spent budget read the display state";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "resize_failed");
    }
}

}  // namespace
}  // namespace host
