#include "host/bridge/service_bridge_link.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "host/bridge/bridge_testing.h"

namespace host {
namespace {

using testing::BridgeHarness;
using testing::FakeWorkerPlan;
using testing::ScriptedWorkerEnd;

TEST(ServiceBridgeLink, AgentStartsControlsAndStopsTheBridgeSession) {
    BridgeHarness h;
    FakeWorkerPlan plan;
    std::vector<std::string> toWorker;
    plan.script = [&toWorker](ScriptedWorkerEnd& w) {
        if (!w.readUntil("session.start")) return;
        w.sendText("{\"type\":\"stream.stats\",\"sessionId\":\"s1\"}");
        w.sendBinary(std::vector<std::uint8_t>(16, 1));
        while (auto text = w.readText(5000)) {
            toWorker.push_back(*text);
            if (text->find("session.stop") != std::string::npos) {
                w.sendText(
                    "{\"type\":\"worker.session.stopped\",\"sessionId\":\"s1\",\"profileRequired\":false,"
                    "\"profileRestored\":false}");
                return;
            }
        }
    };
    h.workers.setPlan(plan);
    auto bridge = h.make();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<OutgoingMessage> outbound;
    ServiceBridgeStreamSide side(*bridge, [&](OutgoingMessage m) {
        std::lock_guard lock(mutex);
        outbound.push_back(std::move(m));
        changed.notify_all();
    });
    ServiceBridgeAgentLink link(*bridge);
    EXPECT_TRUE(side.available());
    side.start(testing::sessionStart("s1"));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return outbound.size() >= 2; }));
        EXPECT_TRUE(outbound[0].text);
        EXPECT_EQ(std::string(outbound[0].payload.begin(), outbound[0].payload.end()),
                  "{\"type\":\"stream.stats\",\"sessionId\":\"s1\"}");
        EXPECT_FALSE(outbound[1].text);
        EXPECT_EQ(outbound[1].payload.size(), 16u);
    }
    link.forwardToWorker(parseControlJson("{\"type\":\"input.reset\",\"sessionId\":\"s1\"}"));
    SessionStopRequest request;
    request.sessionId = "s1";
    const SessionStopResult stopped = link.stopForRequest(request);
    EXPECT_TRUE(stopped.workerQuiescent);
    EXPECT_TRUE(stopped.profileRestored);
    EXPECT_TRUE(link.stopStatus(request).workerQuiescent);
    side.end();
    h.workers.joinAll();
    ASSERT_EQ(toWorker.size(), 2u);
    EXPECT_EQ(toWorker[0], "{\"sessionId\":\"s1\",\"type\":\"input.reset\"}");
}

TEST(ServiceBridgeLink, HostDisplayRequestsReachTheBridge) {
    BridgeHarness h;
    BridgeNeighbours n = h.neighbours();
    n.capabilities.readMachineSettings = [] { return Json(); };
    auto bridge = h.make(std::move(n));
    bridge->setMaintenanceRunning(true);  // refused at once, so the answer comes on this thread
    ServiceBridgeAgentLink link(*bridge);
    link.displayRequest(parseControlJson("{\"type\":\"host.display.configure\",\"operationId\":"
                                         "\"0f8fad5b-d9cb-469f-a165-70867728950e\",\"nonce\":"
                                         "\"abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123_-9\",\"count\":1}"),
                        h.client.sink());
    const auto texts = h.client.texts();
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].rfind("{\"type\":\"host.display.result\",", 0), 0u);
    EXPECT_NE(texts[0].find("\"reason\":\"display_control_unavailable\""), std::string::npos);
}

}  // namespace
}  // namespace host
