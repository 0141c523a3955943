#include "host/worker/display/worker_display_requests.h"

#include <gtest/gtest.h>

#include <future>

#include "display/virtual/display_state_json.h"
#include "foundation/time/clocks.h"
#include "pipe/pipe_testing.h"

namespace host {
namespace {

const char* const kCorrelation =
    "\"operationId\":\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"nonce\":\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9\"";

DisplayState shown(int monitors) {
    DisplayState s;
    s.installed = s.deviceReady = s.activeDisplay = s.owned = s.monitorControlSupported = 1;
    s.width = 1920;
    s.height = 1080;
    s.displayDeviceName = "\\\\.\\DISPLAY2";
    for (int i = 0; i < monitors; ++i)
        s.monitors.push_back({std::to_string(i), "\\\\.\\DISPLAY" + std::to_string(2 + i), 1920 * i, 0, 1920, 1080, i == 0});
    return s;
}

// The worker's state on one end of a pipe; the test plays the service on the other.
struct WorkerEnd {
    InteractiveWorkerState state;
    PipeHandle service;
    std::atomic<bool> stop{false};
    std::mutex writeMutex;
    int monitors = 1;
    std::vector<int> topologies;

    WorkerEnd() {
        std::tie(service, state.pipe) = testing::makePipePair();
        state.io = platformPipeIoAccess();
        state.inputDesktopCurrent = [] { return true; };
        state.displayAccess = [this] {
            WorkerDisplayAccess a;
            a.displayState = [this] { return shown(monitors); };
            a.consoleReady = [] { return true; };
            a.administrator = [] { return true; };
            a.runTopology = [this](int count) {
                topologies.push_back(count);
                monitors = count;
                DisplayHelperOutput out;
                out.exitCode = 0;
                out.timedOut = false;
                out.output = parseControlJson("{\"topologyApplied\":true,\"configurationPending\":false,"
                                              "\"activeDisplayCountRequested\":" + std::to_string(count) + "}");
                return out;
            };
            a.nativeModeEnabled = [] { return false; };
            return a;
        };
    }
    ~WorkerEnd() { platformPipeIoAccess().cancelAndClose(service); }

    bool send(const std::string& text) {
        return writePipeMessage(service, true, std::vector<std::uint8_t>(text.begin(), text.end()), stop, writeMutex,
                                nullptr);
    }
    Json receive() {
        bool isText = false;
        std::vector<std::uint8_t> payload;
        if (!readPipeMessage(service, isText, payload, stop, 5000, nullptr, nullptr)) return Json();
        return parseControlJson(std::string(payload.begin(), payload.end()));
    }
};

std::string typeOf(const Json& message) { return jsonString(&jsonMember(&message, "type")); }

TEST(WorkerDisplayRequests, AProbeIsAnsweredWithTheDisplayAndTheLoopGoesOn) {
    WorkerEnd w;
    EXPECT_EQ(serveWorkerDisplayProbe(w.state, parseControlJson("{\"type\":\"worker.probe\"}")),
              WorkerDispatchOutcome::continueLoop);
    const Json answer = w.receive();
    EXPECT_EQ(typeOf(answer), "worker.display");
    EXPECT_EQ(jsonMember(&answer, "desktopAvailable"), Json(true));
    EXPECT_EQ(jsonMember(&answer, "privileged"), Json(true));
    EXPECT_TRUE(jsonMember(&answer, "nativeActivationAttempted").isNull()) << "a probe activates nothing";
    const Json& display = jsonMember(&answer, "display");
    EXPECT_EQ(std::get<JsonArray>(jsonMember(&display, "displays")).size(), 1u);

    // An activation request without the native provider is answered as not attempted.
    w.state.bootstrapAccess = [] {
        NativeBootstrapAccess a;
        a.nativeModeEnabled = [] { return false; };
        a.consoleReady = [] { return true; };
        a.displayState = [] { return shown(1); };
        return a;
    };
    EXPECT_EQ(serveWorkerDisplayProbe(w.state, parseControlJson("{\"type\":\"worker.native.activate\"}")),
              WorkerDispatchOutcome::continueLoop);
    const Json activation = w.receive();
    EXPECT_EQ(jsonMember(&activation, "nativeActivationAttempted"), Json(false));
}

TEST(WorkerDisplayRequests, APrepareIsServedToItsResultAndEndsTheWorker) {
    WorkerEnd w;
    const std::string deadline = std::to_string(steadyMilliseconds() + 20000);
    const Json prepare = parseControlJson(std::string("{\"type\":\"worker.display.prepare\",") + kCorrelation +
                                          ",\"count\":2,\"workerDeadlineMs\":" + deadline + "}");
    auto served = std::async(std::launch::async, [&] { return serveWorkerDisplayPrepare(w.state, prepare); });
    const Json prepared = w.receive();
    EXPECT_EQ(typeOf(prepared), "worker.display.prepared");
    EXPECT_EQ(jsonMember(&prepared, "ok"), Json(true));
    ASSERT_TRUE(w.send(std::string("{\"type\":\"worker.display.apply\",") + kCorrelation +
                       ",\"count\":2,\"workerDeadlineMs\":" + deadline + "}"));
    const Json result = w.receive();
    EXPECT_EQ(typeOf(result), "worker.display.result");
    EXPECT_EQ(jsonMember(&result, "ok"), Json(true)) << serializeJson(&result);
    EXPECT_EQ(served.get(), WorkerDispatchOutcome::shutdown);
    EXPECT_EQ(w.topologies, std::vector<int>{2});
}

TEST(WorkerDisplayRequests, WithoutDisplayTablesNothingIsAnswered) {
    WorkerEnd w;
    w.state.displayAccess = nullptr;
    EXPECT_EQ(serveWorkerDisplayProbe(w.state, parseControlJson("{\"type\":\"worker.probe\"}")),
              WorkerDispatchOutcome::continueLoop);
    EXPECT_EQ(serveWorkerDisplayPrepare(w.state, parseControlJson("{\"type\":\"worker.display.prepare\"}")),
              WorkerDispatchOutcome::shutdown);
    bool isText = false;
    std::vector<std::uint8_t> payload;
    EXPECT_FALSE(readPipeMessage(w.service, isText, payload, w.stop, 200, nullptr, nullptr));
}

}  // namespace
}  // namespace host
