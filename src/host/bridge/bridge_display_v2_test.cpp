// The bridge's restore of a recorded display v2 topology, with the restore worker played by the
// test and a hand-driven steady clock: what holds an attempt off and what lets it run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "display/v2/v2_state.h"
#include "foundation/platform/linux_root_testing.h"
#include "foundation/time/wait_testing.h"
#include "host/bridge/bridge_testing.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::eventually;
using testing::FakeQemuConsole;
using testing::FakeWorkerPlan;
using testing::ScriptedWorkerEnd;

const char kRestored[] =
    R"({"type":"worker.v2.restored","outcome":1,"stage":0,"error":0,"expected":1,"missing":0,"missingOwned":0,)"
    R"("fallback":0,"consoleExpected":false,"consoleActive":false,"stale":0,"remapped":false})";

// A worker that restores what display-v2.state records: it removes the file and says so.
FakeWorkerPlan restoringWorker() {
    FakeWorkerPlan plan;
    plan.script = [](ScriptedWorkerEnd& w) {
        if (!w.readUntil("worker.v2.restore")) return;
        std::error_code error;
        std::filesystem::remove(displayV2StatePath(), error);
        w.sendText(kRestored);
        w.readText(2000);
    };
    return plan;
}

// A worker that takes a session and, asked to stop, reports it without restoring anything.
FakeWorkerPlan sessionWorker() {
    FakeWorkerPlan plan;
    plan.script = [](ScriptedWorkerEnd& w) {
        const auto start = w.readUntil("session.start");
        if (!start) return;
        w.sendText(R"({"type":"stream.stats","sessionId":"s1"})");
        if (!w.readUntil("session.stop")) return;
        w.sendText(R"({"type":"worker.session.stopped","sessionId":"s1","profileRequired":false,"profileRestored":false})");
        w.readText(2000);
    };
    return plan;
}

class DisplayV2RestoreBridge : public ::testing::Test {
protected:
    void SetUp() override { h.qemu = &qemu; }
    void TearDown() override {
        bridge.reset();
        std::error_code error;
        std::filesystem::remove(displayV2StatePath(), error);
    }

    // nativeMode off: sessions leave the display as it is.
    void make(bool nativeMode) {
        BridgePlatform p = h.platform();
        p.steadyNs = [this] { return nowMs.load() * 1000000; };
        BridgeNeighbours n = h.neighbours();
        n.display.nativeDisplayModeEnabled = [nativeMode] { return nativeMode; };
        n.display.catalogGateEnterExclusive = [] { return std::make_shared<int>(1); };
        bridge = std::make_unique<ServiceBridge>(p, std::move(n));
    }
    static void leaveState() {
        std::filesystem::create_directories(displayV2StatePath().parent_path());
        std::ofstream(displayV2StatePath()) << "left by a session\n";
    }
    static bool stateExists() { return std::filesystem::exists(displayV2StatePath()); }
    // Scheduling passes, as the main loop runs them, until an attempt was logged or `limit` passed.
    bool attemptLogged(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        return eventually([&] {
            bridge->scheduleDisplayV2Restore();
            return !h.events.find(214).empty();
        }, limit);
    }

    ScopedLinuxRoot root;
    BridgeHarness h;
    FakeQemuConsole qemu;
    std::atomic<std::int64_t> nowMs{5000000};
    std::unique_ptr<ServiceBridge> bridge;
};

// A session's stop must not hold off the restore of what that session's worker left behind.
TEST_F(DisplayV2RestoreBridge, AStoppedSessionsLeftoverIsRestored) {
    make(false);
    h.workers.setPlan(sessionWorker());
    testing::SinkRecorder client;
    bridge->start(testing::sessionStart("s1"), client.sink());
    ASSERT_TRUE(eventually([&] { return bridge->sessionActive() && h.workers.launches() == 1; }));
    ASSERT_TRUE(client.waitForText("stream.stats"));
    leaveState();
    bridge->scheduleDisplayV2Restore();
    EXPECT_EQ(h.workers.launches(), 1) << "no attempt while the session runs";

    bridge->stopSession("s1");
    ASSERT_FALSE(bridge->sessionActive());
    h.workers.setPlan(restoringWorker());
    ASSERT_TRUE(attemptLogged()) << "the restore ran after the stop";
    EXPECT_EQ(testing::valueOf(h.events.find(214).back(), "ok"), 1);
    EXPECT_FALSE(stateExists());
}

// The main loop's pass settles a QEMU console lease that ran out before it judges whether a
// hand-off holds the console, so the restore needs no other task to poll the lease first.
TEST_F(DisplayV2RestoreBridge, ALeaseThatRanOutIsSettledByTheRestorePass) {
    make(true);
    testing::SinkRecorder broker;
    ASSERT_TRUE(testing::leaseQemuConsole(*bridge, broker));
    leaveState();
    h.workers.setPlan(restoringWorker());
    nowMs += 29999;
    EXPECT_FALSE(attemptLogged(std::chrono::milliseconds(300))) << "the lease still holds the console";
    EXPECT_TRUE(bridge->consoleOperationActive());

    nowMs += 1;
    ASSERT_TRUE(attemptLogged()) << "the pass that saw the lease end restored";
    EXPECT_FALSE(bridge->consoleOperationActive());
    EXPECT_EQ(testing::valueOf(h.events.find(214).back(), "ok"), 1);
    EXPECT_FALSE(stateExists());
}

}  // namespace
}  // namespace host
