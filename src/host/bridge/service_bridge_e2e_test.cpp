// A plain session through the service bridge with the real worker program launched into a
// simulated user session: start, bind, session start, stop with the worker's report, and the
// stop status. The client is a recording sink.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "foundation/platform/program_runner_testing.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_testing.h"
#include "host/bridge/service_bridge.h"
#include "host/bridge/session/session_thread.h"
#include "host/bridge/session/session_worker.h"
#include "host/worker/worker_launch_testing.h"

#ifndef _WIN32
#include <csignal>
#include <unistd.h>

#include "display/profile/process_identity.h"
#include "foundation/platform/linux/machine/simulated_machine_testing.h"
#include "foundation/platform/linux/machine/simulated_sessions.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/text/text.h"
#include "host/service/linux/service_e2e_testing.h"
#include "host/worker/linux/worker_process_linux.h"
#endif

namespace host {
namespace {

using testing::eventually;

#ifndef _WIN32

std::int64_t serviceBridgeValueOf(const testing::RecordedEvent& e, const char* key) {
    auto it = e.find(key);
    return it == e.end() ? -999 : it->second;
}

class BridgeSessionE2e : public LinuxRootTest {
protected:
    void SetUp() override {
        // A whole machine: the worker streams its simulated desktop once the session starts.
        testing::SimulatedMachine machine;
        machine.ownedMonitor = true;
        ASSERT_TRUE(testing::layOutSimulatedMachine(root, machine));
        writeSimulatedSessions({{1, SessionState::Active, "alice", true, false}});
        // This process plays the host service, registered under a name of its own.
        ASSERT_TRUE(testing::registerSelfAsHostService(root, builtProgram("ZorvaneHost")));
        access = platformWorkerLaunchAccess();
        access.executablePath = [] { return toWide(builtProgram("ZorvaneHost").string()); };
        testing::watchWorkerLaunches(access, [this](const std::u16string&, std::uint32_t pid) { workerPid = pid; });
    }

    WorkerLaunchAccess access;
    std::atomic<std::uint32_t> workerPid{0};
};

TEST_F(BridgeSessionE2e, PlainSessionStartsBindsAndStopsWithTheWorkersReport) {
    testing::EventRecorder events;
    testing::SinkRecorder client;
    BridgePlatform platform = platformBridgePlatform();
    platform.launchWorker = userWorkerLauncher(access);
    platform.hostAction = events.log();
    {
        ServiceBridge bridge(platform, BridgeNeighbours{});
        bridge.start(testing::sessionStart("e2e-1"), client.sink());
        ASSERT_TRUE(bridge.sessionActive());
        EXPECT_EQ(bridge.windowsSessionId(), 1u);
        ASSERT_TRUE(eventually([&] { return bridge.workerConnected(); }, std::chrono::seconds(20)))
            << "the worker was launched and bound";
        ASSERT_NE(workerPid.load(), 0u);
        EXPECT_EQ(::kill(static_cast<pid_t>(workerPid.load()), 0), 0);

        const SessionStopOutcome stopped = bridge.stopSession("e2e-1");
        EXPECT_TRUE(stopped.workerQuiescent);
        EXPECT_FALSE(stopped.profileRequired);
        EXPECT_TRUE(stopped.profileRestored);
        EXPECT_EQ(bridge.stopStatus("e2e-1"), stopped);
        EXPECT_FALSE(bridge.sessionActive());
        EXPECT_FALSE(bridge.workerConnected());

        const auto outcome = events.find(260);
        ASSERT_EQ(outcome.size(), 1u);
        EXPECT_EQ(serviceBridgeValueOf(outcome[0], "cause"), kCauseWorkerStopped);
        EXPECT_EQ(serviceBridgeValueOf(outcome[0], "ok"), 1);
        EXPECT_TRUE(events.find(275).empty()) << "a worker that ended when asked is no crash";
        for (const std::string& text : client.texts())
            EXPECT_EQ(text.find("stream.unavailable"), std::string::npos) << text;
    }
    EXPECT_TRUE(::kill(static_cast<pid_t>(workerPid.load()), 0) != 0 && errno == ESRCH) << "no worker is left";
}

TEST_F(BridgeSessionE2e, LockedSessionGetsNoWorker) {
    writeSimulatedSessions({{1, SessionState::Active, "alice", true, false, true}});
    testing::EventRecorder events;
    testing::SinkRecorder client;
    BridgePlatform platform = platformBridgePlatform();
    platform.launchWorker = userWorkerLauncher(access);
    platform.hostAction = events.log();
    ServiceBridge bridge(platform, BridgeNeighbours{});
    bridge.start(testing::sessionStart("e2e-2"), client.sink());
    EXPECT_EQ(client.texts(), std::vector<std::string>{
                                  "{\"type\":\"stream.unavailable\",\"sessionId\":\"e2e-2\",\"reason\":\"no_interactive_session\"}"});
    EXPECT_EQ(workerPid.load(), 0u);
}

#endif

}  // namespace
}  // namespace host
